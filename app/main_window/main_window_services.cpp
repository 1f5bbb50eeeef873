#include "app/main_window/main_window_services.h"

#include <fmt/format.h>
#include <algorithm>

#include "app/main_window/main_window_restore.h"
#include "app/resident/main_window.h"
#include "desktop/plugins/system.h"

namespace quillmere::app::main_window {

webview_runtime::PromptServices desktop_prompt_services(std::shared_ptr<desktop::plugins::DialogBackend> dialogs) {
  webview_runtime::PromptServices services;
  services.show_message = [dialogs](webview_runtime::PromptDialog dialog,
                                    std::function<void(std::optional<std::size_t>)> answer) {
    desktop::plugins::MessageOptions options;
    options.title = std::move(dialog.title);
    options.message = std::move(dialog.message);
    options.kind =
        dialog.warning ? desktop::plugins::MessageOptions::Kind::Warning : desktop::plugins::MessageOptions::Kind::Info;
    options.buttons = std::move(dialog.buttons);
    desktop::plugins::show_message(dialogs, std::move(options), std::move(answer));
  };
  services.open_url = [](const std::string& url) -> std::expected<void, std::string> {
    if (!desktop::plugins::open_with_default_handler(url)) {
      return std::unexpected(fmt::format("failed to open url {}", url));
    }
    return {};
  };
  return services;
}

void install_main_window_services(run::ShellServices& services) {
  services.check_webview_runtime = [] { return webview_runtime::check_host_webview_runtime(); };
  services.show_webview_runtime_update_dialog = [](const run::AppHandle& app, const run::WebviewRuntimeCheck&) {
    webview_runtime::show_webview_runtime_update_dialog(
        app, desktop_prompt_services(desktop::plugins::make_zenity_dialogs()));
  };
  services.manage_main_window_state = [](desktop::host::AppBuilder& builder) {
    builder.manage(std::make_shared<resident::MainWindowState>());
  };
  services.open_main_window = [](const run::AppHandle& app, std::string_view destination,
                                 std::string_view source) -> std::expected<void, std::string> {
    auto known = std::ranges::find(resident::kDestinationNames, destination);
    if (known == resident::kDestinationNames.end()) {
      return std::unexpected(fmt::format("unknown main window destination `{}`", destination));
    }
    auto page = static_cast<resident::Destination>(known - resident::kDestinationNames.begin());
    return resident::open_main_window(app, page, source);
  };
  services.hide_main_window_on_close_request = resident::hide_main_window_on_close_request;
  services.handle_second_instance = [](const run::AppHandle& app, bool update_required,
                                       std::vector<std::string> arguments, std::string working_folder) {
    handle_second_instance(app, update_required, arguments, working_folder);
  };
}

}  // namespace quillmere::app::main_window
