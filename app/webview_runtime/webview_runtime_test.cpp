#include "app/webview_runtime/webview_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/main_window/test_application.h"
#include "desktop/plugins/store.h"
#include "desktop/window_mode/window_module.h"
#include "test_support/waiting.h"

namespace quillmere::app::webview_runtime {
namespace {

TEST(WebviewRuntime, ParsesFourNumbersFromTheFirstWord) {
  const std::vector<std::pair<std::string, std::optional<RuntimeVersion>>> cases = {
      {"111.0.1661.62", RuntimeVersion{111, 0, 1661, 62}},
      {" \t111.0.1661.62 stable channel", RuntimeVersion{111, 0, 1661, 62}},
      {"+100.0.0.+0", RuntimeVersion{100, 0, 0, 0}},
      {"4294967295.0.0.0", RuntimeVersion{4294967295u, 0, 0, 0}},
      {"111.0.1661", std::nullopt},
      {"111.0.1661.62.", std::nullopt},
      {"111.0.1661.62.1", std::nullopt},
      {"4294967296.0.0.0", std::nullopt},
      {"111.0.-1.62", std::nullopt},
      {"111..1661.62", std::nullopt},
      {"++1.0.0.0", std::nullopt},
      {"111.0.1661.62a", std::nullopt},
      {"\v111.0.1661.62", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_webview_runtime_version(text), expected) << text;
}

TEST(WebviewRuntime, OnlyAnOlderParsedVersionRequiresAnUpdate) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"111.0.1661.62", false}, {"111.0.1661.61", true}, {"110.9999.9999.9999", true}, {"112.0.0.0", false},
      {"111.0.1662.0", false},  {"+100.0.0.0", true},    {"100.0.0", false},           {"100.0.0.0 beta", true},
  };
  for (const auto& [version, required] : cases) {
    auto check =
        check_webview_runtime([&] { return std::expected<std::string, platform::error::PlatformError>(version); });
    EXPECT_EQ(check.update_required, required) << version;
    EXPECT_EQ(check.version, version);
  }
  // Here the query always fails, and start-up goes on.
  auto check = check_webview_runtime();
  EXPECT_FALSE(check.version.has_value());
  EXPECT_FALSE(check.update_required);
}

TEST(WebviewRuntime, OnLinuxTheCheckNamesWebKitGtkAndNeverAsksForAnUpdate) {
  // Even a version far below the other engine's minimum is no reason for a prompt here.
  for (const std::string version : {"2.44.1", "1.0.0"}) {
    auto check =
        check_host_webview_runtime([&] { return std::expected<std::string, platform::error::PlatformError>(version); });
    EXPECT_EQ(check.version, version);
    EXPECT_FALSE(check.update_required);
    EXPECT_EQ(check.platform, "linux");
    EXPECT_EQ(check.engine, "webkitgtk");
  }
  // The library the window module beside this test loads answers with three numbers.
  auto module = desktop::window_mode::program_window_module();
  ASSERT_TRUE(module) << module.error().diagnostic;
  const auto live = (*module)->webkit_version();
  EXPECT_EQ(std::ranges::count(live, '.'), 2) << live;
}

// Message boxes answered by the test, as a user would, from another thread.
struct ScriptedPrompts {
  std::mutex mutex;
  std::vector<PromptDialog> shown;
  std::vector<std::function<void(std::optional<std::size_t>)>> pending;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;

  PromptServices services() {
    return {[this](PromptDialog dialog, std::function<void(std::optional<std::size_t>)> answer) {
              std::lock_guard lock(mutex);
              shown.push_back(std::move(dialog));
              pending.push_back(std::move(answer));
            },
            [this](const std::string& url) -> std::expected<void, platform::error::PlatformError> {
              opened.push_back(url);
              if (open_error) {
                return std::unexpected(platform::error::make_platform_error(
                    platform::error::PlatformErrorCode::OperationFailed, *open_error));
              }
              return {};
            }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return shown.size();
  }
  void answer(std::size_t dialog, std::optional<std::size_t> pressed) {
    std::function<void(std::optional<std::size_t>)> callback;
    {
      std::lock_guard lock(mutex);
      callback = pending.at(dialog);
    }
    std::thread(callback, pressed).join();
  }
};

class WebviewRuntimePrompt : public ::testing::Test {
 protected:
  WebviewRuntimePrompt() : application({std::make_shared<desktop::plugins::StorePlugin>()}) {
    auto store = (*application.handle().state<desktop::plugins::StoreRegistry>())->open("settings.json");
    (*store)->set("settings", {{"language", "ja-JP"}});
    application.start();
  }

  // Starts as the setup hook does with an injected old runtime; true when the prompt is due.
  bool start_with_old_runtime() {
    auto check = check_webview_runtime([] { return std::expected<std::string, platform::error::PlatformError>("110.0.1587.69"); });
    if (!check.update_required) return false;
    application.on_loop([&] { show_webview_runtime_update_dialog(application.handle(), prompts.services()); });
    return true;
  }

  testing::LogCapture logs;
  ScriptedPrompts prompts;
  testing::TestApplication application;
};

TEST_F(WebviewRuntimePrompt, AcceptingOpensTheDownloadPageAndExits) {
  ASSERT_TRUE(start_with_old_runtime());

  ASSERT_EQ(prompts.count(), 1u);
  const auto& dialog = prompts.shown[0];
  EXPECT_EQ(dialog.title, "Quillmere");
  EXPECT_TRUE(dialog.warning);
  EXPECT_EQ(dialog.message,
            "Quillmere の画面表示に必要なコンポーネントが古くなっています。Microsoft Edge WebView2 Runtime "
            "を更新してから、Quillmere を再起動してください");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"更新ページを開く", "終了"}));
  EXPECT_FALSE(application.exit_code(test_support::must_not_happen_window()).has_value()) << "exits before the answer";

  prompts.answer(0, 0);
  EXPECT_EQ(application.exit_code(), 0);
  EXPECT_EQ(prompts.opened, std::vector<std::string>{std::string(kWebviewRuntimeDownloadUrl)});
  EXPECT_EQ(logs.count("[quillmere_lib::webview_runtime][INFO] webview_runtime_update_link_opened"), 1u);
  EXPECT_TRUE(application.handle().windows().empty()) << "no window is ever opened";
}

TEST_F(WebviewRuntimePrompt, DecliningOrDismissingExitsWithoutOpeningAnything) {
  for (std::optional<std::size_t> pressed : {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
    DialogContext context{application.handle(), labels::native_labels_for_locale("en-US"), prompts.services()};
    handle_webview_runtime_update_choice(context, pressed == 0u);
  }
  EXPECT_EQ(application.exit_code(), 0);
  EXPECT_TRUE(prompts.opened.empty());
  EXPECT_EQ(logs.count("[quillmere_lib::webview_runtime][INFO] webview_runtime_update_dismissed"), 2u);
}

TEST_F(WebviewRuntimePrompt, AFailedOpenShowsTheAddressAndExitsOnlyOnceTheNoticeCloses) {
  prompts.open_error = "no browser";
  ASSERT_TRUE(start_with_old_runtime());
  prompts.answer(0, 0);
  EXPECT_EQ(logs.count("[quillmere_lib::webview_runtime][WARN] webview_runtime_update_link_failed error=no browser"),
            1u);
  ASSERT_EQ(prompts.count(), 2u);
  const auto& notice = prompts.shown[1];
  EXPECT_FALSE(notice.warning);
  EXPECT_EQ(notice.message,
            "ブラウザーを開けませんでした。次のアドレスにアクセスして、Microsoft Edge WebView2 Runtime "
            "を更新してください：\n" +
                std::string(kWebviewRuntimeDownloadUrl));
  EXPECT_EQ(notice.buttons, std::vector<std::string>{"終了"});
  EXPECT_FALSE(application.exit_code(test_support::must_not_happen_window()).has_value());

  prompts.answer(1, std::nullopt);
  EXPECT_EQ(application.exit_code(), 0);
}

}  // namespace
}  // namespace quillmere::app::webview_runtime
