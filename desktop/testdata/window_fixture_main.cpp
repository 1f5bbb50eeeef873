// A test program: the desktop host in window mode with a check page that exercises the bridge
// and paints itself by the outcome. Prints "window_check label=… outcome=…" when a page reports and a
// line per window event of note. A "close" line on standard input asks to close the main window
// (the first request is prevented); the program ends when the main window is gone or its input
// closes.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "desktop/config/application_context.h"
#include "desktop/host/app.h"
#include "desktop/testdata/fixture_commands.h"
#include "desktop/testdata/fixture_context.h"
#include "desktop/tray/tray.h"
#include "desktop/window_mode/host.h"

namespace quillmere::desktop::assets {
const EmbeddedAssetTable& window_site_table();
}

using namespace quillmere::desktop;

int main() {
  quillmere::base::log::set_sink([](quillmere::base::log::Level, std::string_view target,
                                    std::string_view message) { std::cerr << target << ": " << message << std::endl; },
                                 quillmere::base::log::Level::Trace);
  auto context = testing::fixture_context(assets::window_site_table());
  const auto* table = context.assets;
  auto built = host::AppBuilder(testing::fixture_clock())
                   .invoke_handler([](const host::AppHandle& app, bridge::InvokeCall call) {
                     if (call.command() == "report") {
                       auto outcome = bridge::read_argument<std::string>(call, "outcome", bridge::read_string);
                       const auto label = call.window_label();
                       std::cout << "window_check label=" << label << " outcome=" << outcome.value_or("?") << std::endl;
                       if (label == "main") {
                         // A window opened at run time, from a thread other than the main loop's.
                         (void)app.runtime().spawn([app] {
                           config::WindowDefinition second;
                           second.label = "memory-settings";
                           second.title = "Memory settings";
                           second.x = 1000;
                           second.y = 600;
                           second.width = 240;
                           second.height = 160;
                           if (auto opened = app.create_window(second); !opened)
                             std::cout << opened.error() << std::endl;
                         });
                       }
                       return call.resolve(nlohmann::json(nullptr)), true;
                     }
                     return testdata::handle(app, std::move(call));
                   })
                   .on_window_event([close_requests = std::make_shared<int>(0)](host::Window& window,
                                                                                const host::WindowEvent& event) {
                     using Kind = host::WindowEvent::Kind;
                     if (window.label() != "main") return;
                     if (event.kind == Kind::CloseRequested && ++*close_requests == 1) {
                       event.prevent_close = true;
                       std::cout << "window_fixture close_prevented" << std::endl;
                     } else if (event.kind == Kind::Destroyed) {
                       std::cout << "window_fixture closed" << std::endl;
                     } else if (event.kind == Kind::Resized) {
                       std::cout << "window_fixture resized" << std::endl;
                     }
                   })
                   .setup([](host::AppHandle& app) -> std::expected<void, quillmere::platform::error::PlatformError> {
                     auto main_window = config::configured_window(app.context(), "main");
                     if (!main_window) return std::unexpected(host::setup_failure(main_window.error()));
                     main_window->x = 0;
                     main_window->y = 0;
                     main_window->center = false;
                     main_window->visible = true;
                     if (auto w = app.create_window(*main_window); !w)
                       return std::unexpected(host::setup_failure(w.error()));
                     return {};
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << built.error() << "\n";
    return 101;
  }
  auto handle = built->handle();
  auto host = window_mode::start_page_host(handle, *table);
  if (!host) {
    std::cerr << host.error() << "\n";
    return 101;
  }
  std::cout << "window_fixture mode=" << ((*host)->mode() == window_mode::PageHost::Mode::Window ? "window" : "browser")
            << std::endl;
  handle.add_window_observer([handle](const host::Window& window, host::WindowChange change) {
    if (window.label() == "main" && change == host::WindowChange::Closed) handle.exit(0);
  });
  const testdata::InputLines input(
      [handle](const std::string& line) {
        if (line == "close") handle.post([handle] { handle.request_close("main"); });
      },
      [handle] { handle.exit(0); });
  // Without a session bus (as under a bare virtual display) the icon stays silent and the program
  // goes on.
  auto icon = tray::create_tray(handle, {"quillmere-window-fixture",
                                         "Quillmere",
                                         {},
                                         "Quillmere",
                                         {{"open", "Open"}, {"", "", true, true}, {"quit", "Quit"}},
                                         [handle](const std::string& id) {
                                           if (id == "quit") handle.exit(0);
                                         }});
  std::cout << "window_fixture tray=" << (icon->is_shown() ? "shown" : "silent") << std::endl;
  int code = built->run();
  (*host)->stop();
  return code;
}
