#pragma once
// The test programs' own commands: echo, an event on request, a numbered channel stream, a raw
// body's size, a rejection, a dropped call and how the process was started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/bridge/arguments.h"
#include "desktop/host/app.h"
#include "desktop/host/relaunch.h"

namespace quillmere::desktop::testdata {

inline bool handle(const host::AppHandle& app, bridge::InvokeCall call) {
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
  if (cmd == "process_start") {
    auto start = host::this_process_start();
    if (!start) return call.reject_text(start.error()), true;
    const char* mark = std::getenv("QUILLMERE_FIXTURE_MARK");
    return call.resolve(nlohmann::json{{"pid", ::getpid()},
                                       {"program", start->program},
                                       {"argv", start->argv},
                                       {"mark", mark != nullptr ? mark : ""}}),
           true;
  }
  if (cmd == "fail") return call.reject(nlohmann::json{{"code", "operationFailed"}}), true;
  if (cmd == "drop") return true;
  return false;
}

// The test programs end when their standard input closes, so a test that dies takes them along.
inline void exit_when_input_closes(const host::AppHandle& app) {
  std::thread([app] {
    while (std::getchar() != EOF) {
    }
    app.exit(0);
  }).detach();
}

}  // namespace quillmere::desktop::testdata
