#include "app/labels/native_labels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/main_window/test_application.h"
#include "desktop/plugins/store.h"

namespace quillmere::app::labels {
namespace {

TEST(NativeLabels, MapsLanguageTagsByPrefixRows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh-TW", "zh-TW"},      {"zh-HK", "zh-TW"},      {"zh-MO", "zh-TW"},
      {"zh-Hant-HK", "zh-TW"}, {"zh-hant-tw", "zh-TW"}, {"  ZH-tw \u3000", "zh-TW"},
      {"zh", "zh-CN"},         {"zh-CN", "zh-CN"},      {"zh-SG", "zh-CN"},
      {"zh-Hans-TW", "zh-CN"}, {"ja", "ja-JP"},         {"ko-KR", "ko-KR"},
      {"en-GB", "en-US"},      {"de-DE", "en-US"},      {"zh_TW", "en-US"},
      {"zhx", "en-US"},        {"jav", "en-US"},        {"", "en-US"},
      {"ZH-TW-x", "zh-TW"}};
  for (const auto& [tag, language] : cases) {
    auto labels = native_labels_for_locale(tag);
    EXPECT_EQ(labels.language, language) << '"' << tag << '"';
    ASSERT_NE(labels.document, nullptr);
  }
  // Each language has its own document, and the documents are shared between calls.
  EXPECT_EQ(native_label_text(*native_labels_for_locale("ja").document, "/webviewRuntime/exit"), "終了");
  EXPECT_EQ(native_labels_for_locale("ko").document, native_labels_for_locale("ko-KR").document);
  EXPECT_NE(native_labels_for_locale("zh-TW").document, native_labels_for_locale("zh-CN").document);
}

TEST(NativeLabels, StoredLanguageWinsAndTheSystemIsAskedOnlyWithoutOne) {
  struct Case {
    const char* stored;  // the value under "settings", as JSON; nullptr when nothing is stored
    std::optional<std::string> system;
    std::string language;
    bool system_asked;
  };
  const std::vector<Case> cases = {
      {nullptr, "zh-TW", "zh-TW", true},
      {nullptr, "de-DE", "en-US", true},
      {nullptr, std::nullopt, "en-US", true},
      {R"({"language":"fr-FR"})", "ja-JP", "en-US", false},
      {R"({"language":" ZH-tw "})", "ja-JP", "zh-TW", false},
      {R"({"language":5})", "ja-JP", "ja-JP", true},
      {R"("zh-TW")", "ko-KR", "ko-KR", true},
      {R"({"theme":"dark"})", "ko-KR", "ko-KR", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(nothing stored)");
    bool asked = false;
    auto system = [&] {
      asked = true;
      return c.system;
    };
    std::optional<nlohmann::json> stored;
    if (c.stored) stored = nlohmann::json::parse(c.stored);
    auto labels = resolve_native_labels(stored ? &*stored : nullptr, system);
    EXPECT_EQ(labels.language, c.language);
    EXPECT_EQ(asked, c.system_asked);
  }
}

TEST(NativeLabels, ReadsTheFrontEndsSettingsStoreAfreshOnEveryCall) {
  testing::TestApplication application({std::make_shared<desktop::plugins::StorePlugin>()});
  auto app = application.handle();
  auto system = [] { return std::optional<std::string>("ko-KR"); };
  EXPECT_EQ(load_native_labels(app, system).language, "ko-KR");

  auto store = (*app.state<desktop::plugins::StoreRegistry>())->open("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("settings", {{"language", "ja-JP"}, {"theme", "dark"}});
  EXPECT_EQ(load_native_labels(app, system).language, "ja-JP");
  (*store)->set("settings", {{"language", "zh-HK"}});
  EXPECT_EQ(load_native_labels(app, system).language, "zh-TW");
}

TEST(NativeLabels, WithoutAStoreTheSystemLanguageDecides) {
  testing::TestApplication application;  // no key-value store registered
  EXPECT_EQ(load_native_labels(application.handle(), [] { return std::optional<std::string>("zh-TW"); }).language,
            "zh-TW");
}

TEST(NativeLabels, LooksTextsUpByPointerWithTheDashFallback) {
  const auto& ko = *native_labels_for_locale("ko-KR").document;
  const auto& en = *native_labels_for_locale("en-US").document;
  EXPECT_EQ(native_label_text(ko, "/systemStatus/cpu"), "CPU");
  EXPECT_EQ(native_label_text(ko, "/systemStatus/memory"), "메모리");
  EXPECT_EQ(native_label_text(en, "/systemStatus/openMain"), "Open Quillmere");
  // Placeholders are left for the caller to substitute.
  EXPECT_EQ(native_label_text(en, "/webviewRuntime/openFailed"),
            "The browser could not be opened. Please visit this address to update Microsoft Edge WebView2 "
            "Runtime:\n{url}");
  for (const auto* pointer : {"/systemStatus/volume2", "/systemStatus", "", "/", "systemStatus/cpu",
                              "/systemStatus/cpu/more", "/nothing/at/all"}) {
    EXPECT_EQ(native_label_text(ko, pointer), "\u2014") << pointer;
  }
  // A malformed document never yields a blank: a leaf that is no text, or an empty one.
  const auto malformed = nlohmann::json::parse(R"({"menu": {"empty": "", "number": 5, "list": ["a"], "none": null}})");
  for (const auto* pointer : {"/menu/empty", "/menu/number", "/menu/list", "/menu/list/0", "/menu/none"}) {
    EXPECT_EQ(native_label_text(malformed, pointer), "\u2014") << pointer;
  }
}

TEST(NativeLabels, FirstUseFromManyThreadsParsesOnce) {
  std::vector<const nlohmann::json*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = native_labels_for_locale("zh-CN").document; });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* document : seen) EXPECT_EQ(document, seen.front());
}

TEST(NativeLabels, SettingsChangeAsksForOneRefreshOnlyForTheSettingsKey) {
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"path":"/x/settings.json","resourceId":1,"key":"settings","value":{},"exists":true})", 1},
      {R"({"path":"/x/other.json","resourceId":null,"key":"settings","value":null,"exists":false})", 1},
      {R"({"key":"Settings"})", 0},
      {R"({"key":5})", 0},
      {R"({"key":"identity"})", 0},
      {R"(["settings"])", 0},
      {"not json", 0},
  };
  for (const auto& [payload, expected] : cases) {
    int refreshes = 0;
    handle_settings_store_change([&] { ++refreshes; }, payload);
    EXPECT_EQ(refreshes, expected) << payload;
  }
}

TEST(NativeLabels, ListenerFollowsTheStoresChangeEvent) {
  testing::TestApplication application({std::make_shared<desktop::plugins::StorePlugin>()});
  auto app = application.handle();
  std::atomic<int> refreshes = 0;
  listen_for_settings_changes(app, [&] { ++refreshes; });
  auto store = (*app.state<desktop::plugins::StoreRegistry>())->open("settings.json");
  desktop::plugins::emit_store_change(app, **store, 3, "settings", {{"language", "ja-JP"}}, true);
  desktop::plugins::emit_store_change(app, **store, 3, "identity", "x", true);
  // Listeners run before the emit returns: the settings change refreshed once, the other key not at all.
  EXPECT_EQ(refreshes.load(), 1);
}

}  // namespace
}  // namespace quillmere::app::labels
