#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_files.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/uninstall/elevated_uninstall.h"
#include "platform/windows/uninstall/native_dispatch.h"
#include "platform/windows/uninstall/native_uninstall_text.h"
#include "platform/windows/uninstall/registered_command.h"
#include "platform/windows/uninstall/testdata/in_process_broker.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "test_support/superuser_folder.h"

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

// The script line that removes the registration, as a real uninstaller does.
std::string removal_line(std::string_view key, bool machine) {
  return "\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete '" + std::string(machine ? "HKLM\\" : "HKCU\\") +
         std::string(kLaunchUninstallKeys) + std::string(key) + "' /reg:64 /f\n";
}

// Writes a registration in the 64-bit view with this command and answers the target the inventory records.
NativeUninstallCommand write_registration(api::standin::StandinMachine& windows, std::string_view key, bool machine,
                                          const std::string& command) {
  api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
  auto opened =
      windows.system_registry().create_key(machine ? api::RegistryRoot::LocalMachine : api::RegistryRoot::CurrentUser,
                                           std::string(kLaunchUninstallKeys) + std::string(key), options);
  EXPECT_TRUE(opened.has_value());
  if (opened) {
    EXPECT_EQ(
        (*opened)->set_value("UninstallString", api::RegistryValueType::String, api::encode_registry_utf16(command)),
        0);
  }
  const auto digest = digest_registered_uninstaller(windows.api(), command, key, machine);
  EXPECT_TRUE(digest.has_value()) << command << " " << (digest ? "" : digest.error().reason);
  return platform::inventory::RegisteredUninstall{
      std::string(key),
      digest ? digest->digest : "",
      0,
      machine,
      true,
      digest ? digest->kind : platform::inventory::RegisteredCommandKind::executable};
}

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

  static std::string body(std::string_view key, bool machine, const Behaviour& b) {
    return (b.removes ? removal_line(key, machine) : std::string()) +
           (b.crash ? std::string("kill -SEGV $$\n") : "exit " + std::to_string(b.code) + "\n");
  }

  NativeUninstallCommand registration(std::string_view key, bool machine, const std::string& command) {
    return write_registration(*machine_, key, machine, command);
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

// Each kind of launch with each way its uninstaller ends, a case apart: every case starts the
// stand-in programs, so the run spreads them over its processes.
struct RegisteredKind {
  LaunchKind kind;
  bool machine;
  std::string name;
};

const std::vector<RegisteredKind> kRegisteredKinds{{LaunchKind::rundll32, false, "Rundll"},
                                                   {LaunchKind::powershell_script, false, "Script"},
                                                   {LaunchKind::winget, false, "{6F1E8D2A-0000-4000-8000-00000000000"},
                                                   {LaunchKind::winget, true, "{6F1E8D2A-0000-4000-8000-10000000000"}};

class RegisteredLaunchEndTest : public RegisteredLaunchTest,
                                public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {};

TEST_P(RegisteredLaunchEndTest, EachKindsExitCodeAndTheRegistrationAfterwardsDecide) {
  const auto& [kind, behaviour] = GetParam();
  const RegisteredKind& k = kRegisteredKinds[kind];
  const Behaviour& b = kBehaviours[behaviour];
  const std::string key =
      k.kind == LaunchKind::winget ? k.name + std::to_string(behaviour) + "}" : k.name + std::to_string(behaviour);
  const auto target = registered(k.kind, key, k.machine, b);
  ASSERT_EQ(query_native_uninstall_registration_state(machine_->api(), target), NativeRegistrationState::installed)
      << key;
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), target)), b.expected) << key;
}

// A case's name: its kind of launch, then the number of its way of ending.
std::string registered_launch_case(const ::testing::TestParamInfo<std::tuple<std::size_t, std::size_t>>& info) {
  const RegisteredKind& k = kRegisteredKinds[std::get<0>(info.param)];
  const std::string name = k.kind == LaunchKind::rundll32            ? "Rundll32"
                           : k.kind == LaunchKind::powershell_script ? "Script"
                           : k.machine                               ? "WingetMachine"
                                                                     : "WingetUser";
  return name + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(KindsAndEnds, RegisteredLaunchEndTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, kRegisteredKinds.size()),
                                            ::testing::Range<std::size_t>(0, kBehaviours.size())),
                         registered_launch_case);

// The vendor policy of NVIDIA's package library reads exit code 1 as done
// with a restart to come; every other library's 1 is a failure.
TEST_F(RegisteredLaunchTest, ANvidiaPackageLibraryHasItsOwnExitCodePolicy) {
  const Behaviour one{1, true, false, ""};
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(
                machine_->api(), registered(LaunchKind::rundll32, "Display", false, one, "nvi2.dll"))),
            "restart");
  EXPECT_EQ(native_uninstall_run_text(
                run_native_uninstall(machine_->api(), registered(LaunchKind::rundll32, "Other", false, one, "un.dll"))),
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
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), winget)), "registration_changed");
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), winget).error().kind,
            NativeUninstallErrorKind::registration_changed);

  const auto script = registered(LaunchKind::powershell_script, "NoShell", false, removes);
  std::filesystem::remove(*machine_->to_host("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), script)), "unsupported");
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), script), NativeRegistrationState::installed);
}

// ---- Machine-wide rundll32 through the broker -----------------------------------

// A machine registration's rundll32 call always goes through the broker, which
// reads the registration again, validates its argument line itself and starts
// rundll32 with that line. The broker's own executor carries out the requests
// here, in this process, the way a broker session does; the machine lives in a
// folder only the superuser may change, or the broker would refuse rundll32.
class ElevatedRundll32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    auto opened = api::standin::open_machine_with_world(
        folder_.path() / "machine", api::standin::standin_fixture_world("registered_launchers_machine.json"),
        api::standin::standin_test_clock());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    machine_ = std::move(*opened);
    ::setenv(std::string(api::standin::kMachineFolderVariable).c_str(), machine_->folder().c_str(), 1);
    // What the broker starts runs with the machine's elevated rights.
    ::setenv(std::string(api::standin::kElevatedVariable).c_str(), "1", 1);
    elevated_ = in_process_uninstall_broker(
        machine_->api(), [this](const elevation::UninstallRequest& request) { requests_.push_back(request); });
  }
  void TearDown() override {
    machine_.reset();
    ::unsetenv(std::string(api::standin::kMachineFolderVariable).c_str());
    ::unsetenv(std::string(api::standin::kElevatedVariable).c_str());
  }

  // A library below Program Files that records its run, checks what rundll32
  // handed it, and removes the registration as the real one would.
  std::string library(std::string_view key) {
    const std::string dll = "C:\\Program Files\\" + std::string(key) + "\\un.dll";
    EXPECT_TRUE(machine_->write_file(dll, "echo \"$1 $2\" >> '" + ran_.string() + "'\n" +
                                              "[ \"$1 $2\" = \"UninstallPackage /S\" ] || exit 87\n" +
                                              removal_line(key, true) + "exit 0\n"));
    return dll;
  }
  NativeUninstallCommand registered(std::string_view key, const std::string& arguments) {
    return write_registration(*machine_, key, true, "C:\\Windows\\System32\\rundll32.exe " + arguments);
  }
  [[nodiscard]] std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(ran_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::SuperuserFolder folder_;
  std::unique_ptr<api::standin::StandinMachine> machine_;
  ElevatedUninstallOptions elevated_;
  std::vector<elevation::UninstallRequest> requests_;
  std::filesystem::path ran_ = folder_.path() / "library-runs";
};

TEST_F(ElevatedRundll32Test, AMachineRundll32UninstallRunsThroughTheBroker) {
  const auto target = registered("Vendor", "\"" + library("Vendor") + "\",UninstallPackage /S");
  ASSERT_EQ(query_native_uninstall_registration_state(machine_->api(), target), NativeRegistrationState::installed);
  EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), target, {}, elevated_)), "ok");
  EXPECT_EQ(runs(), std::vector<std::string>{"UninstallPackage /S"});
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), target), NativeRegistrationState::absent);
  ASSERT_EQ(requests_.size(), 1u);
  const auto* request = std::get_if<elevation::RegisteredUninstall>(&requests_.front());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->key_name, "Vendor");
  EXPECT_FALSE(request->registry32);
  EXPECT_EQ(request->digest, std::get<platform::inventory::RegisteredUninstall>(target).uninstaller_digest);
}

// The request names the registration by its digest; what the broker runs is
// what it reads and validates there now. A registration whose argument line
// was rewritten since, into one the validation refuses, never starts rundll32.
TEST_F(ElevatedRundll32Test, TheBrokerRefusesAnArgumentLineItsValidationRefuses) {
  const std::string dll = library("Vendor");
  const auto planned = registered("Vendor", "\"" + dll + "\",UninstallPackage /S");
  const auto request = new_registered_uninstall_request(
      "Vendor", true, std::get<platform::inventory::RegisteredUninstall>(planned).uninstaller_digest);
  const struct {
    std::string name;
    std::string arguments;
  } refused[] = {
      {"no entry point", "\"" + dll + "\""},
      {"entry point with a separator", "\"" + dll + "\",Uninstall;Package /S"},
      {"relative library", "un.dll,UninstallPackage /S"},
      {"library not a dll", "\"" + dll.substr(0, dll.size() - 4) + ".exe\",UninstallPackage /S"},
      {"unexpanded variable", "\"%NOSUCHVARIABLE%\\un.dll\",UninstallPackage /S"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Written as the planned key, without a digest of its own: the classification refuses it.
    api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
    auto key = machine_->system_registry().open_key(api::RegistryRoot::LocalMachine,
                                                    std::string(kLaunchUninstallKeys) + "Vendor", options);
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ((*key)->set_value("UninstallString", api::RegistryValueType::String,
                                api::encode_registry_utf16("C:\\Windows\\System32\\rundll32.exe " + c.arguments)),
              0);
    const auto outcome = run_elevated_uninstall_request(machine_->api(), request);
    const auto* rejected = std::get_if<elevation::RejectedLaunch>(&outcome);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->reason, elevation::LaunchRejectionReason::item_changed);
    EXPECT_EQ(rejected->code, 13u);
    // Through the whole uninstall, the refusal comes before the broker is asked.
    EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), planned, {}, elevated_)),
              "registration_changed");
  }
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(runs().empty());
}

// The library runs inside the elevated rundll32: one that anyone but the
// superuser could have changed, or whose folder they could, is never loaded.
TEST_F(ElevatedRundll32Test, TheBrokerNeverLoadsALibraryOthersCouldHaveChanged) {
  const std::string dll = library("Vendor");
  const auto target = registered("Vendor", "\"" + dll + "\",UninstallPackage /S");
  const auto host_library = *machine_->to_host(dll);
  for (const auto& path : {host_library, host_library.parent_path()}) {
    SCOPED_TRACE(path.string());
    std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(native_uninstall_run_text(run_native_uninstall(machine_->api(), target, {}, elevated_)),
              "native_failure 5");
    std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), target), NativeRegistrationState::installed);
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
