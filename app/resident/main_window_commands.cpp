#include "app/resident/main_window_commands.h"

#include "app/product/windows.h"
#include "app/resident/main_window.h"

namespace quillmere::app::resident {

namespace {

// Only a browser tab of the main window learns another window's address: a window of our own
// opens the resident windows itself, and no other page may reach beyond its own window.
dispatch::Outcome<std::string> browser_page_address(dispatch::CommandCall& call, ResidentWindow wanted) {
  const auto refuse = [&](std::string_view reason) {
    return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), std::string(reason)));
  };
  const auto& caller = call.invoke_call();
  const auto main = call.app().window(product::kMainWindow);
  if (caller.window_label() != product::kMainWindow || !main || caller.webview() == main->webview())
    return refuse("only a browser tab of the main window opens resident windows as tabs");
  const auto label = wanted == ResidentWindow::panel ? product::kTrayPanelWindow : product::kMemorySettingsWindow;
  const auto window = call.app().window(label);
  if (!window) return refuse("the window is not open");
  return window->page() + "#token=" + window->token();
}

}  // namespace

void register_main_window_commands(dispatch::CommandRegistry& registry) {
  registry.add(kResidentOpenMain, [](dispatch::CommandCall& call, OpenMainArguments args) -> dispatch::Outcome<void> {
    auto opened = open_main_window(call.app(), args.destination, "panel");
    if (!opened) return dispatch::refused(dispatch::command_error_from_failure(call.name(), opened.error()));
    return {};
  });
  registry.add(kResidentMainReady,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<std::optional<Destination>> {
                 auto ready = mark_main_window_ready(call.app());
                 if (!ready) return dispatch::refused(dispatch::command_error_from_failure(call.name(), ready.error()));
                 return *ready;
               });
  registry.add(kResidentBrowserPage, [](dispatch::CommandCall& call, ResidentWindowArguments args) {
    return browser_page_address(call, args.window);
  });
}

}  // namespace quillmere::app::resident
