#include "desktop/config/application_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "desktop/testdata/fixture_assets.h"

namespace quillmere::desktop::config {
namespace {

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n - std::count(text.end() - 2, text.end(), '='));
  return out;
}

TEST(ApplicationContext, IdentityWindowAndPolicies) {
  auto context = generate_application_context(assets::fixture_asset_table());
  const auto& c = context.configuration;
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.identifier, "app.quillmere.desktop");
  EXPECT_EQ(context.package_information.version, (SemanticVersion{1, 1, 4}));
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

  EXPECT_TRUE(configured_window(context, "main"));
  EXPECT_FALSE(configured_window(context, "tray-panel"));
  EXPECT_FALSE(configured_window(context, "memory-settings"));

  EXPECT_EQ(context.default_window_icon.rgba.size(), 262144u);
  EXPECT_EQ(context.default_window_icon.width, 256u);
}

TEST(ApplicationContext, UpdaterEntry) {
  auto context = generate_application_context(assets::fixture_asset_table());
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
}

TEST(SemanticVersion, Parsing) {
  EXPECT_EQ(parse_semantic_version("1.1.4"), (SemanticVersion{1, 1, 4}));
  for (const auto* bad : {"", "1.1", "1.1.4.5", "01.1.4", "1.x.4", "1.1.4-beta", "-1.1.4"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere::desktop::config
