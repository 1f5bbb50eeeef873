// A test program: the desktop host in browser mode with the fixture pages and a handful of
// test commands, for the browser test. It ends when its standard input closes.
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/config/application_context.h"
#include "desktop/host/app.h"
#include "desktop/plugins/store.h"
#include "desktop/plugins/system.h"
#include "desktop/testdata/fixture_commands.h"
#include "desktop/testdata/fixture_context.h"
#include "desktop/transport/browser_server.h"

namespace quillmere::desktop::assets {
const EmbeddedAssetTable& fixture_site_table();
}

using namespace quillmere::desktop;

int main() {
  auto context = testing::fixture_context(assets::fixture_site_table());
  const auto* table = context.assets;
  auto built = host::AppBuilder(testing::fixture_clock())
                   .plugin(std::make_shared<plugins::StorePlugin>())
                   .plugin(std::make_shared<plugins::OsPlugin>())
                   .plugin(std::make_shared<plugins::PathPlugin>())
                   .plugin(std::make_shared<plugins::ProcessPlugin>())
                   .invoke_handler(testdata::handle)
                   .setup([](host::AppHandle& app) -> std::expected<void, quillmere::platform::error::PlatformError> {
                     auto main_window = config::configured_window(app.context(), "main");
                     if (!main_window) return std::unexpected(host::setup_failure(main_window.error()));
                     if (auto w = app.create_window(*main_window); !w)
                       return std::unexpected(host::setup_failure(w.error()));
                     config::WindowDefinition panel;
                     panel.label = "tray-panel";
                     panel.url = "tray-panel.html";
                     if (auto w = app.create_window(panel); !w) return std::unexpected(host::setup_failure(w.error()));
                     return {};
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << built.error() << "\n";
    return 101;
  }
  auto handle = built->handle();
  auto server = transport::BrowserServer::start(handle, *table);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 101;
  }
  const auto input = testdata::exit_when_input_closes(handle);
  int code = built->run();
  (*server)->stop();
  return code;
}
