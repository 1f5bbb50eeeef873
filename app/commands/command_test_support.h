#pragma once

// Test support: an application whose command calls go through the real
// dispatcher, with a helper that waits for the one answer of a call.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "desktop/bridge/invoke.h"
#include "desktop/testdata/test_app.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands::testing {

struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;
  // The answer exactly as the page receives it.
  std::string text;
};

// An answer as the page receives it: the JSON text itself.
struct CommandText {
  bool ok = false;
  std::string text;
};

class CommandHarness {
 public:
  CommandHarness() : registry_(std::make_shared<dispatch::CommandRegistry>()), app_(handler(registry_)) {}

  dispatch::CommandRegistry& registry() { return *registry_; }
  desktop::testing::TestApp& app() { return app_; }

  // Routes one call as the main page would and waits for its single answer.
  // Safe to use from several threads at once.
  CommandAnswer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto state = std::make_shared<State>();
    return await(
        desktop::bridge::InvokeCall(name, args, {}, app_.webview("main"), desktop::bridge::Origin::Local, sink(state)),
        state, name);
  }
  // The same with the arguments as the JSON text the page sends and the answer
  // as the text it receives.
  CommandText call_text(const std::string& name, const std::string& args_text, std::string_view label = "main") {
    auto state = std::make_shared<State>();
    auto response =
        await_response(desktop::bridge::InvokeCall(name, nlohmann::json::parse(args_text), {}, app_.webview(label),
                                                   desktop::bridge::Origin::Local, sink(state)),
                       state, name);
    if (!response) return {false, "no answer"};
    return {response->ok, response->json};
  }
  // A raw body with request headers, as a file upload sends it.
  CommandText call_raw(const std::string& name, std::vector<std::uint8_t> body, desktop::bridge::Headers headers) {
    auto state = std::make_shared<State>();
    auto response =
        await_response(desktop::bridge::InvokeCall(name, std::move(body), std::move(headers), app_.webview("main"),
                                                   desktop::bridge::Origin::Local, sink(state)),
                       state, name);
    if (!response) return {false, "no answer"};
    return {response->ok, response->json};
  }
  // The same with a raw-bytes payload.
  CommandAnswer call_bytes(const std::string& name) {
    auto state = std::make_shared<State>();
    return await(desktop::bridge::InvokeCall(name, std::vector<std::uint8_t>{1, 2, 3}, {}, app_.webview("main"),
                                             desktop::bridge::Origin::Local, sink(state)),
                 state, name);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<desktop::bridge::InvokeResponse> responses;
  };

  static desktop::host::InvokeHandler handler(const std::shared_ptr<dispatch::CommandRegistry>& registry) {
    return dispatch::make_invoke_handler(registry);
  }

  static std::function<void(desktop::bridge::InvokeResponse)> sink(const std::shared_ptr<State>& state) {
    return [state](desktop::bridge::InvokeResponse response) {
      std::lock_guard lock(state->mutex);
      state->responses.push_back(std::move(response));
      state->cv.notify_all();
    };
  }

  CommandAnswer await(desktop::bridge::InvokeCall call, const std::shared_ptr<State>& state, const std::string& name) {
    auto response = await_response(std::move(call), state, name);
    if (!response) return {false, "no answer", {}};
    return {response->ok, nlohmann::json::parse(response->json), response->json};
  }

  std::optional<desktop::bridge::InvokeResponse> await_response(desktop::bridge::InvokeCall call,
                                                                const std::shared_ptr<State>& state,
                                                                const std::string& name) {
    answered_.keep(name, state);
    app_.handle().route(std::move(call));
    std::unique_lock lock(state->mutex);
    // A command that starts helper programs can take long on a machine busy with the rest of the
    // test run: the harness waits the run's patience, so only a hang fails here.
    state->cv.wait_for(lock, test_support::patience(), [&] { return !state->responses.empty(); });
    if (state->responses.empty()) {
      ADD_FAILURE() << name << " was not answered";
      return std::nullopt;
    }
    EXPECT_EQ(state->responses.size(), 1u) << name;
    return state->responses.front();
  }

  // Every call of the harness, looked at again once the application has ended: a second answer
  // sent at any time before then fails the test, without the test pausing after each call.
  class Answered {
   public:
    Answered() = default;
    Answered(const Answered&) = delete;
    Answered& operator=(const Answered&) = delete;
    ~Answered() {
      std::lock_guard lock(mutex_);
      for (const auto& [name, state] : calls_) {
        std::lock_guard state_lock(state->mutex);
        EXPECT_LE(state->responses.size(), 1u) << name << " was answered more than once";
      }
    }
    void keep(const std::string& name, const std::shared_ptr<State>& state) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(name, state);
    }

   private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<State>>> calls_;
  };

  // Declared before the application, so it is looked at after the application has ended.
  Answered answered_;
  std::shared_ptr<dispatch::CommandRegistry> registry_;
  desktop::testing::TestApp app_;
};

// What `du -s -B1` counts for the files below `folder` (the folders' own blocks left out).
inline std::uint64_t allocated_bytes_of_files(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// The allocated bytes of the regular files below a folder as `find -printf %b`
// counts them (512-byte blocks): the measure a user checks an analysis with.
inline std::uint64_t find_allocated_bytes(const std::filesystem::path& folder) {
  const std::string command = "find '" + folder.string() + "' -type f -printf '%b\\n'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return 0;
  std::uint64_t blocks = 0;
  unsigned long long value = 0;
  while (std::fscanf(pipe.get(), "%llu", &value) == 1) blocks += value;
  return blocks * 512;
}

// A home with the usual user folders, made the process's home for the test.
class ScopedUserHome {
 public:
  explicit ScopedUserHome(const std::filesystem::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~ScopedUserHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedUserHome(const ScopedUserHome&) = delete;
  ScopedUserHome& operator=(const ScopedUserHome&) = delete;

  static constexpr const char* kUserFolders[] = {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The details of a command error answer, with its code and retry hint.
inline nlohmann::json command_error(const std::string& code, const std::string& operation, bool retryable) {
  return {{"code", code}, {"details", {{"operation", operation}}}, {"retryable", retryable}};
}

// A call with malformed arguments is refused with a text that names the command and the
// argument at fault (`named`), and not `not_named` where one is given.
inline void expect_argument_refused(CommandHarness& harness, const std::string& command, const nlohmann::json& args,
                                    std::string_view named, std::string_view not_named = {}) {
  const auto answer = harness.call(command, args);
  EXPECT_FALSE(answer.ok) << command << " " << args;
  ASSERT_TRUE(answer.value.is_string()) << command << " answered " << answer.value;
  const std::string text = answer.value;
  EXPECT_NE(text.find(command), std::string::npos) << text;
  EXPECT_NE(text.find(named), std::string::npos) << text;
  if (!not_named.empty()) {
    EXPECT_EQ(text.find(not_named), std::string::npos) << text;
  }
}

}  // namespace quillmere::app::commands::testing
