#include "platform/windows/uninstall/native_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/host/clock_for_tests.h"
#include "platform/host/process_tree.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_shell.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/uninstall/registered_command.h"
#include "test_support/log_capture.h"
#include "test_support/superuser_folder.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::uninstall {
namespace {

using K = NativeUninstallErrorKind;

// Facilities with nothing but a clock: what the broker's side measures stands on a test's clock.
api::WindowsApi timed_windows() { return api::WindowsApi(api::standin::standin_test_clock()); }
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
  const auto digest = digest_registered_uninstaller(machine.api(), command, name, where.machine_scope);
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
    EXPECT_EQ(query_native_uninstall_registration_state(machine.api(), target), NativeRegistrationState::installed)
        << c.name;
    EXPECT_EQ(shown_run(run_native_uninstall(machine.api(), target)), c.expected) << c.name;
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
                  // Exit codes that name a declined prompt or missing rights are the
                  // uninstaller's own answer here: only the launch tells a declined prompt.
                  {"Declined", "exit 199\n", "native_failure 1223"},
                  {"DeclinedAfter", removal("DeclinedAfter") + "exit 199\n", "native_failure_after_removal 1223"},
                  {"NeedsRights", "exit 228\n", "native_failure 740"},
                  {"Crash", "kill -SEGV $$\n", "native_failure 139"},
                  // The first process ends at once; the copy it left removes the registration later.
                  {"Copy", "(sleep 1; " + removal("Copy") + ") &\nexit 0\n", "ok"},
              });
}

// The shell's execute request fails before anything starts: a declined prompt
// is the user's cancellation, any other code a failure with that code.
TEST_F(NativeDispatchTest, AShellLaunchTheShellRefusesStartsNothing) {
  auto* shell = dynamic_cast<api::standin::StandinShell*>(machine_->api().shell);
  ASSERT_NE(shell, nullptr);
  const auto marker = machine_->folder() / "ran";
  const auto target = registered("Prompted", "touch '" + marker.string() + "'\n" + removal("Prompted") + "exit 0\n");
  for (const auto& [status, expected] : std::vector<std::pair<api::WinStatus, std::string>>{
           {1223, "user_cancelled"}, {1155, "native_failure 1155"}}) {
    test_support::LogCapture log;
    ASSERT_TRUE(shell->set_execute_failure(status));
    EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target)), expected);
    const auto lines = log.events(status == 1223 ? "application_uninstall_shell_launch_cancelled"
                                                 : "application_uninstall_shell_launch_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        status == 1223 ? "application_uninstall_shell_launch_cancelled executor_kind=windows_registered "
                         "launch_mode=shell_default native_code=1223 elapsed_ms="
                       : "application_uninstall_shell_launch_failed executor_kind=windows_registered "
                         "launch_mode=shell_default stage=request native_code=1155 elapsed_ms="))
        << lines[0];
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(shell->set_execute_failure(std::nullopt));
  test_support::LogCapture log;
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target)), "ok");
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto finished = log.events("application_uninstall_shell_process_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].starts_with("application_uninstall_shell_process_finished executor_kind=windows_registered "
                                      "launch_mode=shell_default exit_code=0 exit_code_hex=0x00000000 elapsed_ms="))
      << finished[0];
  const auto tree = log.events("windows_uninstaller_process_tree_finished");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(std::regex_match(tree[0], std::regex("windows_uninstaller_process_tree_finished descendant_count=[0-9]+ "
                                                   "ignored_preexisting_count=0 vanished_before_tracking_count=0 "
                                                   "elapsed_ms=[0-9]+")))
      << tree[0];
}

TEST_F(NativeDispatchTest, NothingRunsOnceTheRegistrationChanged) {
  const auto marker = machine_->folder() / "ran";
  const auto target = registered("Changed", "touch '" + marker.string() + "'\nexit 0\n");
  set_command("Changed", "\"" + uninstaller_path("Changed") + "\" /S /EXTRA");
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target)), "registration_changed");
  const auto gone = registered("Gone", "touch '" + marker.string() + "'\nexit 0\n");
  api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
  auto parent = machine_->system_registry().open_key(
      api::RegistryRoot::CurrentUser, kDispatchTestUninstallKeys.substr(0, kDispatchTestUninstallKeys.size() - 1),
      options);
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ((*parent)->delete_tree("Gone"), 0);
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), gone), NativeRegistrationState::absent);
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), gone)), "registration_changed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Revalidating a registration that is still there but no longer carries the
// planned uninstaller says why: a command that is now refused, with the
// refusal's own terms, or one of another identity.
TEST_F(NativeDispatchTest, ARevalidatedRegistrationThatChangedSaysWhy) {
  const struct {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string reason;
  } cases[] = {
      {"Deleted",
       [&](const std::string& name) { std::filesystem::remove(*machine_->to_host(uninstaller_path(name))); },
       "reason=executable_missing detail=metadata target_kind=exe native_code=Some(2)"},
      {"Rewritten",
       [&](const std::string& name) {
         ASSERT_TRUE(machine_->install_tool_script(uninstaller_path("Other"), "#!/bin/sh\nexit 0\n"));
         set_command(name, "\"" + uninstaller_path("Other") + "\" /S");
       },
       "reason=command_identity_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = registered(c.name, "exit 0\n");
    c.change(c.name);
    test_support::LogCapture log;
    const auto state = query_native_uninstall_registration_state(machine_->api(), target);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind, K::registration_changed);
    EXPECT_EQ(log.events("windows_uninstall_registration_changed"),
              std::vector<std::string>{"windows_uninstall_registration_changed application_id=" +
                                       windows_registry_application_id(c.name, false) +
                                       " registry_view=Registry64 stage=revalidate " + c.reason});
    for (const auto& line : log.lines()) {
      if (line.message.starts_with("windows_uninstall_registration_changed")) {
        EXPECT_EQ(line.level, base::log::Level::Warn);
      }
    }
  }
}

// Re-reading a registration: a key that is gone is absent and says nothing; a key left without
// its command, or with a command of another type, has changed and says at which stage.
TEST_F(NativeDispatchTest, ReReadingARegistrationTellsWhereItChanged) {
  const auto target = registered("Reread", "exit 0\n");
  api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64};
  auto key = machine_->system_registry().open_key(api::RegistryRoot::CurrentUser,
                                                   std::string(kDispatchTestUninstallKeys) + "Reread", options);
  ASSERT_TRUE(key.has_value());
  const std::string id = windows_registry_application_id("Reread", false);
  const struct {
    std::string_view name;
    std::function<void()> change;
    std::string line;
  } cases[] = {
      {"no command", [&] { ASSERT_EQ((*key)->delete_value("UninstallString"), 0); },
       "stage=read_command native_code=Some(2) error_kind=NotFound"},
      {"a number",
       [&] {
         const std::uint8_t one[] = {1, 0, 0, 0};
         ASSERT_EQ((*key)->set_value("UninstallString", api::RegistryValueType::Dword, one), 0);
       },
       "stage=read_command native_code=None error_kind=InvalidData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    test_support::LogCapture log;
    const auto read = reread_uninstall_registration(machine_->api(), "Reread", false, true);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, K::registration_changed);
    EXPECT_EQ(log.events("windows_uninstall_registration_changed"),
              std::vector<std::string>{"windows_uninstall_registration_changed application_id=" + id +
                                       " registry_view=Registry64 " + c.line});
  }
  test_support::LogCapture log;
  const auto absent = reread_uninstall_registration(machine_->api(), "Never Registered", false, true);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(log.events("windows_uninstall_registration_changed").empty());
  (void)target;
}

// The Windows Installer state line names the failed query's own code, in its place at the end.
TEST_F(NativeDispatchTest, TheInstallerStateLineCarriesTheQuerysNativeCode) {
  const std::string product = "{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}";
  ASSERT_TRUE(api::standin::import_world(
      *machine_, nlohmann::ordered_json::parse(R"({"installer": [{"productCode": ")" + product +
                                               R"(", "context": "machine", "state": 5, "enumerationStatus": 1610}]})")));
  test_support::LogCapture log;
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), platform::inventory::MsiUninstall{product, 0, true})),
            "native_failure 1610");
  const auto lines = log.events("windows_msi_uninstall_state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("stage=preflight registration_state=unknown state_error=native_failure "
                                 "native_code=Some(1610)"))
      << lines[0];
}

TEST_F(NativeDispatchTest, AHungUninstallerIsLeftRunningWhenTheWaitIsStopped) {
  const auto started = machine_->folder() / "started";
  // The uninstaller runs until the test lets it end, after the wait was given up.
  const auto release = machine_->folder() / "release-hung";
  const auto target = registered("Hung", "touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                                             "' ]; do sleep 0.01; done\nexit 0\n");
  std::stop_source stop;
  // Stopped once the uninstaller runs, so the wait is under way.
  std::jthread canceller([&] {
    EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(started); })) << "the uninstaller never started";
    stop.request_stop();
  });
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target, stop.get_token())), "abandoned");
  std::ofstream(release) << 'x';
}

using test_support::SuperuserFolder;
constexpr auto kSuperuserOnly = test_support::kSuperuserOnlyPermissions;

// A broker of this test's own, started as the same user with the stand-in's
// elevation property, carrying out the elevated uninstalls on the test's machine.
ElevatedUninstallOptions same_user_broker(std::shared_ptr<elevation::ElevationSessionClient>& client) {
  elevation::ElevationClientOptions options(host::testing::ClockForTests().steady());
  options.launcher = elevation::same_user_broker_launcher({{"QUILLMERE_STANDIN_ELEVATED", "1"}});
  options.broker_program = QUILLMERE_BROKER_TEST_HOST;
  options.handshake_limit = test_support::patience();
  client = std::make_shared<elevation::ElevationSessionClient>(std::move(options));
  ElevatedUninstallOptions elevated;
  elevated.launch = [client](elevation::LaunchRequest request) {
    return client->launch_elevated_helper(std::move(request));
  };
  elevated.poll_interval = std::chrono::milliseconds(50);
  return elevated;
}

// The first line of an uninstaller that demands administrator rights: started
// without them it ends with the code Windows gives such a start (740).
constexpr std::string_view kDemandsElevation = "[ \"$QUILLMERE_STANDIN_ELEVATED\" = 1 ] || exit 228\n";

// Machine-wide 32-bit registrations whose uninstallers run through the broker.
// The machine lives in a folder only the superuser may change, or the broker
// would refuse its programs.
class ElevatedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
  }
  ElevatedDispatchTest() {
    if (!folder_.usable()) return;
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    auto opened = api::standin::StandinMachine::open(folder_.path() / "machine", api::standin::standin_test_clock());
    if (!opened) throw std::runtime_error(opened.error());
    machine_ = std::move(*opened);
    ::setenv(std::string(api::standin::kMachineFolderVariable).c_str(), machine_->folder().c_str(), 1);
    elevated_ = same_user_broker(client_);
  }
  ~ElevatedDispatchTest() override {
    client_.reset();
    machine_.reset();
    ::unsetenv(std::string(api::standin::kMachineFolderVariable).c_str());
  }

  void expect_elevated_runs(const std::vector<ExitCase>& cases) {
    for (const auto& c : cases) {
      const auto target = register_uninstaller(*machine_, kMachine32, c.name, c.script);
      EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target, {}, elevated_)), c.expected) << c.name;
    }
  }

  SuperuserFolder folder_;
  std::unique_ptr<api::standin::StandinMachine> machine_;
  std::shared_ptr<elevation::ElevationSessionClient> client_;
  ElevatedUninstallOptions elevated_;
};

// An uninstaller that demands elevation is started again by the broker; whatever
// that elevated one exits with is its own answer: 1223 and 740 are failures like
// any other code, never a declined prompt. One that does not demand it runs with
// the user's rights and never reaches the broker.
TEST_F(ElevatedDispatchTest, TheExitCodeOfAnUninstallerTheBrokerStartedGoesThroughThePolicy) {
  const auto gone = [](std::string_view name) { return removal(kMachine32, name); };
  const std::string demands(kDemandsElevation);
  const auto rights = folder_.path() / "rights";
  test_support::LogCapture log;
  expect_elevated_runs({
      {"Removed", demands + gone("Removed") + "exit 0\n", "ok"},
      {"Restart", demands + gone("Restart") + "exit 194\n", "restart"},
      {"StillThere", demands + "exit 0\n", "removal_unconfirmed"},
      {"Cancelled", demands + "exit 199\n", "native_failure 1223"},
      {"CancelledAfter", demands + gone("CancelledAfter") + "exit 199\n", "native_failure_after_removal 1223"},
      {"NeedsRights", "exit 228\n", "native_failure 740"},
      {"Crash", demands + "kill -SEGV $$\n", "native_failure 139"},
      // The first process ends at once; the copy it left removes the registration later.
      {"Copy", demands + "(sleep 1; " + gone("Copy") + ") &\nexit 0\n", "ok"},
      {"Plain",
       "echo \"elevated=$QUILLMERE_STANDIN_ELEVATED\" > '" + rights.string() + "'\n" + gone("Plain") + "exit 0\n",
       "ok"},
  });
  std::ifstream in(rights);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "elevated=");
  // Each uninstaller the broker started is told once it ended, with its own code.
  const auto finished = log.events("application_uninstall_authorized_process_finished");
  ASSERT_FALSE(finished.empty());
  EXPECT_TRUE(std::regex_match(finished.front(),
                               std::regex("application_uninstall_authorized_process_finished "
                                          "executor_kind=windows_registered exit_code=Some\\(0\\) "
                                          "platform_error=none elapsed_ms=[0-9]+")))
      << finished.front();
  EXPECT_TRUE(std::ranges::any_of(
      finished, [](const std::string& text) { return text.find(" exit_code=Some(194) ") != std::string::npos; }));
}

// A machine registration's executable started with the user's rights needed no
// authorization: that is told once it runs, before anything its wait tells, and
// for no other launch (a user's registration, or a start that failed).
TEST_F(ElevatedDispatchTest, TheNoAuthorizationLineComesOnceTheUninstallerRunsBeforeItsWait) {
  // The uninstaller runs until the wait has told that it waits, however late that comes.
  const auto release = machine_->folder() / "release";
  const auto direct = register_uninstaller(
      *machine_, kMachine32, "Direct",
      "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\n" + uninstall::removal(kMachine32, "Direct") +
          "exit 0\n");
  ElevatedUninstallOptions options = elevated_;
  options.waiting_after = std::chrono::milliseconds(300);
  std::size_t broker_asked = 0;
  options.launch = [&](elevation::LaunchRequest request) {
    ++broker_asked;
    return elevated_.launch(std::move(request));
  };
  test_support::LogCapture log;
  std::jthread releaser([&] {
    (void)log.wait_for([](const test_support::CapturedLine& line) {
      return line.message.starts_with("windows_uninstaller_process_tree_waiting ");
    });
    std::ofstream(release) << 'x';
  });
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), direct, {}, options)), "ok");
  releaser.join();
  EXPECT_EQ(broker_asked, 0u);
  std::vector<test_support::CapturedLine> told;
  for (const auto& line : log.lines()) {
    for (const std::string_view event : {"application_uninstall_launch_policy ", "windows_uninstaller_process_tree_",
                                         "windows_uninstall_postflight "}) {
      if (line.message.starts_with(event)) told.push_back(line);
    }
  }
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[0].message, "application_uninstall_launch_policy executor_kind=windows_registered authorization=not_required");
  EXPECT_EQ(told[0].target, "quillmere_platform::windows::native_uninstall::elevated");
  EXPECT_TRUE(std::regex_match(told[1].message,
                               std::regex("windows_uninstaller_process_tree_waiting root_pid=[1-9][0-9]* "
                                          "root_exited=false tracked_descendant_count=[0-9]+ "
                                          "active_descendant_count=[0-9]+")))
      << told[1].message;
  EXPECT_TRUE(told[2].message.starts_with("windows_uninstaller_process_tree_finished ")) << told[2].message;
  EXPECT_TRUE(told[3].message.starts_with("windows_uninstall_postflight ")) << told[3].message;

  // A program that cannot be started, and a user's uninstaller started through the shell.
  const auto unstartable = register_uninstaller(*machine_, kMachine32, "Unstartable", "exit 0\n");
  std::filesystem::permissions(*machine_->to_host(uninstall::uninstaller_path(kMachine32, "Unstartable")),
                               std::filesystem::perms::owner_read);
  const Registration mine{api::RegistryRoot::CurrentUser, api::RegistryView::Key64, "HKCU", "64",
                          "C:\\Users\\standin\\AppData\\Local\\", false};
  const auto users = register_uninstaller(*machine_, mine, "Users", removal(mine, "Users") + "exit 0\n");
  log.clear();
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), unstartable, {}, options)), "native_failure 5");
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), users, {}, options)), "ok");
  EXPECT_TRUE(log.events("application_uninstall_launch_policy").empty());
  EXPECT_EQ(broker_asked, 0u);

  // Here a program's need for rights shows only once it has ended with the code
  // such a start fails with: the broker then starts it, and says it was required.
  const auto demanding = register_uninstaller(*machine_, kMachine32, "Demanding",
                                              std::string(kDemandsElevation) + removal(kMachine32, "Demanding") +
                                                  "exit 0\n");
  log.clear();
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), demanding, {}, options)), "ok");
  EXPECT_EQ(broker_asked, 1u);
  EXPECT_EQ(log.events("application_uninstall_launch_policy"),
            (std::vector<std::string>{
                "application_uninstall_launch_policy executor_kind=windows_registered authorization=not_required",
                "application_uninstall_launch_policy executor_kind=windows_registered authorization=required "
                "reason=windows_elevation_required"}));
}

// A launch the broker did not carry out is told at its level with its code and mapped by it: a
// lost answer first (the uninstaller may run), then a changed registration, then a declined prompt.
TEST(ElevatedUninstallLaunchLines, AFailedLaunchIsToldAndMappedByItsCode) {
  using platform::error::MutationState;
  const host::testing::ClockForTests time;
  const std::string digest(64, 'a');
  const std::string failed = "application_uninstall_authorized_launch_failed executor_kind=windows_registered ";
  const struct {
    elevation::ElevatedLaunchError failure;
    std::string line;
    std::string shown;
  } cases[] = {
      {{1223, MutationState::NotAttempted, false},
       "application_uninstall_authorized_launch_cancelled executor_kind=windows_registered native_code=1223",
       "user_cancelled"},
      {{1223, MutationState::MayHaveChanged, false}, failed + "native_code=1223 may_have_started=true",
       "launch_unconfirmed 1223"},
      {{109, MutationState::MayHaveChanged, true}, failed + "native_code=109 may_have_started=true",
       "launch_unconfirmed 109"},
      {{13, MutationState::NotAttempted, true}, failed + "native_code=13 may_have_started=false",
       "registration_changed"},
      {{5, MutationState::NotAttempted, false}, failed + "native_code=5 may_have_started=false", "native_failure 5"},
  };
  for (const auto& c : cases) {
    ElevatedUninstallOptions options;
    options.launch = [&](elevation::LaunchRequest) { return std::unexpected(c.failure); };
    test_support::LogCapture log;
    const auto run = run_authorized_elevated_uninstall(timed_windows(), new_registered_uninstall_request("Contoso", true, digest),
                                                       "windows_registered", {}, time.clock(), options);
    ASSERT_FALSE(run.exit_status.has_value());
    std::string shown(native_uninstall_error_name(run.exit_status.error().kind));
    if (run.exit_status.error().native_code) shown += " " + std::to_string(*run.exit_status.error().native_code);
    EXPECT_EQ(shown, c.shown) << c.line;
    std::vector<std::string> told;
    for (const auto& line : log.lines()) {
      if (line.message.starts_with("application_uninstall_authorized_")) {
        told.push_back(line.message);
        EXPECT_EQ(line.target, "quillmere_platform::windows::native_uninstall::elevated");
        EXPECT_EQ(line.level, c.shown == "user_cancelled" ? base::log::Level::Info : base::log::Level::Warn);
      }
    }
    EXPECT_EQ(told, std::vector<std::string>{c.line});
  }
}

// A user id no account has: what another local user owns on this machine.
constexpr std::uint32_t kOtherUser = 2'000'061'234;

// The superuser starting a machine registration's uninstaller starts it with
// every right: one that another user owns, or reaches through a folder link
// that user owns, never starts; the same uninstaller owned by the superuser does.
TEST_F(ElevatedDispatchTest, TheSuperuserNeverStartsAMachineUninstallerAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser's starts are held to this";
  const auto ran = folder_.path() / "ran";
  const auto script = [&](std::string_view name) {
    return "echo " + std::string(name) + " >> '" + ran.string() + "'\n" + removal(kMachine32, name) + "exit 0\n";
  };
  const auto owned = register_uninstaller(*machine_, kMachine32, "Owned", script("Owned"));
  ASSERT_EQ(::chown(machine_->to_host(uninstaller_path(kMachine32, "Owned"))->c_str(), kOtherUser, kOtherUser), 0);

  // The link's folder holds a superuser's file; the link and its target belong to the other user.
  const auto linked = register_uninstaller(*machine_, kMachine32, "Linked", script("Linked"));
  const auto real = *machine_->to_host("C:\\Program Files (x86)\\Linked");
  const auto elsewhere = folder_.path() / "elsewhere";
  std::filesystem::rename(real, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, real);
  ASSERT_EQ(::chown(elsewhere.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::lchown(real.c_str(), kOtherUser, kOtherUser), 0);

  const auto plain = register_uninstaller(*machine_, kMachine32, "Plain", script("Plain"));
  test_support::LogCapture log;
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), owned, {}, elevated_)), "unsupported");
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), linked, {}, elevated_)), "unsupported");
  EXPECT_TRUE(log.events("application_uninstall_launch_policy").empty());
  EXPECT_EQ(log.events("windows_uninstall_elevated_program_refused").size(), 2u);
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), plain, {}, elevated_)), "ok");
  std::ifstream in(ran);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"Plain"});
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), owned), NativeRegistrationState::installed);
  EXPECT_EQ(query_native_uninstall_registration_state(machine_->api(), linked), NativeRegistrationState::installed);
}

// A current-user registration's uninstaller runs as the logged-on user (the
// owner of the user's profile), never as the superuser that started the
// uninstall; with no logged-on user nothing starts.
TEST_F(ElevatedDispatchTest, TheSuperuserStartsAUsersUninstallerAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser's starts are held to this";
  const Registration mine{api::RegistryRoot::CurrentUser,
                          api::RegistryView::Key64,
                          "HKCU",
                          "64",
                          "C:\\Users\\standin\\AppData\\Local\\",
                          false};
  const auto out = folder_.path() / "out";
  std::filesystem::create_directory(out);
  ASSERT_EQ(::chown(out.c_str(), kOtherUser, kOtherUser), 0);
  const auto target = register_uninstaller(*machine_, mine, "Mine", "id -u > '" + (out / "uid").string() + "'\nexit 0\n");
  // The user's profile and all in it are the user's own.
  const auto profile = *machine_->to_host("C:\\Users\\standin");
  ASSERT_EQ(::chown(profile.c_str(), kOtherUser, kOtherUser), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(profile)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
  }
  // The user reaches their own profile; the machine's records stay the superuser's. The test's own
  // folder and the machine's folders are made owner-only, so the way down to the profile is opened
  // to traversal, as a real machine's users folder is.
  for (auto folder = profile.parent_path(); folder != folder_.path().parent_path(); folder = folder.parent_path()) {
    std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    if (folder == folder.parent_path()) break;
  }

  // The uninstaller cannot remove the machine's registration with that user's rights: it stays.
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target, {}, elevated_)), "removal_unconfirmed");
  std::ifstream in(out / "uid");
  std::string uid;
  std::getline(in, uid);
  EXPECT_EQ(uid, std::to_string(kOtherUser));

  std::filesystem::remove(out / "uid");
  ASSERT_TRUE(machine_->set_known_folder(api::KnownFolder::Profile, std::nullopt));
  test_support::LogCapture log;
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target, {}, elevated_)), "native_failure 31");
  EXPECT_FALSE(std::filesystem::exists(out / "uid"));
  EXPECT_EQ(log.events("application_uninstall_shell_launch_failed").size(), 1u);
}

// A batch script of a machine registration always runs through the broker.
TEST_F(ElevatedDispatchTest, AMachineBatchScriptRunsElevatedThroughTheBroker) {
  const std::string path = "C:\\Program Files (x86)\\Batch\\uninstall.cmd";
  const auto rights = folder_.path() / "batch-rights";
  ASSERT_TRUE(machine_->install_tool_script(path, "#!/bin/sh\necho \"elevated=$QUILLMERE_STANDIN_ELEVATED\" > '" +
                                                      rights.string() + "'\n" + removal(kMachine32, "Batch") +
                                                      "exit 0\n"));
  const std::string command = "\"" + path + "\"";
  set_command(*machine_, kMachine32, "Batch", command);
  const auto digest = digest_registered_uninstaller(machine_->api(), command, "Batch", true);
  ASSERT_TRUE(digest.has_value());
  ASSERT_EQ(digest->kind, platform::inventory::RegisteredCommandKind::batchScript);
  const NativeUninstallCommand target = platform::inventory::RegisteredUninstall{
      "Batch", digest->digest, 0, true, false, platform::inventory::RegisteredCommandKind::batchScript};
  EXPECT_EQ(shown_run(run_native_uninstall(machine_->api(), target, {}, elevated_)), "ok");
  std::ifstream in(rights);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "elevated=1");
}

// The broker decides the refusal itself: a machine whose files anyone may change
// (a temporary folder) never has its uninstaller started elevated.
TEST(ElevatedRefusalTest, TheBrokerNeverStartsAProgramOthersCouldHaveChanged) {
  ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
  api::standin::StandinTestMachine machine;
  std::shared_ptr<elevation::ElevationSessionClient> client;
  const auto elevated = same_user_broker(client);
  const auto marker = machine.temp_folder() / "ran-elevated";
  const auto target = register_uninstaller(*machine, kMachine32, "Planted",
                                           std::string(kDemandsElevation) + "touch '" + marker.string() + "'\n" +
                                               removal(kMachine32, "Planted") + "exit 0\n");
  // The superuser's own start is refused before the broker is asked; anyone else's goes to the broker.
  EXPECT_EQ(shown_run(run_native_uninstall(machine->api(), target, {}, elevated)),
            ::geteuid() == 0 ? "unsupported" : "native_failure 5");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(query_native_uninstall_registration_state(machine->api(), target), NativeRegistrationState::installed);
}

std::string shown_outcome(const elevation::HelperLaunchOutcome& outcome) {
  if (const auto* rejected = std::get_if<elevation::RejectedLaunch>(&outcome)) {
    return std::string(rejected->reason == elevation::LaunchRejectionReason::item_changed ? "changed " : "rejected ") +
           std::to_string(rejected->code);
  }
  return std::holds_alternative<elevation::UninstallProcess>(outcome) ? "started" : "other";
}

// The broker checks every request against the machine as it is now, before
// anything runs: the request's own bounds, then the registration it names.
TEST(ElevatedExecutorTest, RequestsThatNoLongerMatchTheMachineAreRefusedBeforeAnythingRuns) {
  ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
  api::standin::StandinTestMachine machine;
  const auto marker = machine.temp_folder() / "ran";
  const auto target = std::get<platform::inventory::RegisteredUninstall>(
      register_uninstaller(*machine, kMachine32, "Vendor", "touch '" + marker.string() + "'\nexit 0\n"));
  set_command(*machine, kMachine32, "Winget", "winget uninstall --product-code {ABC}");
  const auto winget =
      digest_registered_uninstaller(machine->api(), "winget uninstall --product-code {ABC}", "Winget", true);
  const std::string digest = target.uninstaller_digest;
  struct Case {
    std::string name;
    elevation::UninstallRequest request;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"changed digest", new_registered_uninstall_request("Vendor", false, std::string(64, 'a')), "changed 13"},
      {"other view", new_registered_uninstall_request("Vendor", true, digest), "changed 13"},
      {"absent key", new_registered_uninstall_request("Missing", false, digest), "changed 13"},
      {"nested key", new_registered_uninstall_request("Vendor\\Sub", false, digest), "changed 13"},
      {"upper-case digest", new_registered_uninstall_request("Vendor", false, "A" + digest.substr(1)), "changed 13"},
      {"short digest", new_registered_uninstall_request("Vendor", false, digest.substr(1)), "changed 13"},
      {"long key", new_registered_uninstall_request(std::string(256, 'k'), false, digest), "changed 13"},
      {"winget", new_registered_uninstall_request("Winget", false, winget ? winget->digest : ""), "changed 13"},
      {"no braces", new_msi_uninstall_request("6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A"), "changed 13"},
      {"dash missing", new_msi_uninstall_request("{6d2f9b1e03c4a-4e5b-9a7c-1f2e3d4c5b6a}"), "changed 13"},
      {"product not installed", new_msi_uninstall_request("{6d2f9b1e-3c4a-4e5b-9a7c-1f2e3d4c5b6a}"), "changed 13"},
      {"chocolatey", elevation::ChocolateyUninstall{"git", {"/x"}, digest, digest}, "changed 13"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_outcome(run_elevated_uninstall_request(machine->api(), c.request)), c.expected) << c.name;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ElevatedRequestTest, ALaunchTheBrokerRefusedOrLostMapsToItsError) {
  using MS = platform::error::MutationState;
  struct Case {
    elevation::ElevatedLaunchError failure;
    NativeUninstallError expected;
  };
  const std::vector<Case> cases{
      {{1223, MS::NotAttempted, false}, {K::user_cancelled, std::nullopt}},
      {{13, MS::NotAttempted, true}, {K::registration_changed, std::nullopt}},
      {{109, MS::MayHaveChanged, false}, {K::launch_unconfirmed, 109}},
      // The answer was lost: the uninstaller may run even though the code says cancelled.
      {{1223, MS::MayHaveChanged, false}, {K::launch_unconfirmed, 1223}},
      {{5, MS::NotAttempted, false}, {K::native_failure, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(elevated_launch_error(c.failure), c.expected) << c.failure.native_code;
}

// The wait for an uninstaller the broker started is bounded and can be given
// up: the uninstaller then runs on, and the run says so.
TEST(ElevatedRequestTest, TheWaitForTheBrokersUninstallerIsBoundedAndCancellable) {
  // The limit passes when this clock says: each poll's pause moves it on.
  const host::testing::ClockForTests time;
  std::vector<std::uint32_t> started;
  std::atomic<std::size_t> launched = 0;
  // Every uninstaller runs until the test lets them end, before the last run.
  const test_support::TempFolder folder;
  const auto release = folder.path() / "release";
  const std::string script = "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; exit 3";
  ElevatedUninstallOptions options;
  options.poll_interval = std::chrono::milliseconds(20);
  options.launch =
      [&](elevation::LaunchRequest) -> std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError> {
    const auto pid = host::start_unreaped_process_tree_root({"/bin/sh", {"-c", script}, std::nullopt});
    if (!pid) return std::unexpected(elevation::ElevatedLaunchError{});
    started.push_back(*pid);
    launched.fetch_add(1);
    return elevation::ElevatedHelperProcess{*pid, {}, host::testing::ClockForTests().steady()};
  };
  const auto request = new_registered_uninstall_request("Vendor", false, std::string(64, 'a'));
  options.limit = std::chrono::milliseconds(200);
  const auto timed_out = run_authorized_elevated_uninstall(timed_windows(), request, "windows_registered", {}, time.clock(), options);
  EXPECT_TRUE(timed_out.abandoned);

  options.limit = kElevatedUninstallWait;
  std::stop_source stop;
  // Stopped once the second uninstaller runs, so the wait for it is under way.
  std::jthread canceller([&] {
    EXPECT_TRUE(test_support::wait_until([&] { return launched.load() >= 2; })) << "the second uninstaller never started";
    stop.request_stop();
  });
  const auto cancelled = run_authorized_elevated_uninstall(timed_windows(), request, "windows_registered", stop.get_token(), time.clock(), options);
  EXPECT_TRUE(cancelled.abandoned);

  std::ofstream(release) << 'x';
  const auto finished = run_authorized_elevated_uninstall(timed_windows(), request, "windows_registered", {}, time.clock(), options);
  ASSERT_FALSE(finished.abandoned);
  EXPECT_EQ(finished.exit_status, 3U);
  for (const auto pid : started) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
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
    const auto folder = root.path() / c.name / "Vendor";
    fs::create_directories(folder);
    fs::permissions(root.path() / c.name, kSuperuserOnly);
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
