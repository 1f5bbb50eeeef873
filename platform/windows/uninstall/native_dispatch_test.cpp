#include "platform/windows/uninstall/native_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/uninstall/registered_command.h"

namespace quillmere::platform::windows::uninstall {
namespace {

using K = NativeUninstallErrorKind;
constexpr std::string_view kDispatchTestUninstallKeys = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string shown_run(const NativeUninstallRun& run) {
  if (run.abandoned) return "abandoned";
  if (run.verdict) return *run.verdict ? "restart" : "ok";
  std::string text(native_uninstall_error_name(run.verdict.error().kind));
  if (run.verdict.error().native_code) text += " " + std::to_string(*run.verdict.error().native_code);
  return text;
}

// Where a registration lives: per-user in the 64-bit view, or machine-wide in the 32-bit one.
struct Registration {
  api::RegistryRoot root;
  api::RegistryView view;
  std::string_view hive;
  std::string_view reg_view;
  std::string_view folder;
  bool machine_scope;
};
constexpr Registration kPerUser{api::RegistryRoot::CurrentUser,
                                api::RegistryView::Key64,
                                "HKCU",
                                "64",
                                "C:\\Users\\alice\\AppData\\Local\\",
                                false};
constexpr Registration kMachine32{
    api::RegistryRoot::LocalMachine, api::RegistryView::Key32, "HKLM", "32", "C:\\Program Files (x86)\\", true};

std::string uninstaller_path(const Registration& where, std::string_view name) {
  return std::string(where.folder) + std::string(name) + "\\uninstall.exe";
}
// The script line that removes the registration, as a real uninstaller does.
std::string removal(const Registration& where, std::string_view name) {
  return "\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete '" + std::string(where.hive) + "\\" +
         std::string(kDispatchTestUninstallKeys) + std::string(name) + "' /reg:" + std::string(where.reg_view) +
         " /f\n";
}

void set_command(api::standin::StandinMachine& machine, const Registration& where, std::string_view name,
                 const std::string& command) {
  api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = where.view};
  auto key = machine.system_registry().create_key(where.root,
                                                  std::string(kDispatchTestUninstallKeys) + std::string(name), options);
  ASSERT_TRUE(key.has_value());
  const auto data = api::encode_registry_utf16(command);
  ASSERT_EQ((*key)->set_value("UninstallString", api::RegistryValueType::String, data), 0);
}

// Registers the application and answers the target the inventory would record.
NativeUninstallCommand register_uninstaller(api::standin::StandinMachine& machine, const Registration& where,
                                            std::string_view name, const std::string& script) {
  EXPECT_TRUE(machine.install_tool_script(uninstaller_path(where, name), "#!/bin/sh\n" + script));
  const std::string command = "\"" + uninstaller_path(where, name) + "\" /S";
  set_command(machine, where, name, command);
  const auto digest = digest_registered_uninstaller(command, name, where.machine_scope);
  EXPECT_TRUE(digest.has_value());
  return platform::inventory::RegisteredUninstall{
      std::string(name),   digest ? digest->digest : "", 1000,
      where.machine_scope, !where.machine_scope,         platform::inventory::RegisteredCommandKind::executable};
}

struct ExitCase {
  std::string name;
  std::string script;
  std::string expected;
};

void expect_runs(api::standin::StandinMachine& machine, const Registration& where, const std::vector<ExitCase>& cases) {
  for (const auto& c : cases) {
    const auto target = register_uninstaller(machine, where, c.name, c.script);
    EXPECT_EQ(query_native_uninstall_registration_state(target), NativeRegistrationState::installed) << c.name;
    EXPECT_EQ(shown_run(run_native_uninstall(target)), c.expected) << c.name;
  }
}

// Per-user registrations whose uninstallers are stand-in scripts: each exits
// with its code and removes its registration (or not) as a real one would.
class NativeDispatchTest : public ::testing::Test {
 protected:
  NativeDispatchTest() { ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1); }

  static std::string uninstaller_path(std::string_view name) { return uninstall::uninstaller_path(kPerUser, name); }
  static std::string removal(std::string_view name) { return uninstall::removal(kPerUser, name); }
  void set_command(std::string_view name, const std::string& command) {
    uninstall::set_command(*machine_, kPerUser, name, command);
  }
  NativeUninstallCommand registered(std::string_view name, const std::string& script) {
    return register_uninstaller(*machine_, kPerUser, name, script);
  }

  api::standin::StandinTestMachine machine_;
};

TEST_F(NativeDispatchTest, ExitCodesAndTheRegistrationAfterwardsDecide) {
  expect_runs(*machine_, kPerUser,
              {
                  {"Removed", removal("Removed") + "exit 0\n", "ok"},
                  {"StillThere", "exit 0\n", "removal_unconfirmed"},
                  {"FailedAfter", removal("FailedAfter") + "exit 3\n", "native_failure_after_removal 3"},
                  {"Failed", "exit 5\n", "native_failure 5"},
                  // Wide codes exit as their low byte and are read back whole.
                  {"Restart", removal("Restart") + "exit 194\n", "restart"},
                  {"RestartInitiated", removal("RestartInitiated") + "exit 105\n", "restart"},
                  {"RestartKept", "exit 194\n", "removal_unconfirmed"},
                  {"Fatal", "exit 67\n", "native_failure 1603"},
                  {"Declined", "exit 199\n", "user_cancelled"},
                  {"NeedsRights", "exit 228\n", "requires_elevation"},
                  {"Crash", "kill -SEGV $$\n", "native_failure 139"},
                  // The first process ends at once; the copy it left removes the registration later.
                  {"Copy", "(sleep 1; " + removal("Copy") + ") &\nexit 0\n", "ok"},
              });
}

TEST_F(NativeDispatchTest, NothingRunsOnceTheRegistrationChanged) {
  const auto marker = machine_->folder() / "ran";
  const auto target = registered("Changed", "touch '" + marker.string() + "'\nexit 0\n");
  set_command("Changed", "\"" + uninstaller_path("Changed") + "\" /S /EXTRA");
  EXPECT_EQ(shown_run(run_native_uninstall(target)), "registration_changed");
  const auto gone = registered("Gone", "touch '" + marker.string() + "'\nexit 0\n");
  api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
  auto parent = machine_->system_registry().open_key(
      api::RegistryRoot::CurrentUser, kDispatchTestUninstallKeys.substr(0, kDispatchTestUninstallKeys.size() - 1),
      options);
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ((*parent)->delete_tree("Gone"), 0);
  EXPECT_EQ(query_native_uninstall_registration_state(gone), NativeRegistrationState::absent);
  EXPECT_EQ(shown_run(run_native_uninstall(gone)), "registration_changed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(NativeDispatchTest, AHungUninstallerIsLeftRunningWhenTheWaitIsStopped) {
  const auto target = registered("Hung", "sleep 3\nexit 0\n");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  EXPECT_EQ(shown_run(run_native_uninstall(target, stop.get_token())), "abandoned");
}

constexpr auto kSuperuserOnly = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                std::filesystem::perms::others_exec;

// A folder whose every step up to the root only the superuser may change: the
// working folder or the home folder, whichever qualifies (the system's temporary
// folder may be written by anyone, and everything under it is refused to run
// elevated). None qualifies when the tests do not run as the superuser.
std::optional<std::filesystem::path> superuser_only_base() {
  namespace fs = std::filesystem;
  const auto qualifies = [](fs::path folder) {
    std::error_code ec;
    for (folder = folder.lexically_normal();; folder = folder.parent_path()) {
      const auto status = fs::symlink_status(folder, ec);
      if (ec || !fs::is_directory(status)) return false;
      struct ::stat owner {};
      if (::lstat(folder.c_str(), &owner) != 0 || owner.st_uid != 0) return false;
      if ((status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) return false;
      if (folder == folder.root_path()) return true;
    }
  };
  std::vector<fs::path> candidates{fs::current_path()};
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) candidates.emplace_back(home);
  for (const auto& candidate : candidates) {
    if (qualifies(candidate)) return candidate;
  }
  return std::nullopt;
}

struct SuperuserFolder {
  SuperuserFolder() {
    if (!base) return;
    path = *base / ("quillmere-elevated-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, kSuperuserOnly);
  }
  ~SuperuserFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  SuperuserFolder(const SuperuserFolder&) = delete;
  SuperuserFolder& operator=(const SuperuserFolder&) = delete;
  bool usable() const { return !path.empty(); }

  std::optional<std::filesystem::path> base = superuser_only_base();
  std::filesystem::path path;
};

// A machine-wide 32-bit registration, uninstalled elevated. The machine lives
// in a folder only the superuser may change, or its programs would be refused.
class ElevatedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
  }
  ElevatedDispatchTest() {
    if (!folder_.usable()) return;
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    auto opened = api::standin::StandinMachine::open(folder_.path / "machine");
    if (!opened) throw std::runtime_error(opened.error());
    machine_ = std::move(*opened);
    machine_->set_elevated(true);
    scope_.emplace(machine_->api());
    ::setenv(std::string(api::standin::kMachineFolderVariable).c_str(), machine_->folder().c_str(), 1);
  }
  ~ElevatedDispatchTest() override {
    scope_.reset();
    machine_.reset();
    ::unsetenv(std::string(api::standin::kMachineFolderVariable).c_str());
  }

  SuperuserFolder folder_;
  std::unique_ptr<api::standin::StandinMachine> machine_;
  std::optional<api::ScopedWindowsApi> scope_;
};

// Whatever an elevated uninstaller exits with is its own answer: 1223 and 740
// are failures like any other code, never a declined prompt.
TEST_F(ElevatedDispatchTest, TheExitCodeOfAnElevatedUninstallerGoesThroughThePolicy) {
  const auto gone = [](std::string_view name) { return removal(kMachine32, name); };
  expect_runs(*machine_, kMachine32,
              {
                  {"Removed", gone("Removed") + "exit 0\n", "ok"},
                  {"Restart", gone("Restart") + "exit 194\n", "restart"},
                  {"Cancelled", "exit 199\n", "native_failure 1223"},
                  {"CancelledAfter", gone("CancelledAfter") + "exit 199\n", "native_failure_after_removal 1223"},
                  {"NeedsRights", "exit 228\n", "native_failure 740"},
              });
}

TEST(ElevatedProgramTest, OnlyProgramsNobodyElseCouldChangeRunElevated) {
  const test_support::TempFolder folder{"quillmere-elevated"};
  const auto planted = folder.path() / "choco.exe";
  { std::ofstream(planted) << "#!/bin/sh\n"; }
  struct Case {
    std::filesystem::path program;
    bool refused;
  };
  const std::vector<Case> cases{
      {std::filesystem::canonical("/bin/sh"), false},
      {"/bin/sh", true},  // a link on the way
      {planted, true},    // under a folder anyone may write to
      {"/nonexistent/choco.exe", true},
      {"/usr/bin", true},  // not a file
      {"relative/choco.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_elevated_program(c.program).has_value(), c.refused) << c.program;
}

// Each program, and every folder above it, must be changeable by the superuser
// only: a single group- or world-writable step lets someone else swap what runs.
TEST(ElevatedProgramTest, AWritableProgramOrFolderAnywhereAboveIsRefused) {
  namespace fs = std::filesystem;
  using enum fs::perms;
  const SuperuserFolder root;
  if (!root.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
  struct Case {
    std::string name;
    fs::perms folder;
    fs::perms program;
    bool refused;
  };
  const std::vector<Case> cases{
      {"Sound", kSuperuserOnly, kSuperuserOnly, false},
      {"GroupWritableProgram", kSuperuserOnly, kSuperuserOnly | group_write, true},
      {"WorldWritableProgram", kSuperuserOnly, kSuperuserOnly | others_write, true},
      {"GroupWritableFolder", kSuperuserOnly | group_write, kSuperuserOnly, true},
      {"WorldWritableFolder", kSuperuserOnly | others_write, kSuperuserOnly, true},
      // The sticky bit of a shared folder still lets anyone add a file there.
      {"StickySharedFolder", kSuperuserOnly | others_write | sticky_bit, kSuperuserOnly, true},
  };
  for (const auto& c : cases) {
    const auto folder = root.path / c.name / "Vendor";
    fs::create_directories(folder);
    fs::permissions(root.path / c.name, kSuperuserOnly);
    const auto program = folder / "uninstall.exe";
    { std::ofstream(program) << "#!/bin/sh\n"; }
    fs::permissions(folder, c.folder);
    fs::permissions(program, c.program);
    EXPECT_EQ(refuse_elevated_program(program).has_value(), c.refused) << c.name;
  }
}

TEST(ProductCodeTest, OnlyTheBracedFormPasses) {
  EXPECT_TRUE(is_braced_product_code("{6d2f9b1e-3c4a-4e5b-9a7c-1f2e3d4c5b6a}"));
  EXPECT_FALSE(is_braced_product_code("6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A"));
  EXPECT_FALSE(is_braced_product_code("{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6G}"));
  EXPECT_FALSE(is_braced_product_code("{6D2F9B1E03C4A-4E5B-9A7C-1F2E3D4C5B6A}"));
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
