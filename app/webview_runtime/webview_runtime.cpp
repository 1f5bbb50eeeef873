#include "app/webview_runtime/webview_runtime.h"

#include <charconv>

#include "core/shared/log/logger.h"
#include "desktop/window_mode/host.h"

namespace quillmere::app::webview_runtime {

namespace log = core::shared::log;

namespace {

constexpr std::string_view kWebviewLogTarget = "quillmere_lib::webview_runtime";
constexpr std::string_view kProductName = "Quillmere";

// The white space that ends the version's first word; not the vertical tab.
bool is_word_break(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::string label(const labels::NativeLabels& labels, std::string_view pointer) {
  return std::string(labels::native_label_text(*labels.document, pointer));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<RuntimeVersion> parse_webview_runtime_version(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_word_break(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_word_break(text[end])) ++end;
  auto word = text.substr(start, end - start);
  if (word.empty()) return std::nullopt;

  RuntimeVersion version{};
  std::size_t index = 0;
  while (true) {
    auto dot = word.find('.');
    if (index == version.size()) return std::nullopt;  // a fifth part, even an empty one
    auto part = parse_part(word.substr(0, dot));
    if (!part) return std::nullopt;
    version[index++] = *part;
    if (dot == std::string_view::npos) break;
    word.remove_prefix(dot + 1);
  }
  if (index != version.size()) return std::nullopt;
  return version;
}

std::expected<std::string, platform::error::PlatformError> query_webview_runtime_version() {
  return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                              "WebView2 runtime is not available on this platform"));
}

WebviewRuntimeCheck check_webview_runtime(const VersionQuery& query) {
  WebviewRuntimeCheck check{query ? query() : query_webview_runtime_version(), false};
  if (check.version) {
    auto installed = parse_webview_runtime_version(*check.version);
    auto minimum = parse_webview_runtime_version(kMinimumWebviewRuntimeVersion);
    // Arrays compare component by component from the first: the first difference decides.
    check.update_required = installed && minimum && *installed < *minimum;
  }
  return check;
}

std::expected<std::string, platform::error::PlatformError> query_webkitgtk_version() {
  return desktop::window_mode::web_engine_version();
}

WebviewRuntimeCheck check_host_webview_runtime(const VersionQuery& query) {
  WebviewRuntimeCheck check{query ? query() : query_webkitgtk_version(), false, "linux", "webkitgtk"};
  check.engine_not_loaded =
      !check.version && check.version.error().code == platform::error::PlatformErrorCode::Unsupported;
  return check;
}

void show_webview_runtime_update_dialog(const desktop::host::AppHandle& app, const PromptServices& services) {
  DialogContext context{app, labels::load_native_labels(app), services};
  PromptDialog dialog{std::string(kProductName),
                      label(context.labels, "/webviewRuntime/updateRequired"),
                      true,
                      {label(context.labels, "/webviewRuntime/update"), label(context.labels, "/webviewRuntime/exit")}};
  services.show_message(std::move(dialog), [context = std::move(context)](std::optional<std::size_t> pressed) {
    // Only the accepting button accepts; the declining one and a dismissed box decline.
    handle_webview_runtime_update_choice(context, pressed == 0u);
  });
}

void handle_webview_runtime_update_choice(const DialogContext& context, bool accepted) {
  if (!accepted) {
    log::info(kWebviewLogTarget, "webview_runtime_update_dismissed");
    context.app.exit(0);
    return;
  }
  auto opened = context.services.open_url(std::string(kWebviewRuntimeDownloadUrl));
  if (opened) {
    log::info(kWebviewLogTarget, "webview_runtime_update_link_opened");
    context.app.exit(0);
    return;
  }
  log::warn(kWebviewLogTarget, "webview_runtime_update_link_failed",
            {{"error", log::bounded_error_text(opened.error().diagnostic)}});
  PromptDialog notice{
      std::string(kProductName),
      replace_all(label(context.labels, "/webviewRuntime/openFailed"), "{url}", kWebviewRuntimeDownloadUrl),
      false,
      {label(context.labels, "/webviewRuntime/exit")}};
  // The application stays up until the notice is closed, however that happens.
  context.services.show_message(std::move(notice), [app = context.app](std::optional<std::size_t>) { app.exit(0); });
}

}  // namespace quillmere::app::webview_runtime
