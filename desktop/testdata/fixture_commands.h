#pragma once
// The test programs' own commands: echo, an event on request, a numbered channel stream, a raw
// body's size, a rejection, a dropped call and how the process was started.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/bridge/arguments.h"
#include "desktop/host/app.h"
#include "desktop/host/relaunch.h"

namespace quillmere::desktop::testdata {

inline bool handle(const host::AppHandle& app, bridge::InvokeCall call) {
  const auto& cmd = call.command();
  if (cmd == "echo") {
    auto value = bridge::required_member(call, "value");
    if (!value) return call.reject_text(value.error().message), true;
    return call.resolve(**value), true;
  }
  if (cmd == "emit_event") {
    auto event = bridge::read_argument<std::string>(call, "event", bridge::read_string);
    if (!event) return call.reject_text(event.error().message), true;
    auto payload = bridge::optional_member(call, "payload");
    auto sent = app.emit(*event, payload && *payload ? **payload : nlohmann::json());
    if (!sent) return call.reject_text(sent.error().diagnostic), true;
    return call.resolve(nlohmann::json(nullptr)), true;
  }
  if (cmd == "stream") {
    auto count = bridge::read_argument<std::uint64_t>(call, "count", bridge::read_u64);
    if (!count) return call.reject_text(count.error().message), true;
    auto channel = bridge::read_channel(call, "onEvent");
    if (!channel) return call.reject_text(channel.error().message), true;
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
    if (!start) return call.reject_text(start.error().diagnostic), true;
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

// Reads the test program's standard input line by line on a thread of its own, and calls `closed`
// when the input ends. The thread is owned: the reader waits for input or for its stop counter, so
// leaving the program wakes it and joins it even while the input stays open.
class InputLines {
 public:
  InputLines(std::function<void(const std::string&)> line, std::function<void()> closed)
      : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, line = std::move(line), closed = std::move(closed)] {
          std::string pending;
          char buffer[512];
          while (true) {
            pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
              if (errno == EINTR) continue;
              return;
            }
            if ((entries[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
              line(pending.substr(0, end));
            }
          }
          closed();
        }) {}
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  ~InputLines() {
    const std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(stop_);
  }

 private:
  int stop_;
  std::thread thread_;
};

// The test programs end when their standard input closes, so a test that dies takes them along.
inline std::unique_ptr<InputLines> exit_when_input_closes(const host::AppHandle& app) {
  return std::make_unique<InputLines>([](const std::string&) {}, [app] { app.exit(0); });
}

}  // namespace quillmere::desktop::testdata
