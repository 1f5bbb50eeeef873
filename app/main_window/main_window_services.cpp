#include "app/main_window/main_window_services.h"

#include <fmt/format.h>

#include "desktop/plugins/system.h"

namespace quillmere::app::main_window {

webview_runtime::PromptServices desktop_prompt_services(desktop::host::AppHandle app,
                                                        std::shared_ptr<desktop::plugins::DialogBackend> dialogs) {
  webview_runtime::PromptServices services;
  services.show_message = [app = std::move(app), dialogs](webview_runtime::PromptDialog dialog,
                                                          std::function<void(std::optional<std::size_t>)> answer) {
    desktop::plugins::MessageOptions options;
    options.title = std::move(dialog.title);
    options.message = std::move(dialog.message);
    options.kind =
        dialog.warning ? desktop::plugins::MessageOptions::Kind::Warning : desktop::plugins::MessageOptions::Kind::Info;
    options.buttons = std::move(dialog.buttons);
    desktop::plugins::show_message(app, dialogs, std::move(options), std::move(answer));
  };
  services.open_url = [](const std::string& url) -> std::expected<void, platform::error::PlatformError> {
    if (!desktop::plugins::open_with_default_handler(url)) {
      return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                                  fmt::format("failed to open url {}", url)));
    }
    return {};
  };
  return services;
}

}  // namespace quillmere::app::main_window
