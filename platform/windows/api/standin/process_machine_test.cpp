#include "platform/windows/api/standin/process_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/temp_folder.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::api::standin {
namespace {

TEST(ProcessMachineTest, OpensTheMachineUnderTheDataFolderWithEveryFacility) {
  test_support::TempFolder data;
  ::unsetenv(std::string(kMachineFolderVariable).c_str());

  auto machine = open_process_standin_machine(data.path(), standin_test_clock());
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ((*machine)->folder(), data.path() / "windows-standin");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "windows-standin" / "machine.sqlite"));
  const WindowsApi api = (*machine)->api();
  EXPECT_EQ(api.registry, &(*machine)->registry());
  EXPECT_EQ(api.system, machine->get());
  EXPECT_NE(api.disk_cleanup, nullptr);
  EXPECT_NE(api.shell, nullptr);
  // The environment, which other threads read, stays as it was.
  EXPECT_EQ(std::getenv(std::string(kMachineFolderVariable).c_str()), nullptr);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
