#include "desktop/assets/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "desktop/config/application_context.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/fixture_context.h"

namespace quillmere::desktop::assets {
namespace {

const EmbeddedAssetTable& table() { return fixture_asset_table(); }

std::string policy() { return testing::fixture_context(table()).configuration.security.content_security_policy; }

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetTable, EveryKeyResolvesToItsOwnSlot) {
  std::set<std::string> keys;
  for (std::uint32_t i = 0; i < table().entry_count; ++i) {
    std::string key(table().entries[i].key, table().entries[i].key_length);
    keys.insert(key);
    EXPECT_TRUE(lookup(table(), key)) << key;
  }
  EXPECT_EQ(keys.size(), table().entry_count);
  EXPECT_EQ(table().displacement_count, (table().entry_count + 4) / 5);
  for (const auto* absent : {"/INDEX.HTML", "/index.htm", "index.html", "/assets/nothing.js", ""}) {
    EXPECT_FALSE(lookup(table(), absent)) << absent;
  }
}

TEST(AssetTable, ScriptHashesMatchTheScripts) {
  std::set<std::string> expected;
  for (std::uint32_t i = 0; i < table().entry_count; ++i) {
    std::string key(table().entries[i].key, table().entries[i].key_length);
    if (key.ends_with(".js")) {
      auto bytes = *lookup(table(), key);
      expected.insert(sha256_source(bytes.data(), bytes.size()));
    }
  }
  std::set<std::string> listed;
  for (std::uint32_t i = 0; i < table().script_hash_count; ++i) {
    EXPECT_EQ(table().script_hashes[i].kind, HashKind::Script);
    EXPECT_EQ(std::string(table().script_hashes[i].value).size(), 53u);
    listed.insert(table().script_hashes[i].value);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_GE(listed.size(), 2u);
  EXPECT_EQ(page_hashes(table(), "/tray-panel.html").size(), listed.size());
}

TEST(ServeAsset, FallbackChain) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/tray-panel", "/tray-panel.html"},
      {"/tray-panel.html/", "/tray-panel.html"},
      {"/assets/fixture.js", "/assets/fixture.js"},
      {"/assets/fixture%2Ejs", "/assets/fixture.js"},
      {"/assets/", "/index.html"},
      {"/assets/missing-abc123.js", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"/%FF%FE", "/index.html"},
  };
  std::vector<std::string> lines;
  AssetLog log = [&](std::string_view level, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(message));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = serve_asset(table(), c.request, policy(), random_nonce, log);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->key, c.served);
    EXPECT_EQ(response->content_security_policy.has_value(), std::string(c.served).ends_with(".html"));
  }
  lines.clear();
  (void)serve_asset(table(), "/nothing", policy(), random_nonce, log);
  EXPECT_EQ(lines, (std::vector<std::string>{"debug asset `/nothing` not found; fallback to /nothing.html",
                                             "debug asset `/nothing.html` not found; fallback to /nothing/index.html",
                                             "debug asset `/nothing/index.html` not found; fallback to index.html"}));
}

TEST(ServeAsset, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : {Case{"/index.html", "text/html"}, Case{"/assets/fixture.js", "text/javascript"},
                        Case{"/assets/fixture.css", "text/css"}, Case{"/quillmere.svg", "image/svg+xml"}}) {
    EXPECT_EQ(serve_asset(table(), c.path, policy(), random_nonce)->content_type, c.type) << c.path;
  }
  EXPECT_EQ(content_type_for("/quillmere", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}), "image/png");
  EXPECT_EQ(content_type_for("/blob", {1, 2, 3}), "application/octet-stream");
}

TEST(ServeAsset, PagePolicyCarriesEveryScriptHashAndFreshNonces) {
  auto first = serve_asset(table(), "/index.html", policy(), random_nonce);
  auto second = serve_asset(table(), "/index.html", policy(), random_nonce);
  ASSERT_TRUE(first && second);
  std::regex nonce_in_body(R"re(nonce="(\d+)")re");
  std::smatch m1, m2;
  auto body1 = text(first->body), body2 = text(second->body);
  ASSERT_TRUE(std::regex_search(body1, m1, nonce_in_body));
  ASSERT_TRUE(std::regex_search(body2, m2, nonce_in_body));
  EXPECT_NE(m1[1].str(), m2[1].str());
  EXPECT_EQ(body1.find(kStyleNoncePlaceholder), std::string::npos);

  const auto& csp = *first->content_security_policy;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + m1[1].str() + "';"), std::string::npos) << csp;
  for (std::uint32_t i = 0; i < table().script_hash_count; ++i) {
    EXPECT_NE(csp.find(table().script_hashes[i].value), std::string::npos);
  }
  EXPECT_TRUE(csp.starts_with("default-src 'self'; connect-src 'self' ipc: http://ipc.localhost;"));
  EXPECT_TRUE(csp.ends_with("base-uri 'none'; frame-ancestors 'none'"));

  // A page without a placeholder keeps the configured style sources exactly.
  auto panel = serve_asset(table(), "/tray-panel.html", policy(), [] { return 42ull; });
  EXPECT_NE(panel->content_security_policy->find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
  EXPECT_EQ(panel->content_security_policy->find("nonce"), std::string::npos);
}

TEST(ServeAsset, PolicyCompletionAddsSelfWhereMissing) {
  auto response = serve_asset(table(), "/index.html", "default-src 'none'", [] { return 7ull; });
  const auto& csp = *response->content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'self' 'sha256-")) << csp;
  EXPECT_TRUE(csp.ends_with("; style-src 'self' 'nonce-7'")) << csp;
}

TEST(ServeAsset, CorruptStreamCountsAsAbsent) {
  static const std::uint8_t garbage[] = {0xFF, 0x00, 0x13, 0x37};
  static const AssetEntry entries[] = {{"/index.html", 11, garbage, sizeof garbage}};
  static const Displacement displacements[] = {{0, 0}};
  static const ContentSecurityHash no_hashes[] = {{HashKind::Script, ""}};
  const EmbeddedAssetTable broken{1, displacements, 1, entries, 1, no_hashes, 0, displacements, 0, nullptr, 0};
  EXPECT_FALSE(lookup(broken, "/index.html"));
  std::vector<std::string> lines;
  auto response = serve_asset(broken, "/", "default-src 'self'", random_nonce,
                              [&](std::string_view level, std::string_view) { lines.emplace_back(level); });
  ASSERT_FALSE(response);
  EXPECT_EQ(lines.back(), "error");
}

}  // namespace
}  // namespace quillmere::desktop::assets
