#include "platform/windows/uninstall/uninstall_command_line.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::uninstall {
namespace {

using E = UninstallCommandParseError;

struct ParseCase {
  std::string command;
  std::optional<ParsedUninstallCommand> parsed;
  std::optional<E> error;
};

TEST(UninstallCommandLineTest, GrammarTable) {
  const std::string long_exe = "C:\\" + std::string(32768 - 7, 'a') + ".exe";
  const ParseCase cases[] = {
      {"", {}, E::empty_command},
      {" \t  ", {}, E::empty_command},
      {"  C:\\a.exe  ", ParsedUninstallCommand{"C:\\a.exe", ""}, {}},
      {"  " + long_exe + " ", ParsedUninstallCommand{long_exe, ""}, {}},
      {long_exe + "x", {}, E::command_too_long},
      {"C:\\a.exe /S\r\n", ParsedUninstallCommand{"C:\\a.exe", "/S"}, {}},
      {"C:\\a.exe /S\r\nmore", {}, E::control_character},
      {std::string("C:\\a.exe \0/S", 12), {}, E::control_character},
      {"C:\\a.exe\t/S", ParsedUninstallCommand{"C:\\a.exe", "/S"}, {}},
      {"\"C:\\Program Files\\App\\u.exe\" /S", ParsedUninstallCommand{"C:\\Program Files\\App\\u.exe", "/S"}, {}},
      {"\" C:\\spaced.exe \"", ParsedUninstallCommand{" C:\\spaced.exe ", ""}, {}},
      {"\"C:\\Program Files\\App\\u.exe\"/S", {}, E::invalid_argument_boundary},
      {"\"\" /S", {}, E::empty_executable},
      {"\"C:\\App\\u.exe /S", {}, E::unclosed_quote},
      {"C:\\APP\\UNINSTALL.EXE /S", ParsedUninstallCommand{"C:\\APP\\UNINSTALL.EXE", "/S"}, {}},
      {"C:\\a.bat.exe /x", ParsedUninstallCommand{"C:\\a.bat.exe", "/x"}, {}},
      {"C:\\my.exe files\\setup.exe /S", ParsedUninstallCommand{"C:\\my.exe", "files\\setup.exe /S"}, {}},
      {"C:\\Program Files\\App\\uninst.exe /S", ParsedUninstallCommand{"C:\\Program Files\\App\\uninst.exe", "/S"}, {}},
      {"C:\\tools.exe\\uninst.exe", ParsedUninstallCommand{"C:\\tools.exe\\uninst.exe", ""}, {}},
      {"C:\\run.cmd arg", ParsedUninstallCommand{"C:\\run.cmd", "arg"}, {}},
      {"C:\\app\\u.exe/S", {}, E::missing_executable_suffix},
      {"C:\\app\\setup /S", {}, E::missing_executable_suffix},
      {"C:\\ap\"p\\u.exe /S", {}, E::unexpected_quote},
      {"C:\\u.exe /S \"quoted arg\"", ParsedUninstallCommand{"C:\\u.exe", "/S \"quoted arg\""}, {}},
      // A no-break space and an ideographic space end the executable and are trimmed.
      {"C:\\u.exe\xC2\xA0/S\xE3\x80\x80", ParsedUninstallCommand{"C:\\u.exe", "/S"}, {}},
  };
  for (const auto& c : cases) {
    const auto result = parse_uninstall_command_line(c.command);
    if (c.parsed) {
      ASSERT_TRUE(result) << c.command.substr(0, 60) << " -> " << uninstall_command_parse_error_name(result.error());
      EXPECT_EQ(*result, *c.parsed) << c.command.substr(0, 60);
    } else {
      ASSERT_FALSE(result) << c.command.substr(0, 60);
      EXPECT_EQ(result.error(), *c.error) << c.command.substr(0, 60);
    }
  }
}

TEST(UninstallCommandLineTest, ErrorCodesAreTheirTexts) {
  EXPECT_EQ(uninstall_command_parse_error_name(E::empty_command), "empty_command");
  EXPECT_EQ(uninstall_command_parse_error_name(E::missing_executable_suffix), "missing_executable_suffix");
  EXPECT_EQ(uninstall_command_parse_error_name(E::unexpected_quote), "unexpected_quote");
}

TEST(UninstallCommandLineTest, SuffixEndsATokenOnlyAtWhiteSpaceOrTheEnd) {
  EXPECT_TRUE(uninstall_command_suffix_ends_token("a.exe", 1).ends_token);
  EXPECT_TRUE(uninstall_command_suffix_ends_token("a.exe b", 1).ends_token);
  EXPECT_FALSE(uninstall_command_suffix_ends_token("a.exe.b", 1).ends_token);
  EXPECT_EQ(uninstall_command_suffix_ends_token("a.exe b", 1).end, 5u);
}

TEST(UninstallCommandLineTest, ExpansionTable) {
  const path::EnvironmentVariables environment{
      {"SystemRoot", "C:\\Windows"}, {"B", "bee"}, {"EMPTY", ""}, {"BAD", "\xFF"}};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%SystemRoot%\\System32\\x.exe", "C:\\Windows\\System32\\x.exe"},
      {"%systemroot%\\x", "C:\\Windows\\x"},
      {"%Unset%\\x.exe", "%Unset%\\x.exe"},
      {"50%", "50%"},
      {"%%", "%%"},
      // The closing sign of an unknown reference never opens the next one.
      {"%A%B%", "%A%B%"},
      {"%B%%B%", "beebee"},
      {"x%EMPTY%y", "xy"},
      {"%BAD%", "%BAD%"},
      {"a%B", "a%B"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expand_command_environment(text, environment), expected) << text;
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
