#include "platform/windows/uninstall/package_client_uninstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/process_tree.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/package_sources/chocolatey_packages.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/uninstall/testdata/in_process_broker.h"
#include "test_support/superuser_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::uninstall {
namespace {

namespace inv = platform::inventory;
constexpr std::string_view kWorld = "package_clients_machine.json";
constexpr std::string_view kScoopRoot = "C:\\Users\\alice\\scoop";
constexpr std::string_view kChocolateyRoot = "C:\\ProgramData\\chocolatey";

std::string shown(const NativeUninstallRun& run) {
  if (run.abandoned) return "abandoned";
  if (run.verdict) return *run.verdict ? "restart" : "ok";
  std::string text(native_uninstall_error_name(run.verdict.error().kind));
  if (run.verdict.error().native_code) text += " " + std::to_string(*run.verdict.error().native_code);
  return text;
}

std::string shown(const RegistrationQuery& query) {
  if (query) return std::string(native_registration_state_name(*query));
  return std::string(native_uninstall_error_name(query.error().kind));
}

// How the stand-in client's uninstall of one package goes: its exit code (a
// wide Windows code as its low byte), then "keep" or "crash" or nothing.
struct ClientCase {
  std::string name;
  std::string behaviour;
  std::string expected;
  bool gone;
};

// ---- Scoop -------------------------------------------------------------------

class ScoopUninstallTest : public ::testing::Test {
 protected:
  inv::ScoopUninstall application(std::string_view name, std::string_view behaviour = "0",
                                  std::string_view root = kScoopRoot) {
    const std::string current = std::string(root) + "\\apps\\" + std::string(name) + "\\current\\";
    EXPECT_TRUE(machine_->write_file(current + "install.json", R"({"bucket":"main"})"));
    EXPECT_TRUE(machine_->write_file(current + "manifest.json", R"({"version":"1.0.0"})"));
    EXPECT_TRUE(machine_->write_file(current + "standin-uninstall", std::string(behaviour) + "\n"));
    const auto marker = package_sources::digest_package_marker_file(
        machine_->api(), {current + "install.json", current + "manifest.json"});
    const auto script = package_sources::digest_package_marker_file(machine_->api(), {scoop_script_path(root)});
    EXPECT_TRUE(marker && script);
    return {std::string(name), std::string(root), false, marker.value_or(""), script.value_or(""), 0};
  }
  bool present(std::string_view name) {
    return std::filesystem::exists(
        machine_->to_host(std::string(kScoopRoot) + "\\apps\\" + std::string(name)).value_or("/nonexistent"));
  }

  api::standin::StandinTestMachine machine_{kWorld};
};

// Scoop's client is run through Windows PowerShell with the user's rights;
// only a zero exit with the application's folder gone is an uninstall.
TEST_F(ScoopUninstallTest, TheClientsExitCodeAndTheFolderAfterwardsDecide) {
  const std::vector<ClientCase> cases{
      {"ripgrep", "0", "ok", true},
      {"fd", "0 keep", "registration_changed", false},
      {"jq", "1", "native_failure 1", true},
      // Scoop knows no restart codes: 3010 is a failure like any other.
      {"bat", "194", "native_failure 3010", true},
      {"less", "0 crash", "native_failure 139", false},
  };
  for (const auto& c : cases) {
    const NativeUninstallCommand target = application(c.name, c.behaviour);
    EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), target)), "installed") << c.name;
    EXPECT_EQ(shown(run_native_uninstall(machine_->api(), target)), c.expected) << c.name;
    EXPECT_EQ(present(c.name), !c.gone) << c.name;
  }
}

TEST_F(ScoopUninstallTest, ATargetThatNoLongerMatchesIsRefusedBeforeTheClientRuns) {
  auto reserved = application("Scoop");
  auto other_root = application("yq");
  other_root.install_root = "C:\\Users\\bob\\scoop";
  const auto updated = application("fzf");
  ASSERT_TRUE(
      machine_->write_file(std::string(kScoopRoot) + "\\apps\\fzf\\current\\manifest.json", R"({"version":"1.1.0"})"));
  const auto vanished = application("gone");
  std::filesystem::remove_all(*machine_->to_host(std::string(kScoopRoot) + "\\apps\\gone\\current"));

  ASSERT_TRUE(machine_->set_environment_variable("SCOOP_GLOBAL", "C:\\ProgramData\\scoop"));
  ASSERT_TRUE(machine_->write_file(scoop_script_path("C:\\ProgramData\\scoop"), "#!/bin/sh\nexit 0\n"));
  auto global = application("git", "0", "C:\\ProgramData\\scoop");
  global.global = true;

  struct Case {
    inv::ScoopUninstall target;
    std::string state;
    std::string run;
  };
  const std::vector<Case> cases{
      {reserved, "registration_changed", "registration_changed"},
      {other_root, "registration_changed", "registration_changed"},
      {updated, "registration_changed", "registration_changed"},
      {vanished, "absent", "registration_changed"},
      // Installed by an administrator for every user: left to one.
      {global, "installed", "unsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), c.target)), c.state)
        << c.target.app_name;
    EXPECT_EQ(shown(run_native_uninstall(machine_->api(), c.target)), c.run) << c.target.app_name;
  }
  EXPECT_TRUE(present("Scoop"));
  EXPECT_TRUE(present("yq"));
  EXPECT_TRUE(present("fzf"));
  EXPECT_TRUE(std::filesystem::exists(*machine_->to_host("C:\\ProgramData\\scoop\\apps\\git")));
}

TEST_F(ScoopUninstallTest, ARootRecordedWithATrailingSeparatorStillMatches) {
  auto target = application("ripgrep");
  target.install_root = std::string(kScoopRoot) + "\\";
  EXPECT_EQ(shown(resolve_scoop_uninstall(machine_->api(), target.app_name, false, target.install_root,
                                          target.marker_digest, target.script_digest)),
            "installed");
  EXPECT_TRUE(paths_match_after_canonicalization(machine_->api(), kScoopRoot, "C:\\users\\ALICE\\scoop\\"));
  EXPECT_FALSE(paths_match_after_canonicalization(machine_->api(), kScoopRoot, "C:\\Users\\alice\\scoop2"));
}

TEST(ScoopResultTest, OnlyAZeroExitWithTheApplicationGoneSucceeds) {
  const RegistrationQuery absent = NativeRegistrationState::absent;
  const RegistrationQuery installed = NativeRegistrationState::installed;
  const RegistrationQuery failed = std::unexpected(NativeUninstallError{NativeUninstallErrorKind::native_failure, 5});
  struct Case {
    std::uint32_t code;
    RegistrationQuery after;
    std::string expected;
  };
  const std::vector<Case> cases{
      {0, absent, "ok"},
      {0, installed, "registration_changed"},
      {0, failed, "native_failure 5"},
      {1641, absent, "native_failure 1641"},
      {1, absent, "native_failure 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(NativeUninstallRun{scoop_uninstall_result(c.code, c.after)}), c.expected);
}

// ---- Chocolatey ----------------------------------------------------------------

// Chocolatey runs with administrator rights, so its machine lives in a folder
// only the superuser may change. The broker's own executor carries out the
// requests here, in this process, the way a broker session does; one test
// goes through a real broker session.
class ChocolateyUninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
    auto opened = api::standin::open_machine_with_world(
        folder_.path() / "machine", api::standin::standin_fixture_world(kWorld), api::standin::standin_test_clock());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    machine_ = std::move(*opened);
    ::setenv(std::string(api::standin::kMachineFolderVariable).c_str(), machine_->folder().c_str(), 1);
    elevated_ = in_process_uninstall_broker(machine_->api(), [this](const elevation::UninstallRequest& request) {
      if (const auto* chocolatey = std::get_if<elevation::ChocolateyUninstall>(&request))
        requests_.push_back(*chocolatey);
    });
  }
  void TearDown() override {
    machine_.reset();
    ::unsetenv(std::string(api::standin::kMachineFolderVariable).c_str());
  }

  inv::ChocolateyUninstall package(std::string_view name, std::string_view behaviour = "0") {
    const std::string folder = std::string(kChocolateyRoot) + "\\lib\\" + std::string(name) + "\\";
    EXPECT_TRUE(machine_->write_file(folder + std::string(name) + ".nuspec", "<package><metadata/></package>"));
    EXPECT_TRUE(machine_->write_file(folder + "standin-uninstall", std::string(behaviour) + "\n"));
    auto target = package_sources::resolve_chocolatey_package_target(machine_->api(), name, 0);
    EXPECT_TRUE(target.has_value()) << name;
    return {target.value_or(inv::ChocolateyPackageTarget{})};
  }
  bool present(std::string_view name) {
    return std::filesystem::exists(
        machine_->to_host(std::string(kChocolateyRoot) + "\\lib\\" + std::string(name)).value_or("/nonexistent"));
  }
  void forget_machine_root() {
    api::RegistryOpenOptions options{.access = api::registry_access::kAllAccess};
    auto key = machine_->system_registry().open_key(
        api::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", options);
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ((*key)->delete_value("ChocolateyInstall"), 0);
  }

  test_support::SuperuserFolder folder_;
  std::unique_ptr<api::standin::StandinMachine> machine_;
  ElevatedUninstallOptions elevated_;
  std::vector<elevation::ChocolateyUninstall> requests_;
};

TEST_F(ChocolateyUninstallTest, TheClientsExitCodeAndThePackageAfterwardsDecide) {
  const std::vector<ClientCase> cases{
      {"git", "0", "ok", true},
      {"nodejs", "194", "restart", true},
      {"python", "105", "restart", true},
      // Still there after a success, the restart it asked for is dropped.
      {"vlc", "194 keep", "registration_changed", false},
      {"7zip", "0 keep", "registration_changed", false},
      {"curl", "1", "native_failure 1", true},
      {"wget", "67 keep", "native_failure 1603", false},
      {"putty", "0 crash", "native_failure 139", false},
  };
  for (const auto& c : cases) {
    const NativeUninstallCommand target = package(c.name, c.behaviour);
    EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), target)), "installed") << c.name;
    EXPECT_EQ(shown(run_native_uninstall(machine_->api(), target, {}, elevated_)), c.expected) << c.name;
    EXPECT_EQ(present(c.name), !c.gone) << c.name;
  }
  ASSERT_FALSE(requests_.empty());
  const auto& first = requests_.front();
  EXPECT_EQ(first.package_name, "git");
  EXPECT_EQ(first.install_root.value, *machine_->to_host(kChocolateyRoot));
  EXPECT_EQ(first.executable_digest, digest_controlled_executable(package("git").target.executable));
  EXPECT_TRUE(uninstall_request_within_bounds(elevation::UninstallRequest{first}));
}

TEST_F(ChocolateyUninstallTest, APackageThatNoLongerMatchesIsRefusedBeforeTheClientRuns) {
  const auto reserved = [] {
    inv::ChocolateyUninstall target;
    target.target.package_name = "Chocolatey";
    target.target.install_root = std::string(kChocolateyRoot);
    return target;
  }();
  auto changed = package("git");
  ASSERT_TRUE(machine_->write_file(std::string(kChocolateyRoot) + "\\lib\\git\\git.nuspec", "<package/>"));
  auto moved = package("curl");
  moved.target.install_root = "C:\\Tools\\chocolatey";
  auto gone = package("vlc");
  std::filesystem::remove(*machine_->to_host(std::string(kChocolateyRoot) + "\\lib\\vlc\\vlc.nuspec"));
  auto other_program = package("wget");
  ASSERT_TRUE(machine_->install_tool_script(std::string(kChocolateyRoot) + "\\tools\\choco.exe", "#!/bin/sh\n"));
  other_program.target.executable =
      *command::identify_controlled_executable(*machine_->to_host(std::string(kChocolateyRoot) + "\\tools\\choco.exe"));

  struct Case {
    std::string name;
    inv::ChocolateyUninstall target;
    std::string state;
  };
  for (const auto& c : std::vector<Case>{{"reserved", reserved, "registration_changed"},
                                         {"changed", changed, "registration_changed"},
                                         {"moved", moved, "registration_changed"},
                                         {"gone", gone, "absent"},
                                         {"other program", other_program, "registration_changed"}}) {
    EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), c.target)), c.state) << c.name;
    EXPECT_EQ(shown(run_native_uninstall(machine_->api(), c.target, {}, elevated_)), "registration_changed") << c.name;
  }
  EXPECT_TRUE(requests_.empty());
}

// What runs elevated must be out of every other user's reach: the program and
// the folders above it, and the root itself must be the one the machine's
// environment names, not the fallback folder anyone may create.
TEST_F(ChocolateyUninstallTest, AClientOthersCouldHavePlacedNeverRunsElevated) {
  const auto writable = package("git");
  const auto host_root = *machine_->to_host(kChocolateyRoot);
  // The client, or the package folder whose scripts the client runs.
  for (const auto& path : {writable.target.executable.canonical_path, host_root / "lib" / "git"}) {
    std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const NativeUninstallCommand target = package("git");
    EXPECT_EQ(shown(run_native_uninstall(machine_->api(), target, {}, elevated_)), "unsupported") << path;
    std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
  }

  const NativeUninstallCommand fallback = package("curl");
  forget_machine_root();
  EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), fallback)), "installed");
  EXPECT_EQ(shown(run_native_uninstall(machine_->api(), fallback, {}, elevated_)), "unsupported");
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(present("git"));
  EXPECT_TRUE(present("curl"));
}

TEST_F(ChocolateyUninstallTest, AClientInTheRootItselfIsAccepted) {
  const std::string beside = std::string(kChocolateyRoot) + "\\choco.exe";
  ASSERT_TRUE(machine_->install_tool_script(beside, "#!/bin/sh\nexit 0\n"));
  std::filesystem::remove(*machine_->to_host(std::string(kChocolateyRoot) + "\\bin\\choco.exe"));
  const NativeUninstallCommand target = package("git");
  EXPECT_EQ(shown(query_native_uninstall_registration_state(machine_->api(), target)), "installed");
}

std::string broker_outcome(const elevation::HelperLaunchOutcome& outcome) {
  if (const auto* rejected = std::get_if<elevation::RejectedLaunch>(&outcome)) {
    return std::string(rejected->reason == elevation::LaunchRejectionReason::item_changed ? "changed " : "rejected ") +
           std::to_string(rejected->code);
  }
  const auto* started = std::get_if<elevation::UninstallProcess>(&outcome);
  if (started == nullptr) return "other";
  // The client is left unreaped for the requesting side; this test is that side.
  host::ProcessTreeWaitOptions wait;
  wait.poll_interval = std::chrono::milliseconds(20);
  const auto waited =
      host::wait_for_started_process_tree(started->pid, {}, host::testing::ClockForTests{}.clock(), wait);
  return waited ? "exit " + std::to_string(waited->exit_code) : "wait failed";
}

// The broker finds the client itself, by the request's digest, under the root
// the machine's environment names, and runs it only when neither it nor any
// folder above it could have been changed by anyone but the superuser.
TEST_F(ChocolateyUninstallTest, TheBrokerRunsTheClientOnlyFromARootOnlyTheSuperuserControls) {
  const auto host_root = *machine_->to_host(kChocolateyRoot);
  const auto request = [&](const inv::ChocolateyUninstall& target) {
    const auto& package = target.target;
    return elevation::UninstallRequest{elevation::ChocolateyUninstall{
        package.package_name, {host_root}, package.marker_digest, digest_controlled_executable(package.executable)}};
  };
  const auto with = [&](inv::ChocolateyUninstall target, auto change) {
    change(target.target);
    return request(target);
  };
  const auto described_anew = package("curl");
  ASSERT_TRUE(machine_->write_file(std::string(kChocolateyRoot) + "\\lib\\curl\\curl.nuspec", "<package/>"));
  const auto vanished = package("vlc");
  std::filesystem::remove_all(host_root / "lib" / "vlc");
  ASSERT_TRUE(machine_->write_file("C:\\Tools\\chocolatey\\lib\\wget\\wget.nuspec", "<package/>"));

  struct Case {
    std::string name;
    elevation::UninstallRequest request;
    std::string expected;
  };
  const std::vector<Case> per_package{
      {"installed", request(package("git")), "exit 0"},
      {"failing client", request(package("putty", "1")), "exit 1"},
      {"description changed", request(described_anew), "changed 13"},
      {"package gone", request(vanished), "changed 13"},
      {"reserved name", with(package("7zip"), [](auto& p) { p.package_name = "Chocolatey"; }), "changed 13"},
      {"other client", with(package("7zip"), [](auto& p) { p.executable.identity.inode += 1; }), "changed 13"},
      {"other marker", with(package("7zip"), [](auto& p) { p.marker_digest = std::string(64, 'a'); }), "changed 13"},
  };
  for (const auto& c : per_package)
    EXPECT_EQ(broker_outcome(run_elevated_uninstall_request(machine_->api(), c.request)), c.expected) << c.name;
  EXPECT_FALSE(present("git"));
  EXPECT_TRUE(present("curl"));
  EXPECT_TRUE(present("7zip"));

  // A root the environment does not name is refused even when its contents match.
  auto elsewhere = request(package("nodejs"));
  std::get<elevation::ChocolateyUninstall>(elsewhere).install_root.value = *machine_->to_host("C:\\Tools\\chocolatey");
  EXPECT_EQ(broker_outcome(run_elevated_uninstall_request(machine_->api(), elsewhere)), "changed 13");

  // Any folder on the way that others could write: the client, its folder, the
  // root, the package's folder and the one holding the packages, or the
  // folders above the whole machine.
  const auto nodejs = request(package("nodejs"));
  for (const auto& folder :
       {host_root / "bin", host_root, host_root / "lib" / "nodejs", host_root / "lib", folder_.path()}) {
    for (const auto bit : {std::filesystem::perms::group_write, std::filesystem::perms::others_write}) {
      std::filesystem::permissions(folder, bit, std::filesystem::perm_options::add);
      EXPECT_EQ(broker_outcome(run_elevated_uninstall_request(machine_->api(), nodejs)), "rejected 5") << folder;
      std::filesystem::permissions(folder, bit, std::filesystem::perm_options::remove);
    }
  }
  EXPECT_TRUE(present("nodejs"));

  // The fallback root under ProgramData is the same folder here, but anyone may
  // create it on a machine whose environment names none: nothing in it runs.
  forget_machine_root();
  EXPECT_EQ(broker_outcome(run_elevated_uninstall_request(machine_->api(), nodejs)), "rejected 50");
  EXPECT_TRUE(present("nodejs"));
}

// A client in the root itself is chosen when the one in bin carries another digest.
TEST_F(ChocolateyUninstallTest, TheBrokerChoosesTheClientWhoseDigestTheRequestNames) {
  const std::string beside = std::string(kChocolateyRoot) + "\\choco.exe";
  const auto in_bin = *machine_->to_host(std::string(kChocolateyRoot) + "\\bin\\choco.exe");
  std::ifstream in(in_bin);
  ASSERT_TRUE(machine_->install_tool_script(beside, std::string(std::istreambuf_iterator<char>(in), {})));
  auto target = package("git");
  target.target.executable = *command::identify_controlled_executable(*machine_->to_host(beside));
  const NativeUninstallCommand command = target;
  EXPECT_EQ(shown(run_native_uninstall(machine_->api(), command, {}, elevated_)), "ok");
  EXPECT_FALSE(present("git"));
}

// The whole way: the request crosses into a broker process of its own, which
// re-checks it against the machine and starts the stand-in client elevated;
// this side waits for it and reads the package's state afterwards.
TEST_F(ChocolateyUninstallTest, AnUninstallRunsThroughABrokerSession) {
  elevation::ElevationClientOptions options(host::testing::ClockForTests().steady());
  options.launcher = elevation::same_user_broker_launcher({{"QUILLMERE_STANDIN_ELEVATED", "1"}});
  options.broker_program = QUILLMERE_BROKER_TEST_HOST;
  options.handshake_limit = test_support::patience();
  auto client = std::make_shared<elevation::ElevationSessionClient>(std::move(options));
  ElevatedUninstallOptions elevated;
  elevated.launch = [client](elevation::LaunchRequest request) {
    return client->launch_elevated_helper(std::move(request));
  };
  elevated.poll_interval = std::chrono::milliseconds(20);
  const NativeUninstallCommand restarting = package("nodejs", "194");
  const NativeUninstallCommand kept = package("vlc", "67 keep");
  EXPECT_EQ(shown(run_native_uninstall(machine_->api(), restarting, {}, elevated)), "restart");
  EXPECT_EQ(shown(run_native_uninstall(machine_->api(), kept, {}, elevated)), "native_failure 1603");
  EXPECT_FALSE(present("nodejs"));
  EXPECT_TRUE(present("vlc"));
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
