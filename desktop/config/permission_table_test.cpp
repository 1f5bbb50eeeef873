#include "desktop/config/permission_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::config {
namespace {

// A program's rows in small: one command for every window, one for a window pattern, one with a
// scope, and one denied to a window that a pattern would let in.
PermissionRows small_rows() {
  PermissionRows rows;
  rows.rows = {
      {"plugin:os|platform", {"main", "panel"}, std::nullopt, false},
      {"plugin:window|show", {"settings-*"}, std::nullopt, true},
      {"plugin:opener|open_url", {"main"}, 7, false},
      {"plugin:app|version", {"main"}, std::nullopt, true},
  };
  rows.scopes[7] = ScopeRules{std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"([{"url":"https://*"}])")),
                              std::make_shared<const nlohmann::json>(nlohmann::json::array())};
  rows.plugins_without_rows = {"autostart"};
  return rows;
}

TEST(PermissionRows, BecomeOneLocalGrantPerWindowAndTheirManifests) {
  auto table = build_permission_table(small_rows());
  EXPECT_EQ(table.allowed_commands.size(), 4u);
  const auto& platform = table.allowed_commands.at("plugin:os|platform");
  ASSERT_EQ(platform.size(), 2u);
  EXPECT_EQ(platform[1].windows, std::vector<std::string>{"panel"});
  EXPECT_EQ(platform[1].context, GrantContext::Local);
  EXPECT_FALSE(platform[1].scope_id);
  EXPECT_EQ(table.allowed_commands.at("plugin:opener|open_url")[0].scope_id, 7u);
  EXPECT_EQ(table.command_scopes.size(), 1u);

  std::map<std::string, PermissionManifest> manifests;
  for (auto& manifest : build_permission_manifests(small_rows())) manifests[manifest.name] = manifest;
  std::vector<std::string> names;
  for (const auto& [name, manifest] : manifests) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"autostart", "core", "core:app", "core:window", "opener", "os"}));
  EXPECT_EQ(manifests["os"].permissions, (std::vector<std::string>{"allow-platform", "deny-platform"}));
  EXPECT_TRUE(manifests["os"].default_set.empty());
  EXPECT_EQ(manifests["opener"].permissions, (std::vector<std::string>{"allow-open-url", "deny-open-url"}));
  EXPECT_EQ(manifests["core:window"].default_set, std::vector<std::string>{"allow-show"});
  EXPECT_EQ(manifests["core"].default_set, (std::vector<std::string>{"core:app:default", "core:window:default"}));
  EXPECT_TRUE(manifests["autostart"].permissions.empty());
}

TEST(PermissionAuthority, DecidesByWindowLabelPatternsAndOrigin) {
  auto table = build_permission_table(small_rows());
  table.denied_commands["plugin:window|show"].push_back(CommandGrant{std::nullopt, {"settings-locked"}, {}});
  PermissionAuthority authority(std::move(table));
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:os|platform", "main", true},
      {"plugin:os|platform", "panel", true},
      {"plugin:os|platform", "main2", false},
      {"plugin:os|platform", "mai", false},
      {"plugin:os|platform", "*", false},
      {"plugin:OS|platform", "main", false},
      {"plugin:window|show", "settings-memory", true},
      {"plugin:window|show", "main", false},
      {"plugin:window|show", "settings-locked", false},  // a deny row wins over the pattern
      {"plugin:window|hide", "main", false},
      {"plugin:app|version", "panel", false},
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

  auto scopes = authority.check("plugin:opener|open_url", "main", "main", bridge::Origin::Local);
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*(*scopes)[0].allow)[0]["url"], "https://*");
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
