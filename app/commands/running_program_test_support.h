#pragma once

// For tests of commands that look for running programs: a program running under a name of the
// test's choosing, as a copy of sleep installed under that name; and the same program run by
// somebody else, which the program's view of what runs in a test must not see.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/shared/processes/application_quit.h"
#include "platform/system_resources/resource_sources.h"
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

// Starts `program` (a copy of sleep, for a minute) through a shell that ends at once, so that the
// program runs on as nobody's child of this test: as one the user, a browser test or another test
// program runs beside it. Killed at the end of the test, when it is still that program.
class UnrelatedProgram {
 public:
  explicit UnrelatedProgram(const std::filesystem::path& program) : program_(program) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string script = "\"$0\" 60 </dev/null >/dev/null 2>&1 & echo $!";
    std::string path = program.string();
    std::vector<char*> argv{shell.data(), flag.data(), script.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t starter = 0;
    const int spawned = ::posix_spawn(&starter, shell.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string said;
    char buffer[64];
    for (ssize_t got = 0; spawned == 0 && (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    if (spawned != 0) return;
    // Once the shell has ended, the program has a parent outside this test.
    ::waitpid(starter, nullptr, 0);
    pid_ = static_cast<pid_t>(std::atoi(said.c_str()));
  }
  UnrelatedProgram(const UnrelatedProgram&) = delete;
  UnrelatedProgram& operator=(const UnrelatedProgram&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  ~UnrelatedProgram() {
    if (running()) ::kill(pid_, SIGKILL);
  }

  // Whether the process still runs the program (an ended one no longer names its file).
  [[nodiscard]] bool running() const {
    if (pid_ <= 0) return false;
    std::error_code error;
    const auto runs = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    return !error && runs == program_;
  }

 private:
  std::filesystem::path program_;
  pid_t pid_ = 0;
};

// The identity the memory view gives the process `pid`, from this machine's own reading; empty
// when the reading does not hold it.
inline std::string shown_identity_of(pid_t pid) {
  const auto snapshot = platform::system_resources::read_system_memory_counters(true);
  if (!snapshot || !snapshot->processes) return {};
  for (const auto& process : *snapshot->processes) {
    if (process.pid != static_cast<std::uint32_t>(pid)) continue;
    return core::shared::processes::process_application_of(core::shared::processes::quit_candidate_of(process))
        .identity;
  }
  return {};
}

}  // namespace quillmere::app::commands::testing
