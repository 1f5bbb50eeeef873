#include "platform/windows/uninstall/user_context_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::uninstall {
namespace {

// Every part is quoted; an inner quote gets one backslash; other backslashes
// stay as they are, even one right before the closing quote.
TEST(CommandLineQuoting, QuotesEveryPartAndEscapesOnlyInnerQuotes) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"ab", "\"ab\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\""},
      {"", "\"\""},
      {"a\\\\b c", "\"a\\\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_command_line_argument(c.text), c.quoted) << c.text;
  EXPECT_EQ(interactive_shell_command_line("C:\\Tools\\scoop.exe", {}), "\"C:\\Tools\\scoop.exe\"");
  const std::vector<std::string> arguments{"uninstall", "two words", "say \"hi\"", ""};
  const auto line = interactive_shell_command_line("C:\\Tools\\scoop.exe", arguments);
  EXPECT_EQ(line, "\"C:\\Tools\\scoop.exe\" \"uninstall\" \"two words\" \"say \\\"hi\\\"\" \"\"");
  auto read = command_line_arguments_as_read(line);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.front(), "C:\\Tools\\scoop.exe");
  read.erase(read.begin());
  EXPECT_EQ(read, arguments);
}

// Started by the superuser, a user command runs in the interactive-shell
// context: as the owner of the user's profile, with the arguments it was given,
// and with the log lines of that context; without a logged-on user nothing runs.
class UserContextLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the interactive-shell context is the superuser's here";
    seen_ = machine_.temp_folder() / "seen";
    ASSERT_TRUE(machine_->install_tool_script(kTool, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" +
                                                         seen_.string() + "'\nid -u >> '" + seen_.string() +
                                                         "'\nexit 3\n"));
  }
  [[nodiscard]] std::vector<std::string> seen() const {
    std::vector<std::string> lines;
    std::ifstream in(seen_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static constexpr std::string_view kTool = "C:\\Tools\\scoop.exe";
  api::standin::StandinTestMachine machine_;
  std::filesystem::path seen_;
};

TEST_F(UserContextLaunchTest, RunsAsTheLoggedOnUserAndLogsTheContext) {
  test_support::LogCapture log;
  const auto ran = run_user_context_uninstall_command(
      machine_->api(), {std::string(kTool), {"uninstall", "say \"hi\""}}, "windows_scoop", {});
  ASSERT_TRUE(ran.exit_code.has_value());
  EXPECT_EQ(*ran.exit_code, 3u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"[uninstall]", "[say \"hi\"]", "0"}));
  EXPECT_EQ(log.events("application_uninstall_user_command_requested"),
            std::vector<std::string>{
                "application_uninstall_user_command_requested executor_kind=windows_scoop "
                "launch_context=interactive_shell"});
  const auto finished = log.events("application_uninstall_user_command_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(std::regex_match(finished[0], std::regex("application_uninstall_user_command_finished "
                                                       "executor_kind=windows_scoop launch_context=interactive_shell "
                                                       "exit_code=3 elapsed_ms=[0-9]+")))
      << finished[0];
}

TEST_F(UserContextLaunchTest, WithoutALoggedOnUserNothingRuns) {
  ASSERT_TRUE(machine_->set_known_folder(api::KnownFolder::Profile, std::nullopt));
  test_support::LogCapture log;
  const auto ran =
      run_user_context_uninstall_command(machine_->api(), {std::string(kTool), {"uninstall"}}, "windows_scoop", {});
  ASSERT_FALSE(ran.exit_code.has_value());
  EXPECT_EQ(ran.exit_code.error(), (NativeUninstallError{NativeUninstallErrorKind::native_failure, 31}));
  EXPECT_FALSE(std::filesystem::exists(seen_));
  EXPECT_EQ(log.events("application_uninstall_shell_user_context_failed"),
            std::vector<std::string>{"application_uninstall_shell_user_context_failed stage=shell_window native_code=31"});
  EXPECT_EQ(log.events("application_uninstall_user_command_failed"),
            std::vector<std::string>{
                "application_uninstall_user_command_failed executor_kind=windows_scoop "
                "launch_context=interactive_shell platform_error=native_failure native_code=31"});
}

// With another account's token only an absolute path to an existing file is
// started: a missing program or a folder is unsupported, with no stage line.
TEST_F(UserContextLaunchTest, OnlyAnExistingProgramFileIsStartedWithTheShellsAccount) {
  ASSERT_TRUE(machine_->install_tool_script("C:\\Tools\\folder.exe\\inner.exe", "#!/bin/sh\nexit 0\n"));
  for (const std::string_view program : {"C:\\Tools\\missing.exe", "C:\\Tools\\folder.exe"}) {
    SCOPED_TRACE(program);
    test_support::LogCapture log;
    const auto ran =
        run_user_context_uninstall_command(machine_->api(), {std::string(program), {"uninstall"}}, "windows_scoop", {});
    ASSERT_FALSE(ran.exit_code.has_value());
    EXPECT_EQ(ran.exit_code.error(), (NativeUninstallError{NativeUninstallErrorKind::unsupported, std::nullopt}));
    EXPECT_TRUE(log.events("application_uninstall_shell_user_context_failed").empty());
    EXPECT_EQ(log.events("application_uninstall_user_command_failed"),
              std::vector<std::string>{
                  "application_uninstall_user_command_failed executor_kind=windows_scoop "
                  "launch_context=interactive_shell platform_error=unsupported native_code=none"});
  }
  EXPECT_FALSE(std::filesystem::exists(seen_));
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
