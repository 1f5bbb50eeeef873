#include "platform/windows/uninstall/packaged_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/uninstall/native_uninstall_text.h"

namespace quillmere::platform::windows::uninstall {
namespace {

constexpr std::string_view kNotes = "Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe";
constexpr std::string_view kPackages = "C:\\ProgramData\\Microsoft\\Windows\\AppRepository\\Packages\\";
constexpr std::string_view kPowershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

platform::inventory::PackagedUninstall packaged(std::string_view full_name) {
  return {"Contoso.Notes_8wekyb3d8bbwe", std::string(full_name), 0};
}

// The stand-in machine of the packaged-applications world: Contoso Notes is
// registered for the user, with its folder under WindowsApps.
class PackagedRemovalTest : public ::testing::Test {
 protected:
  PackagedRemovalTest() {
    std::ifstream world(api::standin::standin_fixture_world("packaged_apps_machine.json"));
    EXPECT_TRUE(api::standin::import_world(*machine_, nlohmann::ordered_json::parse(world)));
  }
  void behave(std::string_view behaviour) {
    ASSERT_TRUE(machine_->write_file(std::string(kPackages) + std::string(kNotes) + "\\standin-uninstall", behaviour));
  }
  bool registered() {
    return std::filesystem::exists(*machine_->to_host(std::string(kPackages) + std::string(kNotes)));
  }
  bool folder_present() {
    return std::filesystem::exists(
        *machine_->to_host("C:\\Program Files\\WindowsApps\\" + std::string(kNotes) + "\\Notes.exe"));
  }

  api::standin::StandinTestMachine machine_;
};

// Probe, removal and second probe: only a package gone afterwards is removed.
TEST_F(PackagedRemovalTest, TheScriptsExitCodesAndThePackageAfterwardsDecide) {
  struct Case {
    std::string behaviour;
    std::string expected;
    bool gone;
  };
  const std::vector<Case> cases{
      {"0", "ok", true},
      // The removal reported success, yet the package is still there.
      {"0 keep", "registration_changed", false},
      {"1 keep", "native_failure 1", false},
      {"3 keep", "native_failure 3", false},
      {"0 crash", "native_failure 139", false},
  };
  const std::string registration = std::string(kPackages) + std::string(kNotes);
  const std::string item = read_file(*machine_->to_host(registration + "\\item.json"));
  for (const auto& c : cases) {
    ASSERT_TRUE(machine_->write_file(registration + "\\item.json", item));
    ASSERT_TRUE(machine_->write_file("C:\\Program Files\\WindowsApps\\" + std::string(kNotes) + "\\Notes.exe", "MZ"));
    behave(c.behaviour);
    EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(kNotes))),
              "installed")
        << c.behaviour;
    EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(kNotes))), c.expected)
        << c.behaviour;
    EXPECT_EQ(!registered(), c.gone) << c.behaviour;
    EXPECT_EQ(!folder_present(), c.gone) << c.behaviour;
    EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(kNotes))),
              c.gone ? "absent" : "installed")
        << c.behaviour;
  }
}

// The probe compares names exactly: another letter case is another package,
// which is not installed. A packaging system that cannot be asked fails
// every script with its code.
TEST_F(PackagedRemovalTest, AnotherLetterCaseIsNotFoundAndAFailingProbeIsANativeFailure) {
  const std::string other_case = "contoso.notes_1.2.0.0_x64__8wekyb3d8bbwe";
  EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(other_case))),
            "absent");
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(other_case))),
            "registration_changed");
  EXPECT_TRUE(registered());

  ASSERT_TRUE(machine_->write_file(std::string(kPackages) + "standin-failure", "5\n"));
  EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(kNotes))),
            "native_failure 5");
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(kNotes))), "native_failure 5");
  EXPECT_TRUE(registered());
  EXPECT_TRUE(folder_present());
}

// What PowerShell is handed: the fixed options, the script text exactly, and
// the package's name only in its environment variable, whatever it holds.
// Nothing reaches a script without Windows PowerShell.
TEST_F(PackagedRemovalTest, PowershellGetsTheScriptsVerbatimAndTheNameOnlyInItsVariable) {
  const auto calls = machine_->folder() / "calls";
  std::filesystem::create_directories(calls);
  // Records each start, then answers as a package that the removal takes away.
  ASSERT_TRUE(machine_->install_tool_script(
      kPowershell, "#!/bin/sh\ncalls=\"" + calls.string() +
                       "\"\nn=$(ls \"$calls\" | wc -l)\nprintf '%s' \"$4\" > \"$calls/$n.script\"\n"
                       "printf '%s|%s|%s|%s|%s' \"$#\" \"$1\" \"$2\" \"$3\" \"$QUILLMERE_APPX_PACKAGE_FULL_NAME\" > "
                       "\"$calls/$n.z\"\n[ \"$n\" -ge 4 ] && exit 3\nexit 0\n"));
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(kNotes))), "ok");

  const std::string head =
      "\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "$target = $env:QUILLMERE_APPX_PACKAGE_FULL_NAME\n"
      "$package = Get-AppxPackage -ErrorAction Stop |\n"
      "  Where-Object { $_.PackageFullName -ceq $target } |\n"
      "  Select-Object -First 1\n"
      "if ($null -eq $package) { exit 3 }\n";
  const std::string probe = head + "exit 0\n";
  const std::string removal = head + "Remove-AppxPackage -Package $package.PackageFullName -ErrorAction Stop\n";
  ASSERT_EQ(probe.size(), 257u);
  ASSERT_EQ(removal.size(), 321u);
  const std::vector<std::string> expected_scripts{probe, removal, probe};
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(calls), {}), 6);
  for (std::size_t i = 0; i < expected_scripts.size(); ++i) {
    const std::string index = std::to_string(2 * i);
    EXPECT_EQ(read_file(calls / (index + ".script")), expected_scripts[i]) << i;
    EXPECT_EQ(read_file(calls / (index + ".z")), "4|-NoProfile|-NonInteractive|-Command|" + std::string(kNotes)) << i;
  }

  // Spaces, quotes and semicolons travel unchanged in the variable and change nothing of the
  // script: the probe, run verbatim, finds no such package and nothing is removed.
  auto started = [&calls] { return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(calls), {})); };
  for (const std::string name :
       {"Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe; Remove-Item C:\\", "Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe' | iex",
        "..\\..\\Windows_1.0.0.0_x64__8wekyb3d8bbwe", "Contoso \"Notes\""}) {
    const std::string index = std::to_string(started());
    EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(name))), "registration_changed")
        << name;
    EXPECT_EQ(read_file(calls / (index + ".script")), probe) << name;
    EXPECT_EQ(read_file(calls / (index + ".z")), "4|-NoProfile|-NonInteractive|-Command|" + name) << name;
    EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(name))),
              "absent")
        << name;
  }
  EXPECT_TRUE(registered());
  // What cannot travel whole in a variable never reaches a script.
  const auto before = started();
  for (const std::string& name : {std::string(), std::string("Contoso\nNotes"), std::string("Contoso\0Notes", 14)}) {
    EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(name))), "registration_changed")
        << name;
    EXPECT_EQ(registration_query_text(query_native_uninstall_registration_state(machine_->api(), packaged(name))),
              "registration_changed")
        << name;
  }
  EXPECT_EQ(started(), before);

  std::filesystem::remove(*machine_->to_host(kPowershell));
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), packaged(kNotes))), "unsupported");
  EXPECT_EQ(started(), before);
}

TEST(PackageFullNameTest, OnlyWhatCannotTravelWholeIsRefused) {
  struct Case {
    std::string text;
    bool passes;
  };
  const std::vector<Case> cases{
      {"Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe", true},
      {"Microsoft.WindowsStore_22301.1401.6.0_neutral_~_8wekyb3d8bbwe", true},
      // Reach the comparison unchanged: they find no package there, and change no script.
      {"Contoso Notes_1.2.0.0_x64__8wekyb3d8bbwe", true},
      {"Contoso.Notes_1.2.0_x64__8wekyb3d8bbwe", true},
      {"a\"b'c;d$(e)`f_1.0.0.0_x64__8wekyb3d8bbwe", true},
      {"Contôso.Notes_1.0.0.0_x64__8wekyb3d8bbwe", true},
      {"", false},
      {std::string("Contoso\0Notes", 14), false},
      {"Contoso\nNotes", false},
      {"Contoso\x1bNotes", false},
      {"Contoso\x7fNotes", false},
      {"Contoso\xffNotes", false},
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_passable_package_full_name(c.text), c.passes) << c.text;
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
