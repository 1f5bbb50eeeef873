#pragma once

// The web-view runtime the front end needs: its version is checked once before the window
// application is built, and a runtime that is too old gets a native prompt instead of a window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/labels/native_labels.h"
#include "desktop/host/app.h"
#include "platform/error/platform_error.h"

namespace quillmere::app::webview_runtime {

inline constexpr std::string_view kMinimumWebviewRuntimeVersion = "111.0.1661.62";
// Opened in the browser by the prompt, and shown when the browser cannot be opened.
inline constexpr std::string_view kWebviewRuntimeDownloadUrl =
    "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

using RuntimeVersion = std::array<std::uint32_t, 4>;

// Four dot-separated unsigned 32-bit numbers (each may carry one leading "+") in the first
// word of `text`; nothing otherwise.
std::optional<RuntimeVersion> parse_webview_runtime_version(std::string_view text);

// The installed runtime's version as it reports it, or why there is none (Unsupported where the
// runtime cannot be had; the text is what the start-up log shows).
using VersionQuery = std::function<std::expected<std::string, platform::error::PlatformError>()>;
// This platform has no such runtime, so the query always answers with an error.
std::expected<std::string, platform::error::PlatformError> query_webview_runtime_version();

struct WebviewRuntimeCheck {
  std::expected<std::string, platform::error::PlatformError> version;
  // Only when the version was obtained, it and the minimum parse, and it is the lower one.
  bool update_required = false;
  // Which engine was asked, as the start-up log names it.
  std::string_view platform = "windows";
  std::string_view engine = "webview2";
  // The engine was not loaded to be asked, because the pages go to a browser: no failure.
  bool engine_not_loaded = false;
};
WebviewRuntimeCheck check_webview_runtime(const VersionQuery& query = query_webview_runtime_version);

// The version of the WebKitGTK library this program runs its pages in ("major.minor.micro"), or
// why there is none: the window module is missing or cannot load, or the pages go to a browser,
// for which the engine is never loaded.
std::expected<std::string, platform::error::PlatformError> query_webkitgtk_version();
// The start-up check on Linux: the pages run on WebKitGTK, whose version is logged; no minimum
// applies to it, so it never asks for an update. A query answering Unsupported means the engine
// is not loaded because the pages go to a browser.
WebviewRuntimeCheck check_host_webview_runtime(const VersionQuery& query = query_webkitgtk_version);

// A native message box with one or two captioned buttons, the first one accepting.
struct PromptDialog {
  std::string title;
  std::string message;
  bool warning = false;
  std::vector<std::string> buttons;
};
// What the prompt needs of the desktop: a message box shown without blocking the caller whose
// answer (the pressed button's index, nothing when dismissed) arrives once, on another thread;
// and handing an address to the system's default handler.
struct PromptServices {
  std::function<void(PromptDialog, std::function<void(std::optional<std::size_t>)>)> show_message;
  std::function<std::expected<void, platform::error::PlatformError>(const std::string& url)> open_url;
};

// The update prompt in the interface language, shown by the setup hook instead of the application
// when the runtime is too old; returns at once. The application ends with code 0 once the user
// has answered.
void show_webview_runtime_update_dialog(const desktop::host::AppHandle& app, const PromptServices& services);

struct DialogContext {
  desktop::host::AppHandle app;
  labels::NativeLabels labels;
  PromptServices services;
};
// Acts on the prompt's answer: opens the download page (or, when that fails, shows its address)
// and ends the application with code 0.
void handle_webview_runtime_update_choice(const DialogContext& context, bool accepted);

}  // namespace quillmere::app::webview_runtime
