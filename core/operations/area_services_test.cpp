#include "core/operations/area_services_for_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/piped_child.h"
#include "platform/host/process.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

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

  // The shell keeps its own child until its input ends, then ends it.
  auto child =
      platform::host::PipedChild::start("/bin/sh", {"-c", "sleep 600 & read line; kill $!"}, services.area().time());
  ASSERT_TRUE(child);
  const std::uint32_t started = child->pid();
  const std::uint32_t self = platform::host::current_process_id();
  std::optional<std::uint32_t> grandchild;
  ASSERT_TRUE(test_support::wait_until([&] {
    const auto snapshot = platform::system_resources::visible_process_snapshot(processes);
    if (!snapshot) return false;
    for (const auto& process : *snapshot) {
      if (process.parent_pid == started) grandchild = process.identity.pid;
    }
    return grandchild.has_value();
  }));

  const auto snapshot = platform::system_resources::visible_process_snapshot(processes);
  ASSERT_TRUE(snapshot);
  const auto whole = platform::system_resources::platform_process_control_snapshot();
  ASSERT_TRUE(whole);
  const auto test_itself = listed(*whole, self);
  ASSERT_TRUE(test_itself);
  EXPECT_TRUE(listed(*snapshot, started));
  EXPECT_FALSE(listed(*snapshot, self)) << "the test itself";
  EXPECT_FALSE(listed(*snapshot, test_itself->parent_pid)) << "what started the test";
  EXPECT_GT(whole->size(), snapshot->size());
  EXPECT_TRUE(listed(*snapshot, *grandchild));
  for (const auto& process : *snapshot) {
    EXPECT_TRUE(process.parent_pid == self || listed(*snapshot, process.parent_pid))
        << process.image_name << " " << process.identity.pid << " was not started by the test";
  }
  child->close_input();
  EXPECT_EQ(child->wait_for_exit(test_support::patience()), "exit status: 0");
}

}  // namespace
}  // namespace quillmere::core::operations::testing
