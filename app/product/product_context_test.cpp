#include "app/product/product_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/product/permission_rows.h"
#include "app/product/windows.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_signer.h"
#include "desktop/updater/signature.h"

namespace quillmere::app::product {
namespace {

namespace config = desktop::config;

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n - std::count(text.end() - 2, text.end(), '='));
  return out;
}

config::ApplicationContext context() { return product_context(desktop::assets::fixture_asset_table()); }

TEST(ProductContext, IdentityWindowAndPolicies) {
  auto context = product::context();
  const auto& c = context.configuration;
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.identifier, "app.quillmere.desktop");
  EXPECT_EQ(context.package_information.version, (config::SemanticVersion{1, 1, 4}));
  EXPECT_EQ(context.package_information.description, "Quillmere cross-platform disk space manager");
  EXPECT_EQ(c.security.content_security_policy.size(), 258u);
  EXPECT_EQ(c.security.development_policy.size(), 278u);
  EXPECT_FALSE(c.security.asset_protocol);

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.create);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 1000);
  EXPECT_EQ(main.min_height, 700);
  EXPECT_EQ(main.title, "Quillmere");

  EXPECT_TRUE(config::configured_window(context, kMainWindow));
  EXPECT_FALSE(config::configured_window(context, kTrayPanelWindow));
  EXPECT_FALSE(config::configured_window(context, kMemorySettingsWindow));

  EXPECT_EQ(context.default_window_icon.rgba.size(), 262144u);
  EXPECT_EQ(context.default_window_icon.width, 256u);
}

TEST(ProductContext, UpdaterEntryCarriesTheBuiltInKey) {
  auto context = product::context();
  auto updater = nlohmann::ordered_json::parse(context.configuration.plugins.at("updater"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 136u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(
      endpoint.ends_with("/api/updates/latest?target={{target}}&arch={{arch}}&current_version={{current_"
                         "version}}&bundle_type={{bundle_type}}"));
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));

  std::string pubkey = updater["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  auto document = base64_decode(pubkey);
  auto newline = document.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(document.starts_with("untrusted comment: minisign public key"));
  auto key = base64_decode(document.substr(newline + 1, document.size() - newline - 2));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");

  // The key parses as one, and a package signed by anyone else is refused for its key id.
  desktop::testing::Signer stranger;
  auto bytes = std::vector<std::uint8_t>{'x'};
  auto verdict = desktop::updater::verify_update_signature(pubkey, stranger.signature("x"), bytes);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().diagnostic, "the update was signed with another key");
  EXPECT_EQ(verdict.error().failure_reason, platform::error::PlatformFailureReason::VerificationFailed);
}

TEST(ProductPermissions, ShapeAndCountsPerWindow) {
  auto context = product::context();
  const auto& table = context.permission_table;
  // The OS version the assistant reports is read by the main window alone.
  EXPECT_EQ(table.allowed_commands.size(), 126u);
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
      EXPECT_EQ(grant.context, config::GrantContext::Local);
      EXPECT_EQ(grant.scope_id.has_value(), key == "plugin:opener|open_url") << key;
      ++per_window[grant.windows[0]];
    }
  }
  EXPECT_EQ(grants, 346u);
  EXPECT_EQ(per_window, (std::map<std::string, int>{{"main", 125}, {"memory-settings", 112}, {"tray-panel", 109}}));
  ASSERT_EQ(table.command_scopes.size(), 1u);
  EXPECT_EQ(*table.command_scopes.at(kOpenUrlScope).allow,
            nlohmann::json::parse(R"([{"url":"https://*"},{"url":"http://*"},{"url":"mailto:*"}])"));
  EXPECT_EQ(*table.command_scopes.at(kOpenUrlScope).deny, nlohmann::json::array());

  std::map<std::string, config::PermissionManifest> manifests;
  for (auto& manifest : context.permission_manifests) manifests[manifest.name] = manifest;
  EXPECT_EQ(manifests.size(), 20u);
  EXPECT_TRUE(manifests.contains("window-state"));
  EXPECT_TRUE(manifests["os"].default_set.empty());
  EXPECT_EQ(manifests["updater"].default_set.size(), 4u);
  EXPECT_EQ(manifests["core"].default_set.size(), 9u);
}

TEST(ProductPermissions, EachWindowGetsItsOwnRows) {
  config::PermissionAuthority authority(product::context().permission_table);
  struct Case {
    const char* key;
    std::string_view window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|show", kTrayPanelWindow, false},
      {"plugin:window|show", kMainWindow, true},
      {"plugin:window|show", kMemorySettingsWindow, true},
      {"plugin:window|set_focus", kMemorySettingsWindow, true},
      {"plugin:window|set_focus", kMainWindow, false},
      {"plugin:window|set_focus", kTrayPanelWindow, false},
      {"plugin:updater|check", kMemorySettingsWindow, false},
      {"plugin:dialog|open", kTrayPanelWindow, false},
      {"plugin:fs|read_file", kMemorySettingsWindow, false},
      {"plugin:process|restart", kTrayPanelWindow, false},
      {"plugin:updater|check", kMainWindow, true},
      {"plugin:os|platform", kTrayPanelWindow, true},
      {"plugin:os|platform", kMemorySettingsWindow, true},
      {"plugin:os|locale", kMainWindow, true},
      {"plugin:os|locale", kTrayPanelWindow, false},
      {"plugin:os|version", kMainWindow, true},
      {"plugin:os|version", kTrayPanelWindow, false},
      {"plugin:os|version", kMemorySettingsWindow, false},
      {"plugin:window|hide", kMainWindow, false},
      {"plugin:autostart|enable", kMainWindow, false},
      {"plugin:window-state|save_window_state", kMainWindow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window));
    EXPECT_EQ(authority.check(c.key, c.window, c.window, desktop::bridge::Origin::Local).has_value(), c.allowed);
  }
  // Only the main window opens links, and only with the link scope.
  auto scopes = authority.check("plugin:opener|open_url", kMainWindow, kMainWindow, desktop::bridge::Origin::Local);
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*(*scopes)[0].allow)[2]["url"], "mailto:*");
  EXPECT_FALSE(
      authority.check("plugin:opener|open_url", kTrayPanelWindow, kTrayPanelWindow, desktop::bridge::Origin::Local));
}

}  // namespace
}  // namespace quillmere::app::product
