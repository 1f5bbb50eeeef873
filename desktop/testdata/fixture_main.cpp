// A test program: the desktop host in browser mode with the fixture pages and a handful of
// test commands, for the browser test. It ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/bridge/arguments.h"
#include "desktop/config/application_context.h"
#include "desktop/plugins/store.h"
#include "desktop/plugins/system.h"
#include "desktop/transport/browser_server.h"

namespace quillmere::desktop::assets {
const EmbeddedAssetTable& fixture_site_table();
}

using namespace quillmere::desktop;

namespace {

bool handle(const app::AppHandle& app, bridge::InvokeCall call) {
  const auto& cmd = call.command();
  if (cmd == "echo") {
    auto value = bridge::required_member(call, "value");
    if (!value) return call.reject_text(value.error()), true;
    return call.resolve(**value), true;
  }
  if (cmd == "emit_event") {
    auto event = bridge::read_argument<std::string>(call, "event", bridge::read_string);
    if (!event) return call.reject_text(event.error()), true;
    auto payload = bridge::optional_member(call, "payload");
    auto sent = app.emit(*event, payload && *payload ? **payload : nlohmann::json());
    if (!sent) return call.reject_text(sent.error()), true;
    return call.resolve(nlohmann::json(nullptr)), true;
  }
  if (cmd == "stream") {
    auto count = bridge::read_argument<std::uint64_t>(call, "count", bridge::read_u64);
    if (!count) return call.reject_text(count.error()), true;
    auto channel = bridge::read_channel(call, "onEvent");
    if (!channel) return call.reject_text(channel.error()), true;
    auto shared = std::make_shared<bridge::InvokeCall>(std::move(call));
    app.runtime().spawn([shared, channel = *channel, n = *count]() mutable {
      for (std::uint64_t i = 0; i < n; ++i) (void)channel.send(nlohmann::json{{"index", i}});
      (void)channel.end();
      shared->resolve(nlohmann::json(n));
    });
    return true;
  }
  if (cmd == "raw_size") {
    nlohmann::json answer{{"size", call.body().size()},
                          {"fileName", call.header("x-quillmere-file-name").value_or("")},
                          {"bytes", call.is_bytes()}};
    return call.resolve(answer), true;
  }
  if (cmd == "fail") return call.reject(nlohmann::json{{"code", "operationFailed"}}), true;
  if (cmd == "drop") return true;
  return false;
}

}  // namespace

int main() {
  auto context = config::generate_application_context(assets::fixture_site_table());
  const auto* table = context.assets;
  auto built = app::AppBuilder()
                   .plugin(std::make_shared<plugins::StorePlugin>())
                   .plugin(std::make_shared<plugins::OsPlugin>())
                   .plugin(std::make_shared<plugins::PathPlugin>())
                   .invoke_handler(handle)
                   .setup([](app::AppHandle& app) -> std::expected<void, std::string> {
                     auto main_window = config::configured_window(app.context(), "main");
                     if (!main_window) return std::unexpected(main_window.error());
                     if (auto w = app.create_window(*main_window); !w) return std::unexpected(w.error());
                     config::WindowDefinition panel;
                     panel.label = "tray-panel";
                     panel.url = "tray-panel.html";
                     if (auto w = app.create_window(panel); !w) return std::unexpected(w.error());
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
  std::thread([handle] {
    while (std::getchar() != EOF) {
    }
    handle.exit(0);
  }).detach();
  int code = built->run();
  (*server)->stop();
  return code;
}
