#include "desktop/config/permission_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::config {
namespace {

TEST(PermissionTable, ShapeAndCountsPerWindow) {
  auto table = build_permission_table();
  EXPECT_EQ(table.allowed_commands.size(), 124u);
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.app_commands_checked);
  std::size_t grants = 0;
  std::map<std::string, int> per_window;
  for (const auto& [key, list] : table.allowed_commands) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    grants += list.size();
    for (const auto& grant : list) {
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_EQ(grant.context, GrantContext::Local);
      EXPECT_EQ(grant.scope_id.has_value(), key == "plugin:opener|open_url") << key;
      ++per_window[grant.windows[0]];
    }
  }
  EXPECT_EQ(grants, 342u);
  EXPECT_EQ(per_window, (std::map<std::string, int>{{"main", 123}, {"memory-settings", 111}, {"tray-panel", 108}}));
  ASSERT_EQ(table.command_scopes.size(), 1u);
  EXPECT_EQ(*table.command_scopes.at(1).allow,
            nlohmann::json::parse(R"([{"url":"https://*"},{"url":"http://*"},{"url":"mailto:*"}])"));
  EXPECT_EQ(*table.command_scopes.at(1).deny, nlohmann::json::array());
  EXPECT_EQ(build_permission_manifests().size(), 20u);
}

TEST(PermissionAuthority, DecidesByExactWindowLabel) {
  PermissionAuthority authority(build_permission_table());
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|show", "tray-panel", false},
      {"plugin:window|show", "main", true},
      {"plugin:window|show", "memory-settings", true},
      {"plugin:window|set_focus", "memory-settings", true},
      {"plugin:window|set_focus", "main", false},
      {"plugin:window|set_focus", "tray-panel", false},
      {"plugin:updater|check", "memory-settings", false},
      {"plugin:dialog|open", "tray-panel", false},
      {"plugin:fs|read_file", "memory-settings", false},
      {"plugin:process|restart", "tray-panel", false},
      {"plugin:updater|check", "main", true},
      {"plugin:os|platform", "tray-panel", true},
      {"plugin:os|platform", "memory-settings", true},
      {"plugin:os|locale", "main", true},
      {"plugin:os|locale", "tray-panel", false},
      {"plugin:window|hide", "main", false},
      {"plugin:autostart|enable", "main", false},
      {"plugin:window-state|save_window_state", "main", false},
      {"plugin:os|platform", "main2", false},
      {"plugin:os|platform", "mai", false},
      {"plugin:os|platform", "*", false},
      {"plugin:OS|platform", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window);
    auto verdict = authority.check(c.key, c.window, c.window, bridge::Origin::Local);
    EXPECT_EQ(verdict.has_value(), c.allowed);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
  // Our pages only: the same label on any other origin has no grant.
  EXPECT_FALSE(authority.check("plugin:os|platform", "main", "main", bridge::Origin::Remote));
}

TEST(PermissionAuthority, HandsTheUrlScopeToTheOpener) {
  PermissionAuthority authority(build_permission_table());
  auto scopes = authority.check("plugin:opener|open_url", "main", "main", bridge::Origin::Local);
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*(*scopes)[0].allow)[2]["url"], "mailto:*");
  EXPECT_TRUE(authority.check("plugin:os|platform", "main", "main", bridge::Origin::Local)->empty());
}

TEST(PermissionAuthority, RefusalReachesThePageAndTheWindowGoesOn) {
  testing::TestApp app;
  auto refused = app.call("plugin:window|show", nlohmann::json::object(), "tray-panel");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(app.call("plugin:app|version", nlohmann::json::object(), "tray-panel")->value, "1.1.4");
  EXPECT_EQ(app.call("plugin:app|name")->value, "Quillmere");
  EXPECT_EQ(app.call("plugin:app|identifier")->value, "app.quillmere.desktop");
}

TEST(Glob, PlainAndWildcardPatterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main-2"));
  EXPECT_TRUE(glob_match("main*", "main-2"));
  EXPECT_TRUE(glob_match("*-panel", "tray-panel"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("m?in", "mn"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace quillmere::desktop::config
