#pragma once

// For tests of commands that look for running programs: a program running under a name of the
// test's choosing, as a copy of sleep installed under that name.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::commands::testing {

// Starts `program` (a copy of sleep, for a minute, unless other arguments are given); killed at the
// end of the test at the latest.
class RunningProgram {
 public:
  explicit RunningProgram(const std::filesystem::path& program, std::vector<std::string> arguments = {"60"}) {
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Reaped as soon as it ends, so that a closed program leaves no zombie under its name.
    if (pid_ > 0) {
      reaper_ = std::thread([this] {
        ::waitpid(pid_, nullptr, 0);
        ended_.store(true);
      });
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() { stop(); }

  // Kills the program unless it has ended, and waits until it was reaped.
  void stop() {
    if (pid_ > 0 && !ended_.load()) ::kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && !ended_.load(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits (bounded) until the program has ended and was reaped.
  bool wait_ended() {
    return test_support::wait_until([this] { return ended_.load(); }, test_support::patience(),
                                    std::chrono::milliseconds(20));
  }

 private:
  pid_t pid_ = 0;
  std::atomic<bool> ended_{false};
  std::thread reaper_;
};

}  // namespace quillmere::app::commands::testing
