#include "platform/windows/startup/startup_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/windows/startup/startup_test_world.h"

namespace quillmere::platform::windows::startup {
namespace {

TEST(StartupCommandLine, SplitsAsTheSystemSplitterDoes) {
  struct Case {
    std::string_view text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {R"("C:\Program Files\App\app.exe" --flag)", {R"(C:\Program Files\App\app.exe)", "--flag"}},
      {R"(C:\Program Files\App\app.exe)", {R"(C:\Program)", R"(Files\App\app.exe)"}},
      // The program name takes backslashes literally and ends at its closing quote.
      {R"("C:\dir\"rest arg)", {R"(C:\dir\)", "rest", "arg"}},
      {R"(app "two words" three)", {"app", "two words", "three"}},
      {R"(app a\\\"b c\\d "e\\")", {"app", R"(a\"b)", R"(c\\d)", R"(e\)"}},
      {R"(app "say ""hi""" x)", {"app", R"(say "hi")", "x"}},
      {"app\t  tabbed\targs ", {"app", "tabbed", "args"}},
      {R"(app "")", {"app", ""}},
  };
  for (const auto& test : cases) EXPECT_EQ(split_windows_command_line(test.text), test.tokens) << test.text;
}

TEST(StartupCommandLine, ExpandsPercentReferencesInOnePass) {
  const std::map<std::string, std::string, std::less<>> variables = {{"A", "alpha"}, {"B", "beta"}, {"LOOP", "%A%"}};
  const EnvironmentLookup environment = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  struct Case {
    std::string_view text;
    std::string_view expanded;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"%A%", "alpha"},
      {"%%", "%%"},
      {"100%", "100%"},
      {"%A%%B%", "alphabeta"},
      {"%NOPE%%B%", "%NOPE%beta"},
      // The closing sign of an unknown name never opens the next reference.
      {"%NOPE%B%", "%NOPE%B%"},
      {"%LOOP%", "%A%"},
      {"x%A", "x%A"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(expand_percent_environment_variables(test.text, environment), test.expanded) << test.text;
  }
}

TEST(StartupCommandLine, ClassifiesTargetsByExtension) {
  struct Case {
    std::optional<std::string> path;
    StartupTargetKind kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, StartupTargetKind::unknown},         {R"(C:\A\app.EXE)", StartupTargetKind::executable},
      {R"(C:\A\app.Com)", StartupTargetKind::executable}, {R"(C:\A\run.PS1)", StartupTargetKind::script},
      {R"(C:\A\run.vbs)", StartupTargetKind::script},     {R"(C:\A\notes.txt)", StartupTargetKind::other},
      {R"(C:\A\name.)", StartupTargetKind::other},        {R"(C:\A\name)", StartupTargetKind::unknown},
      {R"(C:\A\.profile)", StartupTargetKind::unknown},   {R"(C:\A.d\name)", StartupTargetKind::unknown},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(classify_startup_target_kind(test.path), test.kind) << test.path.value_or("(none)");
  }
}

TEST(StartupTargetFiles, TimesPresenceVersionsAndTrustOnTheStandinMachine) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto updater = world.host(R"(C:\Program Files\Vendor\updater.exe)");
  std::filesystem::last_write_time(
      updater, std::filesystem::file_time_type::clock::from_sys(
                   std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1500))));
  EXPECT_EQ(path_modified_unix_millis(windows, R"(C:\Program Files\Vendor\updater.exe)"), 1500u);
  EXPECT_EQ(path_modified_unix_millis(windows, R"(C:\Program Files\Vendor\gone.exe)"), std::nullopt);

  EXPECT_EQ(probe_target_presence(windows, R"(C:\Program Files\Vendor\updater.exe)"), TargetPresence::present);
  EXPECT_EQ(probe_target_presence(windows, R"(C:\Program Files\Vendor\gone.exe)"), TargetPresence::missing);
  EXPECT_EQ(probe_target_presence(windows, R"(Q:\Vendor\gone.exe)"), TargetPresence::undetermined);
  EXPECT_EQ(probe_target_presence(windows, R"(\\server\share\gone.exe)"), TargetPresence::undetermined);
  EXPECT_EQ(probe_target_presence(windows, R"(\Vendor\gone.exe)"), TargetPresence::undetermined);
  EXPECT_EQ(probe_target_presence(windows, "gone.exe"), TargetPresence::undetermined);

  const auto metadata = read_executable_version_metadata(windows, R"(C:\Program Files\Vendor\updater.exe)");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->company_name, "Vendor Ltd.");
  EXPECT_EQ(metadata->product_version, "5.1.0");
  // A company name of spaces is absent.
  EXPECT_EQ(read_executable_version_metadata(windows, R"(C:\Program Files\Vendor\tray.exe)")->company_name,
            std::nullopt);
  EXPECT_EQ(read_executable_version_metadata(windows, R"(C:\Program Files\Vendor)"), std::nullopt);

  EXPECT_EQ(verify_executable_trust(windows, R"(C:\Program Files\Vendor\updater.exe)", false),
            StartupTrustState::verified);
  EXPECT_EQ(verify_executable_trust(windows, R"(C:\Program Files\Vendor\updater.exe)", true),
            StartupTrustState::system);
  EXPECT_EQ(verify_executable_trust(windows, R"(C:\Program Files\Vendor\tray.exe)", false), StartupTrustState::invalid);
  EXPECT_EQ(verify_executable_trust(windows, R"(C:\Windows\System32\rundll32.exe)", false),
            StartupTrustState::unsigned_);
  EXPECT_EQ(verify_executable_trust(windows, R"(C:\Program Files\Vendor)", false), StartupTrustState::unknown);
  EXPECT_EQ(verify_executable_trust(windows, std::nullopt, true), StartupTrustState::unknown);
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
