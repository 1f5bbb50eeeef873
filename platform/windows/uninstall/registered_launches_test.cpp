#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_files.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/uninstall/native_dispatch.h"
#include "platform/windows/uninstall/native_uninstall_text.h"
#include "platform/windows/uninstall/registered_command.h"
#include "platform/windows/uninstall/trusted_programs.h"

namespace quillmere::platform::windows::uninstall {
namespace {

constexpr std::string_view kLaunchUninstallKeys = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::string_view kLaunchWinget =
    "C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.22.0.0_x64__8wekyb3d8bbwe\\winget.exe";
constexpr std::string_view kLaunchProfile = "C:\\Users\\standin\\";

// How a stand-in uninstaller goes: its exit code (a wide Windows code as its
// low byte), whether it removes its registration first, or a crash.
struct Behaviour {
  int code;
  bool removes;
  bool crash;
  std::string expected;
};

const std::vector<Behaviour> kBehaviours{
    {0, true, false, "ok"},
    {0, false, false, "removal_unconfirmed"},
    {194, true, false, "restart"},
    {67, true, false, "native_failure_after_removal 1603"},
    {5, false, false, "native_failure 5"},
    {0, false, true, "native_failure 139"},
};

enum class LaunchKind { rundll32, powershell_script, winget };

// Registrations in the 64-bit view whose uninstall commands name rundll32, a
// PowerShell script of the user's profile, or winget; the stand-ins of those
// programs (registered_launchers_machine.json) run what the command names.
class RegisteredLaunchTest : public ::testing::Test {
 protected:
  RegisteredLaunchTest() {
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    std::ifstream world(api::standin::standin_fixture_world("registered_launchers_machine.json"));
    EXPECT_TRUE(api::standin::import_world(*machine_, nlohmann::ordered_json::parse(world)));
    auto* files = dynamic_cast<api::standin::StandinFiles*>(machine_->api().reparse);
    EXPECT_NE(files, nullptr);
    if (files != nullptr) {
      EXPECT_TRUE(files->set_reparse_data(
          std::string(kLaunchProfile) + "AppData\\Local\\Microsoft\\WindowsApps\\winget.exe",
          api::standin::app_exec_link_reparse_data(kAppInstallerFamily, kWingetApplicationId, kLaunchWinget)));
    }
  }

  // The script line that removes the registration, as a real uninstaller does.
  static std::string removal(std::string_view key, bool machine) {
    return "\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete '" + std::string(machine ? "HKLM\\" : "HKCU\\") +
           std::string(kLaunchUninstallKeys) + std::string(key) + "' /reg:64 /f\n";
  }
  static std::string body(std::string_view key, bool machine, const Behaviour& b) {
    return (b.removes ? removal(key, machine) : std::string()) +
           (b.crash ? std::string("kill -SEGV $$\n") : "exit " + std::to_string(b.code) + "\n");
  }

  // Writes the registration with this command and answers the target the inventory records.
  NativeUninstallCommand registration(std::string_view key, bool machine, const std::string& command) {
    api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
    auto opened = machine_->system_registry().create_key(
        machine ? api::RegistryRoot::LocalMachine : api::RegistryRoot::CurrentUser,
        std::string(kLaunchUninstallKeys) + std::string(key), options);
    EXPECT_TRUE(opened.has_value());
    if (opened) {
      EXPECT_EQ(
          (*opened)->set_value("UninstallString", api::RegistryValueType::String, api::encode_registry_utf16(command)),
          0);
    }
    const auto digest = digest_registered_uninstaller(command, key, machine);
    EXPECT_TRUE(digest.has_value()) << command << " " << (digest ? "" : digest.error().reason);
    return platform::inventory::RegisteredUninstall{
        std::string(key),
        digest ? digest->digest : "",
        0,
        machine,
        true,
        digest ? digest->kind : platform::inventory::RegisteredCommandKind::executable};
  }

  NativeUninstallCommand registered(LaunchKind kind, std::string_view key, bool machine, const Behaviour& b,
                                    std::string_view library = "un.dll") {
    switch (kind) {
      case LaunchKind::rundll32: {
        const std::string dll =
            std::string(kLaunchProfile) + "AppData\\Local\\" + std::string(key) + "\\" + std::string(library);
        EXPECT_TRUE(
            machine_->write_file(dll, "[ \"$1 $2\" = \"UninstallPackage /S\" ] || exit 87\n" + body(key, machine, b)));
        return registration(key, machine, "C:\\Windows\\System32\\rundll32.exe \"" + dll + "\",UninstallPackage /S");
      }
      case LaunchKind::powershell_script: {
        const std::string script = std::string(kLaunchProfile) + "scripts\\" + std::string(key) + ".ps1";
        EXPECT_TRUE(machine_->write_file(script, "[ \"$1\" = -Mode=all ] || exit 87\n" + body(key, machine, b)));
        // The registration's own options are not what runs.
        return registration(
            key, machine,
            "powershell.exe -NonInteractive -NoLogo -ExecutionPolicy Bypass -File " + script + " -Mode=all");
      }
      case LaunchKind::winget: {
        const std::string how = std::to_string(b.code) + (b.crash ? " crash" : b.removes ? "" : " keep") + "\n";
        EXPECT_TRUE(machine_->write_file("C:\\ProgramData\\StandinWinget\\" + std::string(key), how));
        return registration(key, machine, "winget uninstall --product-code " + std::string(key));
      }
    }
    return {};
  }

  api::standin::StandinTestMachine machine_;
};

TEST_F(RegisteredLaunchTest, EachKindsExitCodeAndTheRegistrationAfterwardsDecide) {
  struct Kind {
    LaunchKind kind;
    bool machine;
    std::string name;
  };
  const std::vector<Kind> kinds{{LaunchKind::rundll32, false, "Rundll"},
                                {LaunchKind::powershell_script, false, "Script"},
                                {LaunchKind::winget, false, "{6F1E8D2A-0000-4000-8000-00000000000"},
                                {LaunchKind::winget, true, "{6F1E8D2A-0000-4000-8000-10000000000"}};
  for (const auto& k : kinds) {
    for (std::size_t i = 0; i < kBehaviours.size(); ++i) {
      const auto& b = kBehaviours[i];
      const std::string key =
          k.kind == LaunchKind::winget ? k.name + std::to_string(i) + "}" : k.name + std::to_string(i);
      const auto target = registered(k.kind, key, k.machine, b);
      ASSERT_EQ(query_native_uninstall_registration_state(target), NativeRegistrationState::installed) << key;
      EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(target)), b.expected) << key;
    }
  }
}

// The vendor policy of NVIDIA's package library reads exit code 1 as done
// with a restart to come; every other library's 1 is a failure.
TEST_F(RegisteredLaunchTest, ANvidiaPackageLibraryHasItsOwnExitCodePolicy) {
  const Behaviour one{1, true, false, ""};
  EXPECT_EQ(native_uninstall_run_text(
                run_native_uninstall(registered(LaunchKind::rundll32, "Display", false, one, "nvi2.dll"))),
            "restart");
  EXPECT_EQ(
      native_uninstall_run_text(run_native_uninstall(registered(LaunchKind::rundll32, "Other", false, one, "un.dll"))),
      "native_failure_after_removal 1");
}

// No launch happens with a program found anywhere but where it is trusted.
TEST_F(RegisteredLaunchTest, WithoutTheTrustedProgramNothingRuns) {
  const Behaviour removes{0, true, false, ""};
  const auto winget = registered(LaunchKind::winget, "{6F1E8D2A-0000-4000-8000-200000000000}", false, removes);
  auto* files = dynamic_cast<api::standin::StandinFiles*>(machine_->api().reparse);
  ASSERT_NE(files, nullptr);
  // An alias of another package.
  ASSERT_TRUE(files->set_reparse_data(
      std::string(kLaunchProfile) + "AppData\\Local\\Microsoft\\WindowsApps\\winget.exe",
      api::standin::app_exec_link_reparse_data("Contoso.Winget_8wekyb3d8bbwe", kWingetApplicationId, kLaunchWinget)));
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(winget)), "registration_changed");
  EXPECT_EQ(query_native_uninstall_registration_state(winget).error().kind,
            NativeUninstallErrorKind::registration_changed);

  const auto script = registered(LaunchKind::powershell_script, "NoShell", false, removes);
  std::filesystem::remove(*machine_->to_host("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(script)), "unsupported");
  EXPECT_EQ(query_native_uninstall_registration_state(script), NativeRegistrationState::installed);
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
