#include "platform/windows/inventory/registered_uninstaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::UninstallDiagnostic;
using ::testing::ElementsAre;

std::optional<std::size_t> executable_end(std::string_view command) {
  return find_uninstall_executable_end(command, platform::inventory::ascii_lower_text(command));
}

TEST(RegisteredUninstallerTest, ExecutableEndsAndTokens) {
  EXPECT_EQ(executable_end("C:\\Apps\\My.exe Tool\\setup.exe /x"), 14u);
  EXPECT_EQ(executable_end("C:\\Apps\\Tool.executor\\run.cmd"), 29u);
  EXPECT_EQ(executable_end("C:\\SETUP.EXE\xE2\x80\x83/S"), 12u);
  EXPECT_EQ(executable_end("C:\\setup.exe.bak"), std::nullopt);
  EXPECT_THAT(split_command_tokens("  winget\tuninstall\xE2\x80\x83--product-code  X "),
              ElementsAre("winget", "uninstall", "--product-code", "X"));
}

TEST(RegisteredUninstallerTest, CommandsMustNameAnExistingAbsoluteProgram) {
  api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->write_file("C:\\Apps\\My.exe", "MZ"));
  ASSERT_TRUE(machine->write_file("C:\\Apps\\remove.cmd", "@echo off"));
  struct Case {
    std::string_view command;
    std::optional<UninstallDiagnostic> rejection;
  };
  const Case cases[] = {
      {"\"C:\\Apps\\My.exe\" /S", std::nullopt},
      {"C:\\Apps\\My.exe Tool\\setup.exe /x", std::nullopt},
      {"C:\\Apps\\remove.cmd", std::nullopt},
      {"winget uninstall --product-code {X}", std::nullopt},
      {"winget uninstall --product-code", UninstallDiagnostic::invalid_command},
      {"   ", UninstallDiagnostic::command_missing},
      {"\"C:\\Apps\\My.exe /S", UninstallDiagnostic::invalid_command},
      {"MsiExec.exe /X{1}", UninstallDiagnostic::relative_executable},
      {"%NOPE%\\tool.exe", UninstallDiagnostic::unresolved_environment},
      {"C:\\Apps\\gone.exe", UninstallDiagnostic::executable_missing},
  };
  for (const auto& c : cases) {
    const auto result = digest_registered_uninstaller(c.command, "Key", true);
    if (c.rejection) {
      ASSERT_FALSE(result) << c.command;
      EXPECT_EQ(result.error().diagnostic, *c.rejection) << c.command;
    } else {
      ASSERT_TRUE(result) << c.command;
      EXPECT_EQ(result->digest.size(), 64u);
    }
  }
  // Two registrations naming one uninstaller share its digest; other arguments do not.
  EXPECT_EQ(digest_registered_uninstaller("\"C:\\Apps\\My.exe\" /S", "A", true)->digest,
            digest_registered_uninstaller("\"c:/apps/my.exe\" /S", "B", false)->digest);
  EXPECT_NE(digest_registered_uninstaller("\"C:\\Apps\\My.exe\" /S", "A", true)->digest,
            digest_registered_uninstaller("\"C:\\Apps\\My.exe\" /U", "A", true)->digest);
  EXPECT_EQ(derive_application_id("windows-registry:machine:tool").size(), 12u + 24u);
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
