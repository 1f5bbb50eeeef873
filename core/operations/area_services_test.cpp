#include "core/operations/area_services_for_tests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::core::operations::testing {
namespace {

using platform::system_resources::ProcessControlRecord;
using platform::system_resources::ProcessControlSnapshot;

std::optional<ProcessControlRecord> listed(const ProcessControlSnapshot& snapshot, std::uint32_t pid) {
  const auto found = std::ranges::find_if(snapshot, [pid](const auto& process) { return process.identity.pid == pid; });
  if (found == snapshot.end()) return std::nullopt;
  return *found;
}

// What a test's areas see running is what the test started, its children's children included, and
// nothing else: not the test itself, not the program that started the test, not a program of the
// same name run beside it.
TEST(AreaServicesForTests, TheProcessViewHoldsOnlyWhatTheTestStarted) {
  const test_support::TempFolder folder;
  const AreaServicesForTests services(folder.path());
  const auto& processes = services.area().processes();

  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string script = "sleep 600 & wait";
  std::vector<char*> argv{shell.data(), flag.data(), script.data(), nullptr};
  pid_t started = 0;
  ASSERT_EQ(::posix_spawn(&started, shell.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  std::optional<std::uint32_t> grandchild;
  ASSERT_TRUE(test_support::wait_until([&] {
    const auto snapshot = platform::system_resources::visible_process_snapshot(processes);
    if (!snapshot) return false;
    for (const auto& process : *snapshot) {
      if (process.parent_pid == static_cast<std::uint32_t>(started)) grandchild = process.identity.pid;
    }
    return grandchild.has_value();
  }));

  const auto snapshot = platform::system_resources::visible_process_snapshot(processes);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(listed(*snapshot, static_cast<std::uint32_t>(started)));
  EXPECT_FALSE(listed(*snapshot, static_cast<std::uint32_t>(::getpid()))) << "the test itself";
  EXPECT_FALSE(listed(*snapshot, static_cast<std::uint32_t>(::getppid()))) << "what started the test";
  const auto whole = platform::system_resources::platform_process_control_snapshot();
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), snapshot->size());
  EXPECT_TRUE(listed(*snapshot, *grandchild));
  for (const auto& process : *snapshot) {
    EXPECT_TRUE(process.parent_pid == static_cast<std::uint32_t>(::getpid()) || listed(*snapshot, process.parent_pid))
        << process.image_name << " " << process.identity.pid << " was not started by the test";
  }

  ::kill(static_cast<pid_t>(*grandchild), SIGKILL);
  ::kill(started, SIGKILL);
  ::waitpid(started, nullptr, 0);
}

}  // namespace
}  // namespace quillmere::core::operations::testing
