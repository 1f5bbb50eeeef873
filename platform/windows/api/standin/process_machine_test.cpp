#include "platform/windows/api/standin/process_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::api::standin {
namespace {

TEST(ProcessMachineTest, InstallsOneMachineUnderTheDataFolderForTheWholeProcess) {
  test_support::TempFolder data;
  ::unsetenv(std::string(kMachineFolderVariable).c_str());
  const WindowsApi before = windows_api();

  auto machine = install_process_standin_machine(data.path());
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ((*machine)->folder(), data.path() / "windows-standin");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "windows-standin" / "machine.sqlite"));
  EXPECT_EQ(windows_api().registry, &(*machine)->registry());
  EXPECT_EQ(windows_api().system, *machine);
  // The environment, which other threads read, stays as it was.
  EXPECT_EQ(std::getenv(std::string(kMachineFolderVariable).c_str()), nullptr);
  EXPECT_EQ(install_process_standin_machine("/elsewhere").value(), *machine);

  set_windows_api(before);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
