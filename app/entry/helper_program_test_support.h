#pragma once

// For tests: the built program started the way the broker starts a helper of
// a file exchange (its command line, the key on standard input, the temporary
// folder set to the exchange folder). The broker itself serves only callers
// that run its own executable, which a test program is not.

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/broker.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/descriptor.h"

extern char** environ;

namespace quillmere::app::entry::testing {

// Starts the built program with `arguments` after its path and exactly `environment_text`
// ("NAME=value" each), writes `standard_input` to its standard input and closes it; the process
// id, or -1 when it could not start.
inline pid_t spawn_program_with_input(const std::vector<std::string>& arguments,
                                      std::vector<std::string> environment_text, std::string_view standard_input) {
  std::vector<std::string> argv_text = {QUILLMERE_EXECUTABLE};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (auto& text : environment_text) environment.push_back(text.data());
  environment.push_back(nullptr);
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (spawned == 0 && !standard_input.empty()) (void)::write(input[1], standard_input.data(), standard_input.size());
  ::close(input[1]);
  return spawned == 0 ? pid : -1;
}

// Starts the program; the started process ids are added to `started` for the caller to reap.
inline std::expected<platform::elevation::ElevatedHelperProcess, platform::elevation::ElevatedLaunchError>
start_helper_program(const platform::elevation::LaunchRequest& request, std::vector<pid_t>& started) {
  namespace el = platform::elevation;
  auto command = el::helper_command_line_for_launch_request(request);
  if (!command) return std::unexpected(el::ElevatedLaunchError{command.error()});
  const auto temporary = [](std::string_view text) {
    return text.starts_with("TMPDIR=") || text.starts_with("TEMP=") || text.starts_with("TMP=");
  };
  std::vector<std::string> environment_text;
  for (const char* name : {"TMPDIR=", "TEMP=", "TMP="}) {
    environment_text.push_back(name + command->temporary_folder.value_or("").string());
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!temporary(*entry)) environment_text.emplace_back(*entry);
  }
  const pid_t pid = spawn_program_with_input(command->arguments, std::move(environment_text),
                                             command->standard_input ? *command->standard_input + "\n" : "");
  if (pid < 0) return std::unexpected(el::ElevatedLaunchError{});
  started.push_back(pid);
  platform::host::UniqueDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return std::unexpected(el::ElevatedLaunchError{});
  // The helper's waits stand on a clock that stands still: they end with the helper.
  return el::ElevatedHelperProcess{static_cast<std::uint32_t>(pid), std::move(process),
                                   platform::host::testing::ClockForTests().steady()};
}

// Waits for every started program; their exit codes in start order (-1: did not exit normally).
inline std::vector<int> reap_helper_programs(std::vector<pid_t>& started) {
  std::vector<int> codes;
  for (const pid_t pid : started) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  started.clear();
  return codes;
}

}  // namespace quillmere::app::entry::testing
