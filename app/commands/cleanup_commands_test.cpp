#include "app/commands/cleanup_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <utime.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_test_support.h"
#include "app/commands/inline_commands.h"
#include "app/commands/running_program_test_support.h"
#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/command_cleaners.h"
#include "core/cleanup/model_stores/ai_model_preview.h"
#include "core/cleanup/toolchains/rust_toolchains.h"
#include "core/history/history_store.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/bind_mount.h"
#include "test_support/host_fixtures.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_cache_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'c');
}

// The program as the page drives it, over a generated home: HOME points at
// the fixture for the test's length, so the linux catalog resolves its roots there.
class CleanupCommands : public ::testing::Test {
 protected:
  CleanupCommands() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path() / ".cache").c_str(), 1);
    // The temporary-files rule measures the temporary folder: the fixture's, not the machine's.
    if (const char* temp = std::getenv("TMPDIR")) saved_temp_ = temp;
    fs::create_directories(home_.path() / "tmp");
    ::setenv("TMPDIR", (home_.path() / "tmp").c_str(), 1);
    write_cache_file(home_.path() / ".cache" / "pip" / "http" / "a.bin", 4000);
    write_cache_file(home_.path() / ".cache" / "pip" / "wheels" / "b.whl", 1000);
    write_cache_file(home_.path() / ".cache" / "electron" / "v1" / "zip.bin", 3000);
    write_cache_file(home_.path() / "Documents" / "keep.txt", 10);

    // Built as the program builds them; the test then hands its own stand-ins.
    CleanupCommandServices services{.icon_sources = *icon_sources_,
                                    .execution = {.cleanup = core::cleanup::host_cleanup_services()}};
    services.execution.cleanup.cleaners = &cleaners_;
    services.execution.cleanup.inventory = [] { return std::make_unique<core::cleanup::rules::InventoryFacts>(); };
    // The installed applications: an image editor whose process the guarded rule waits for.
    services.execution.cleanup.installed_applications = [] {
      platform::inventory::PlatformApplicationInventory facts;
      facts.applications.emplace_back();
      facts.applications.back().name = "GIMP";
      facts.applications.back().icon_path = "/opt/icons/gimp.png";
      return std::make_shared<const core::applications::catalog::ApplicationInventory>(
          core::applications::catalog::build_application_inventory_index(std::move(facts), true));
    };
    // The accounts of a fixture machine beside this machine's own: a custom
    // rule must keep clear of both.
    services.execution.cleanup.root_checker = core::cleanup::rules::host_custom_root_checker(
        [this](const core::shared::protected_paths::HostProtectionContext& context) {
          auto guard = core::shared::protected_paths::host_user_chosen_root_guard(context);
          guard.homes.insert(guard.homes.end(), fixture_guard_.homes.begin(), fixture_guard_.homes.end());
          guard.shared_temporary_folders.insert(guard.shared_temporary_folders.end(),
                                                fixture_guard_.shared_temporary_folders.begin(),
                                                fixture_guard_.shared_temporary_folders.end());
          return guard;
        });
    // What runs is the area's view, which holds only the processes this test started: a browser
    // test or a real image editor running beside the tests must not decide whether a guarded rule
    // is held.
    register_cleanup_commands(harness_.registry(), area_.area(), services);
    register_inline_commands(harness_.registry(), coordinator_, {.launcher = launcher_});
  }
  ~CleanupCommands() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    if (saved_temp_) {
      ::setenv("TMPDIR", saved_temp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The file system's time in the test's home, in the Unix milliseconds the area's clock is set in:
  // the files the test writes are stamped on it, and their ages count to the area's clock.
  [[nodiscard]] std::uint64_t file_system_ms() const {
    const auto now = core::cleanup::testing::file_system_time(home_.path());
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }

  static const json* find_rule(const json& scan, std::string_view id) {
    for (const auto& rule : scan["rules"]) {
      if (rule["ruleId"] == id) return &rule;
    }
    return nullptr;
  }

  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_temp_;
  test_support::TempFolder home_{"quillmere-cleanup-home"};
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  core::history::HistoryStore& history_ = area_.history();
  core::cleanup::SpecialCleanerRegistry cleaners_;
  platform::host::testing::RecordingLauncher launcher_;
  std::shared_ptr<ApplicationIconSources> icon_sources_ = std::make_shared<ApplicationIconSources>();
  core::shared::protected_paths::UserChosenRootGuard fixture_guard_;
  testing::CommandHarness harness_;
};

TEST_F(CleanupCommands, ScanListsTheRulesWithBytesAndExecuteDeletesExactlyThoseIntoTheHistory) {
  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(scan.value["schemaVersion"], "1.9");
  const auto* pip = find_rule(scan.value, "app.pip-cache");
  const auto* electron = find_rule(scan.value, "app.electron-cache");
  ASSERT_NE(pip, nullptr) << scan.text;
  ASSERT_NE(electron, nullptr);
  EXPECT_EQ((*pip)["bytes"], 5000);
  EXPECT_EQ((*pip)["status"], "found");
  EXPECT_EQ((*pip)["selectable"], true);
  ASSERT_EQ((*pip)["sources"].size(), 2U);
  EXPECT_EQ((*pip)["sources"][0]["path"], (home_.path() / ".cache" / "pip" / "http").string());
  EXPECT_EQ((*pip)["sources"][0]["bytes"], 4000);
  EXPECT_EQ((*electron)["bytes"], 3000);
  EXPECT_GE(scan.value["reclaimableBytes"].get<std::uint64_t>(), 8000U);

  // The user unselects the electron cache and cleans the pip cache alone.
  const json args = {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                     {"scanScope", {{"mode", "standard"}}},
                     {"excludedPaths", json::array()},
                     {"deepCleanupOperationId", "deep-42"}};
  const auto executed = harness_.call("execute_cleanup", args);
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["releasedBytes"], 5000);
  EXPECT_EQ(executed.value["historySaved"], true);
  ASSERT_EQ(executed.value["actions"].size(), 1U);
  EXPECT_EQ(executed.value["actions"][0]["status"], "completed");
  EXPECT_EQ(executed.value["actions"][0]["reasonCode"], nullptr);
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "http" / "a.bin"));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "wheels" / "b.whl"));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip"));  // a whole-root rule: the cache folder goes too
  EXPECT_TRUE(fs::exists(home_.path() / ".cache" / "electron" / "v1" / "zip.bin"));
  EXPECT_TRUE(fs::exists(home_.path() / "Documents" / "keep.txt"));

  auto listed = history_.list_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().operation_id, "deep-42");
  EXPECT_EQ(listed->front().released_bytes, std::optional<std::uint64_t>(5000));
}

// The scope, request and close records as the page sends them: the defaulted fields of a custom
// scope and of a request may be left out, and each refusal names what was wrong in the
// framework's words.
TEST_F(CleanupCommands, ScopeRequestAndCloseRecordsReadWithTheirDefaultsAndRefusals) {
  struct Case {
    std::string command;
    json args;
    std::string refusal;  // empty: the command runs
  };
  const auto scan = [](json scope) { return json{{"scanScope", std::move(scope)}, {"excludedPaths", json::array()}}; };
  const auto execute = [](json request) {
    return json{{"request", std::move(request)}, {"excludedPaths", json::array()}, {"deepCleanupOperationId", "op"}};
  };
  const auto close = [](json request) { return json{{"request", std::move(request)}}; };
  const std::string in_scan = "invalid args `scanScope` for command `scan_cleanup_candidates`: ";
  const std::string in_execute = "invalid args `request` for command `execute_cleanup`: ";
  const std::string in_close = "invalid args `request` for command `close_cleanup_applications`: ";
  const std::vector<Case> cases{
      {"scan_cleanup_candidates", scan({{"mode", "custom"}, {"rules", json::array()}}), ""},
      {"scan_cleanup_candidates", scan(json::array({"custom", json::array()})), ""},
      {"scan_cleanup_candidates", scan({{"mode", "standard"}, {"volumeMountPoints", json::array()}}), ""},
      {"scan_cleanup_candidates", scan(json::array({"custom"})),
       in_scan + "invalid length 0, expected struct variant CleanupScanScope::Custom with 3 elements"},
      {"scan_cleanup_candidates", scan(json::array({"custom", json::array(), true, 7, 1})),
       in_scan + "invalid length 4, expected 3 elements in sequence"},
      {"scan_cleanup_candidates", scan(json::array({"standard", 1})),
       in_scan + "invalid length 1, expected 0 elements in sequence"},
      {"scan_cleanup_candidates", scan({{"mode", "custom"}, {"rules", json::array()}, {"extra", 1}}),
       in_scan + "unknown field `extra`, expected one of `rules`, `includeStandardRules`, `scanId`"},
      {"scan_cleanup_candidates", scan({{"mode", "custom"}, {"rules", json::array()}, {"scanId", -1}}),
       in_scan + "invalid value: integer `-1`, expected u64"},
      {"scan_cleanup_candidates", scan({{"mode", "selectedVolumes"}}), in_scan + "missing field `volumeMountPoints`"},
      {"scan_cleanup_candidates", scan({{"mode", 1}}),
       in_scan + "invalid type: integer `1`, expected variant identifier"},
      {"scan_cleanup_candidates", scan("standard"),
       in_scan + "invalid type: string \"standard\", expected internally tagged enum CleanupScanScope"},
      {"execute_cleanup",
       execute(json::array({json::array({"app.pip-cache"}), false, json::array(), json::array(), 1})),
       in_execute + "invalid length 5, expected fewer elements in array"},
      {"execute_cleanup", execute(json::array({json::array({"app.pip-cache"})})),
       in_execute + "invalid length 1, expected struct CleanupRequest with 4 elements"},
      {"execute_cleanup", execute({{"ruleIds", json::array()}, {"dryRun", true}, {"projectRoots", nullptr}}),
       in_execute + "invalid type: null, expected a sequence"},
      {"execute_cleanup",
       execute({{"ruleIds", json::array()},
                {"dryRun", true},
                {"sourceSelections", json::array({{{"ruleId", "a"}, {"mode", "Include"}, {"paths", json::array()}}})}}),
       in_execute + "unknown variant `Include`, expected `include` or `exclude`"},
      {"close_cleanup_applications", close({{"ruleIds", json::array()}}), in_close + "missing field `mode`"},
      {"close_cleanup_applications", close(json::array({json::array()})),
       in_close + "invalid length 1, expected struct CleanupApplicationCloseRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = harness_.call(c.command, c.args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << answer.text;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, json(c.refusal).dump());
    }
  }
}

TEST_F(CleanupCommands, ExcludedFoldersAreNeitherMeasuredNorDeleted) {
  const auto kept = home_.path() / ".cache" / "pip" / "http";
  const json excluded = json::array({kept.string()});
  const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", nullptr}, {"excludedPaths", excluded}});
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ((*find_rule(scan.value, "app.pip-cache"))["bytes"], 1000);
  const json args = {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                     {"scanScope", nullptr},
                     {"excludedPaths", excluded},
                     {"deepCleanupOperationId", "deep-43"}};
  const auto executed = harness_.call("execute_cleanup", args);
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_TRUE(fs::exists(kept / "a.bin"));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "wheels" / "b.whl"));
}

TEST_F(CleanupCommands, RefusedRequestsAnswerCommandErrorsAndCancelsAnswerNull) {
  EXPECT_EQ(harness_.call("cancel_cleanup_scan").value, nullptr);
  EXPECT_EQ(harness_.call("cancel_cleanup_execution").value, nullptr);
  struct Case {
    std::string command;
    json args;
    std::string code;
  };
  const std::vector<Case> cases{
      {"execute_cleanup",
       {{"request", {{"ruleIds", json::array()}, {"dryRun", false}}}, {"deepCleanupOperationId", "d"}},
       "invalidInput"},
      {"execute_cleanup",
       {{"request", {{"ruleIds", {"app.nothing"}}, {"dryRun", false}}}, {"deepCleanupOperationId", "d"}},
       "invalidInput"},
      {"execute_cleanup",
       {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
        {"scanScope", {{"mode", "custom"}, {"rules", json::array()}, {"includeStandardRules", true}}},
        {"deepCleanupOperationId", "d"}},
       "operationFailed"},
      {"scan_cleanup_candidates", {{"excludedPaths", {"relative"}}}, "invalidInput"},
      {"close_cleanup_applications", {{"request", {{"ruleIds", json::array()}, {"mode", "graceful"}}}}, "invalidInput"},
      {"close_cleanup_applications",
       {{"request", {{"ruleIds", {"app.pip-cache"}}, {"mode", "force"}}}},
       "invalidInput"},
  };
  for (const auto& c : cases) {
    const auto answer = harness_.call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value.value("code", ""), c.code) << c.command << ": " << answer.text;
  }
  EXPECT_TRUE(fs::exists(home_.path() / ".cache" / "pip" / "http" / "a.bin"));
}

// One file written after the scan keeps itself, not the cache around it: the
// rest goes entry by entry, the expected bytes are what the scan showed, and a
// page that sends no scan start is held to the start the program kept.
TEST_F(CleanupCommands, AFileAddedAfterTheScanStaysAloneAndTheRestOfTheCacheGoes) {
  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  ASSERT_EQ((*find_rule(scan.value, "app.pip-cache"))["bytes"], 5000);
  // The scan started before its answer came; the file is stamped after the start, to the
  // millisecond the program keeps it.
  core::cleanup::testing::let_the_file_clock_pass(
      home_.path(), core::cleanup::testing::file_system_time(home_.path()) + std::chrono::milliseconds(1));
  const auto added = home_.path() / ".cache" / "pip" / "http" / "added.bin";
  write_cache_file(added, 777);

  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                                        {"scanScope", {{"mode", "standard"}}},
                                        {"deepCleanupOperationId", "deep-added"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  ASSERT_EQ(executed.value["actions"].size(), 1U);
  const auto& action = executed.value["actions"][0];
  EXPECT_EQ(action["bytesExpected"], 5000);
  EXPECT_EQ(action["releasedBytes"], 5000);
  EXPECT_EQ(action["failedItemCount"], 1);
  EXPECT_EQ(executed.value["expectedBytes"], 5000);
  EXPECT_TRUE(fs::exists(added));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "http" / "a.bin"));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "wheels"));
}

// A folder of another file system mounted inside a cache is neither measured
// nor touched; the cache around it is cleaned, and the result and the history
// name why the mount stayed.
TEST_F(CleanupCommands, AMountInsideACacheIsLeftOutWithItsReason) {
  test_support::TempFolder elsewhere{"quillmere-cleanup-mounted"};
  write_cache_file(elsewhere.path() / "wheel.whl", 9000);
  const auto mirror = home_.path() / ".cache" / "pip" / "mirror";
  fs::create_directories(mirror);
  test_support::BindMount mount(elsewhere.path(), mirror);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();

  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const auto* pip = find_rule(scan.value, "app.pip-cache");
  ASSERT_NE(pip, nullptr);
  EXPECT_EQ((*pip)["bytes"], 5000);

  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                                        {"scanScope", {{"mode", "standard"}}},
                                        {"deepCleanupOperationId", "deep-mount"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  const auto& action = executed.value["actions"][0];
  EXPECT_EQ(action["releasedBytes"], 5000);
  EXPECT_EQ(action["status"], "partial");
  EXPECT_EQ(action["reasonCode"], "mountedFileSystem");
  EXPECT_TRUE(fs::exists(elsewhere.path() / "wheel.whl"));
  EXPECT_TRUE(fs::exists(mirror / "wheel.whl"));
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "pip" / "http"));

  auto listed = history_.list_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  const auto* details = listed->front().details.deep_cleanup_details();
  ASSERT_TRUE(details != nullptr && details->cleanup);
  ASSERT_EQ(details->cleanup->actions.size(), 1U);
  EXPECT_EQ(details->cleanup->actions[0].reason_code, core::history::CleanupReasonCode::mountedFileSystem);
  // All the rule could free went: the mount left in place is not a failure, here or in the history.
  EXPECT_EQ(executed.value["failedItemCount"], 0);
  EXPECT_EQ(listed->front().failed_item_count, 0U);
  EXPECT_EQ(listed->front().outcome, core::history::OperationOutcome::completed);
}

// A cache folder that is a link, in a home reached through a link, is never
// followed; the scan says it skipped it, as it says of every root it skipped,
// and names the root with its reason for the page to show.
TEST_F(CleanupCommands, ALinkedCacheRootIsReportedAsSkippedWithItsReason) {
  const auto real_home = home_.path() / "real-home";
  write_cache_file(home_.path() / "elsewhere" / "yarn" / "v6" / "pkg.tgz", 2000);
  fs::create_directories(real_home / ".cache");
  fs::create_directory_symlink(home_.path() / "elsewhere" / "yarn", real_home / ".cache" / "yarn");
  fs::create_directory_symlink(real_home, home_.path() / "linked-home");
  ::setenv("HOME", (home_.path() / "linked-home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_.path() / "linked-home" / ".cache").c_str(), 1);

  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const auto* yarn = find_rule(scan.value, "app.yarn-cache");
  ASSERT_NE(yarn, nullptr) << scan.text;
  EXPECT_EQ((*yarn)["bytes"], 0);
  EXPECT_EQ((*yarn)["status"], "limited");
  EXPECT_EQ(
      (*yarn)["leftOutRoots"],
      json::array({{{"path", (home_.path() / "linked-home" / ".cache" / "yarn").string()}, {"reason", "linked"}}}))
      << scan.text;
  EXPECT_GE(scan.value["warningCount"].get<std::uint64_t>(), 1U);
  EXPECT_TRUE(fs::exists(home_.path() / "elsewhere" / "yarn" / "v6" / "pkg.tgz"));
}

// A cache folder swapped for a link between the scan and the run is left alone, and the run says
// so: the result and the history name the location with its reason, and a run that freed none of
// what the user confirmed is not "completed".
TEST_F(CleanupCommands, ACacheSwappedForALinkAfterTheScanIsNamedAsSkippedAndTheRunIsNotCompleted) {
  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  ASSERT_EQ((*find_rule(scan.value, "app.pip-cache"))["bytes"], 5000);
  const auto pip = home_.path() / ".cache" / "pip";
  const auto elsewhere = home_.path() / "elsewhere-pip";
  fs::rename(pip, elsewhere);
  fs::create_directory_symlink(elsewhere, pip);

  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"app.pip-cache"}}, {"dryRun", false}}},
                                        {"scanScope", {{"mode", "standard"}}},
                                        {"deepCleanupOperationId", "deep-swapped"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  ASSERT_EQ(executed.value["actions"].size(), 1U);
  const auto& action = executed.value["actions"][0];
  EXPECT_EQ(action["status"], "failed") << executed.text;
  EXPECT_EQ(action["reasonCode"], "itemsSkipped");
  EXPECT_EQ(action["releasedBytes"], 0);
  EXPECT_EQ(action["leftOutRoots"], json::array({{{"path", pip.string()}, {"reason", "linked"}}})) << executed.text;
  EXPECT_EQ(executed.value["failedItemCount"], 1);
  EXPECT_TRUE(fs::exists(elsewhere / "http" / "a.bin"));

  auto listed = history_.list_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_NE(listed->front().outcome, core::history::OperationOutcome::completed);
  EXPECT_EQ(listed->front().failed_item_count, 1U);
  const auto* details = listed->front().details.deep_cleanup_details();
  ASSERT_TRUE(details != nullptr && details->cleanup);
  ASSERT_EQ(details->cleanup->actions.size(), 1U);
  EXPECT_EQ(details->cleanup->actions[0].left_out_roots,
            (std::vector<core::history::CleanupLeftOutRoot>{{pip.string(), core::history::LeftOutRootReason::linked}}));
}

json custom_scope(const std::string& root) {
  const json rule = {{"schemaVersion", 1}, {"id", "sweep"},         {"name", "Sweep"},
                     {"roots", {root}},    {"namePatterns", {"*"}}, {"modifiedTime", {{"mode", "any"}}},
                     {"recursive", true}};
  return {{"mode", "custom"}, {"rules", {rule}}, {"includeStandardRules", false}};
}

// A rule of the user's own rooted at a parent of another account's home or of
// a shared temporary folder is refused by the scan and by the cleanup alike,
// before anything is deleted; a sibling folder of the same parent stays
// cleanable.
TEST_F(CleanupCommands, CustomRulesNeverTakeAFolderThatHoldsAHomeOrASharedTemporaryFolder) {
  const auto machine = home_.path() / "machine";
  const auto key = machine / "home" / "alice" / ".ssh" / "id_ed25519";
  const auto notes = machine / "home" / "alice" / "notes.log";
  const auto shared = machine / "var" / "tmp" / "job.log";
  const auto log = machine / "var" / "log" / "app.log";
  for (const auto& file : {key, notes, shared, log}) write_cache_file(file, 10);
  fixture_guard_.homes = {machine / "home" / "alice"};
  fixture_guard_.shared_temporary_folders = {machine / "var" / "tmp"};

  const auto execute = [&](const std::string& root) {
    return harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"custom.sweep"}}, {"dryRun", false}}},
                                             {"scanScope", custom_scope(root)},
                                             {"deepCleanupOperationId", "deep-guard"}});
  };
  const std::string home_parent = (machine / "home").string();
  for (const auto& root : {home_parent, home_parent + "/", home_parent + "/.", (machine / "var").string()}) {
    const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", custom_scope(root)}});
    EXPECT_FALSE(scan.ok) << root << ": " << scan.text;
    const auto executed = execute(root);
    EXPECT_FALSE(executed.ok) << root << ": " << executed.text;
  }
  for (const auto& file : {key, notes, shared, log}) EXPECT_TRUE(fs::exists(file)) << file;

  auto scope = custom_scope((machine / "var" / "log").string());
  const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", scope}});
  ASSERT_TRUE(scan.ok) << scan.text;
  ASSERT_EQ(scan.value["rules"].size(), 1U);
  EXPECT_EQ(scan.value["rules"][0]["bytes"], 10);
  scope["scanId"] = scan.value["customScanId"];
  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"custom.sweep"}}, {"dryRun", false}}},
                                        {"scanScope", scope},
                                        {"deepCleanupOperationId", "deep-guard"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(key));
  EXPECT_TRUE(fs::exists(shared));
}

// A folder of the user's own rules that the scan will not take is refused with the reason the
// page tells in its own words (a plain "failed" would leave the user guessing) and the folder as
// the page gave it, among others, so the page can point at it; nothing is scanned, and asking
// again would change nothing.
// The folders both tests of refused custom folders give: a sound one ("scratch", holding a file)
// and a link to it in the home, and a fixture machine whose home is another account's.
struct RefusableFolders {
  fs::path real, machine;
};
RefusableFolders refusable_folders(const fs::path& home) {
  const auto real = home / "scratch";
  write_cache_file(real / "old.tmp", 10);
  fs::create_directory_symlink(real, home / "scratch-link");
  fs::create_directories(home / "machine" / "home" / "alice");
  return {real, home / "machine"};
}

TEST_F(CleanupCommands, ACustomRootTheScanRefusesNamesTheFolderAndItsReason) {
  const auto [real, machine] = refusable_folders(home_.path());
  fixture_guard_.homes = {machine / "home" / "alice"};
  const struct {
    fs::path root;
    std::string_view reason;
  } cases[] = {
      {home_.path(), "customRootProtected"},
      {home_.path() / "Documents", "customRootProtected"},
      {machine / "home", "customRootProtected"},
      {home_.path() / "scratch-link", "customRootLinked"},
      {home_.path() / "scratch-link" / "inner", "customRootLinked"},
      {real / "old.tmp", "customRootNotFolder"},
  };
  fs::create_directories(real / "inner");
  for (const auto& c : cases) {
    // The refused folder comes after a sound one.
    auto scope = custom_scope(real.string());
    const std::string given = c.root.string();
    scope["rules"][0]["roots"].push_back(given);
    const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", scope}});
    ASSERT_FALSE(scan.ok) << c.root;
    EXPECT_EQ(scan.value["details"]["reason"], c.reason) << c.root << ": " << scan.text;
    EXPECT_EQ(scan.value["details"]["path"], given) << scan.text;
    EXPECT_EQ(scan.value["retryable"], false) << c.root;
  }
  EXPECT_TRUE(fs::exists(real / "old.tmp"));
  // A sound folder beside them is scanned.
  const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", custom_scope(real.string())}});
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(scan.value["rules"][0]["bytes"], 10);
}

// The folders a rule of the user's own is given are checked before any scan: every one refused is
// answered at once, in the order given, each with its reason and, for a protected one, why; a
// sound folder and one not there are not; a request beyond its bounds is refused whole.
TEST_F(CleanupCommands, EveryFolderARuleCannotUseIsAnsweredWithItsOwnReason) {
  const auto [real, machine] = refusable_folders(home_.path());
  fs::create_directories(machine / "var" / "tmp");
  fixture_guard_.homes = {machine / "home" / "alice"};
  fixture_guard_.shared_temporary_folders = {machine / "var" / "tmp"};
  const std::vector<std::string> roots{real.string(),
                                       home_.path().string(),
                                       (home_.path() / "Documents").string(),
                                       (machine / "var" / "tmp").string(),
                                       (machine / "home").string(),
                                       (home_.path() / "scratch-link").string(),
                                       (real / "old.tmp").string(),
                                       (home_.path() / "gone").string()};
  const auto checked = harness_.call("check_custom_cleanup_roots", {{"roots", roots}});
  ASSERT_TRUE(checked.ok) << checked.text;
  const json expected = json::array({
      {{"path", roots[1]}, {"reason", "customRootProtected"}, {"protection", "home"}},
      {{"path", roots[2]}, {"reason", "customRootProtected"}, {"protection", "userFolder"}},
      {{"path", roots[3]}, {"reason", "customRootProtected"}, {"protection", "sharedTemporary"}},
      {{"path", roots[4]}, {"reason", "customRootProtected"}, {"protection", "holdsHome"}},
      {{"path", roots[5]}, {"reason", "customRootLinked"}, {"protection", nullptr}},
      {{"path", roots[6]}, {"reason", "customRootNotFolder"}, {"protection", nullptr}},
  });
  EXPECT_EQ(checked.value, expected) << checked.text;

  const auto too_many = harness_.call("check_custom_cleanup_roots", {{"roots", std::vector<std::string>(161, real.string())}});
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value["code"], "invalidInput") << too_many.text;
  const auto with_nul = harness_.call("check_custom_cleanup_roots", {{"roots", {real.string() + std::string(1, '\0')}}});
  EXPECT_FALSE(with_nul.ok);
}

// The scope and the request are read as the page sends them: defaults where a key may be left
// out, the age filter's tag also by its position, and every other slip refused before the command
// runs, with the reader's words.
TEST_F(CleanupCommands, TheScopeAndTheRequestAreReadWithTheirDefaultsAndRefusedInTheReadersWords) {
  const auto scratch = home_.path() / "scratch";
  write_cache_file(scratch / "new.tmp", 10);
  const auto scope_with = [&](const json& changes) {
    auto scope = custom_scope(scratch.string());
    scope["rules"][0].merge_patch(changes);
    return scope;
  };
  // A filter by name and one by position are one filter; an unknown key of a record that skips
  // them, or of the standard scope, changes nothing.
  for (const auto& scope : {scope_with({{"modifiedTime", {{"mode", "newerThan"}, {"days", 30}}}}),
                            scope_with({{"modifiedTime", {{"mode", 2}, {"days", 30}}}}),
                            scope_with({{"modifiedTime", {{"mode", "any"}, {"days", "ignored"}}}}),
                            scope_with({{"minimumBytes", nullptr}, {"maximumBytes", 10}})}) {
    const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", scope}});
    ASSERT_TRUE(scan.ok) << scope.dump() << ": " << scan.text;
    EXPECT_EQ(scan.value["rules"][0]["bytes"], 10) << scope.dump();
  }
  const auto bare_custom =
      harness_.call("scan_cleanup_candidates", {{"scanScope", {{"mode", "custom"}, {"rules", json::array()}}}});
  ASSERT_TRUE(bare_custom.ok) << bare_custom.text;
  EXPECT_EQ(bare_custom.value["rules"], json::array()) << "the standard rules are left out unless asked for";
  EXPECT_TRUE(harness_.call("scan_cleanup_candidates", {{"scanScope", {{"mode", "standard"}, {"rules", 7}}}}).ok);

  const std::string ten_keys =
      "`schemaVersion`, `id`, `name`, `roots`, `namePatterns`, `minimumBytes`, `maximumBytes`, `modifiedTime`, "
      "`recursive`, `removeEmptyDirectories`";
  struct Case {
    std::string command;
    std::string key;
    json value;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"scan_cleanup_candidates", "scanScope", {{"mode", "custom"}}, "missing field `rules`"},
      {"scan_cleanup_candidates", "scanScope", json::object(), "missing field `mode`"},
      {"scan_cleanup_candidates", "scanScope", {{"mode", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {"scan_cleanup_candidates",
       "scanScope",
       {{"mode", "Custom"}},
       "unknown variant `Custom`, expected one of `standard`, `selectedVolumes`, `custom`"},
      {"scan_cleanup_candidates",
       "scanScope",
       {{"mode", "selectedVolumes"}, {"volumeMountPoints", {"/"}}, {"all", true}},
       "unknown field `all`, expected `volumeMountPoints`"},
      {"scan_cleanup_candidates",
       "scanScope",
       {{"mode", "custom"}, {"rules", json::array()}, {"scan", 1}},
       "unknown field `scan`, expected one of `rules`, `includeStandardRules`, `scanId`"},
      {"scan_cleanup_candidates", "scanScope", scope_with({{"colour", "red"}}),
       "unknown field `colour`, expected one of " + ten_keys},
      {"scan_cleanup_candidates", "scanScope", scope_with({{"modifiedTime", {{"mode", 3}, {"days", 30}}}}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"scan_cleanup_candidates", "scanScope", scope_with({{"modifiedTime", {{"mode", "olderThan"}, {"days", -1}}}}),
       "invalid value: integer `-1`, expected u64"},
      {"scan_cleanup_candidates", "scanScope", scope_with({{"modifiedTime", {{"mode", "olderThan"}, {"days", 1.5}}}}),
       "invalid type: floating point `1.5`, expected u64"},
      {"scan_cleanup_candidates", "scanScope",
       scope_with({{"modifiedTime", {{"mode", "olderThan"}, {"days", 1}, {"hours", 2}}}}),
       "unknown field `hours`, expected `days`"},
      {"execute_cleanup",
       "request",
       {{"ruleIds", {"custom.sweep"}},
        {"dryRun", true},
        {"sourceSelections", {{{"ruleId", "custom.sweep"}, {"mode", "Include"}, {"paths", json::array()}}}}},
       "unknown variant `Include`, expected `include` or `exclude`"},
      {"execute_cleanup",
       "request",
       {{"ruleIds", {"custom.sweep"}},
        {"dryRun", true},
        {"sourceSelections",
         {{{"ruleId", "custom.sweep"}, {"mode", "exclude"}, {"paths", json::array()}, {"all", 1}}}}},
       "unknown field `all`, expected one of `ruleId`, `mode`, `paths`"},
      {"execute_cleanup", "request", {{"ruleIds", json::array()}}, "missing field `dryRun`"},
  };
  for (const auto& c : cases) {
    json args = {{c.key, c.value}, {"deepCleanupOperationId", "d"}};
    const auto answer = harness_.call(c.command, args);
    EXPECT_FALSE(answer.ok) << c.value.dump();
    EXPECT_EQ(answer.value, "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.refusal)
        << c.value.dump();
  }
  EXPECT_TRUE(fs::exists(scratch / "new.tmp"));
}

// What no run could ever carry out is the user's to change, not to retry: each is refused as
// invalid, not retryable, with the reason the page tells where it has one, and nothing is deleted.
TEST_F(CleanupCommands, RequestsThatCanNeverRunAreRefusedAsInvalidNotAsFailures) {
  const auto scratch = home_.path() / "scratch";
  write_cache_file(scratch / "old.tmp", 10);
  auto bad_id = custom_scope(scratch.string());
  bad_id["rules"][0]["id"] = "sweep_one";
  const auto pip = home_.path() / ".cache" / "pip";
  const auto execute_pip = [](const json& paths) {
    return json{{"request",
                 {{"ruleIds", {"app.pip-cache"}},
                  {"dryRun", false},
                  {"sourceSelections", {{{"ruleId", "app.pip-cache"}, {"mode", "include"}, {"paths", paths}}}}}},
                {"scanScope", {{"mode", "standard"}}},
                {"deepCleanupOperationId", "deep-refused"}};
  };
  const struct {
    std::string name;
    std::string command;
    json args;
    std::optional<std::string> reason;
  } cases[] = {
      {"a kernel file system",
       "scan_cleanup_candidates",
       {{"scanScope", custom_scope("/proc")}},
       "customRootProtected"},
      {"a relative root", "scan_cleanup_candidates", {{"scanScope", custom_scope("scratch")}}, std::nullopt},
      {"a root with ..",
       "scan_cleanup_candidates",
       {{"scanScope", custom_scope((home_.path() / "Documents" / ".." / "scratch").string())}},
       std::nullopt},
      {"a rule id with _", "scan_cleanup_candidates", {{"scanScope", bad_id}}, std::nullopt},
      {"a source the scan never found", "execute_cleanup", execute_pip({(pip / "not-found").string()}), "itemChanged"},
      {"a source outside the rule", "execute_cleanup", execute_pip({(home_.path() / "Documents").string()}),
       "itemChanged"},
      {"a relative source", "execute_cleanup", execute_pip({"pip/http"}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = harness_.call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value.value("code", ""), "invalidInput") << c.name << ": " << answer.text;
    EXPECT_EQ(answer.value.value("retryable", true), false) << c.name;
    if (c.name == "a kernel file system") {
      EXPECT_EQ(answer.value["details"].value("path", ""), "/proc") << answer.text;
    }
    if (c.reason) {
      EXPECT_EQ(answer.value["details"].value("reason", ""), *c.reason) << c.name << ": " << answer.text;
    } else {
      EXPECT_FALSE(answer.value["details"].contains("reason")) << c.name << ": " << answer.text;
    }
  }
  EXPECT_TRUE(fs::exists(scratch / "old.tmp"));
  EXPECT_TRUE(fs::exists(pip / "http" / "a.bin"));
  EXPECT_TRUE(fs::exists(home_.path() / "Documents" / "keep.txt"));
}

// The same on this machine's real folders, as the super-user: "/var" holds the
// shared temporary folder "/var/tmp".
TEST_F(CleanupCommands, AsTheSuperUserACustomRuleRootedAtVarIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user";
  for (const std::string root : {"/var", "/var/", "/var/."}) {
    const auto scan = harness_.call("scan_cleanup_candidates", {{"scanScope", custom_scope(root)}});
    EXPECT_FALSE(scan.ok) << root << ": " << scan.text;
    const auto executed =
        harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"custom.sweep"}}, {"dryRun", true}}},
                                          {"scanScope", custom_scope(root)},
                                          {"deepCleanupOperationId", "deep-var"}});
    EXPECT_FALSE(executed.ok) << root << ": " << executed.text;
  }
}

// The administrator check of previous installations answers one rule record; it
// starts no prompt where the Windows areas are not presented, and a declined
// prompt is a cancellation.
TEST(CleanupPrivilegedScan, AnswersOneRuleOnlyWhereWindowsIsPresented) {
  namespace windows_system = core::cleanup::windows_system;
  int prompts = 0;
  std::optional<platform::error::PlatformErrorCode> refuse;
  ApplicationIconSources icon_sources;
  CleanupCommandServices services{.icon_sources = icon_sources,
                                  .execution = {.cleanup = core::cleanup::host_cleanup_services()}};
  services.elevated_disk_cleanup.estimate =
      [&]() -> std::expected<windows_system::WindowsDiskCleanupEstimate, platform::error::PlatformError> {
    ++prompts;
    if (refuse) return std::unexpected(platform::error::make_platform_error(*refuse, "declined"));
    return windows_system::WindowsDiskCleanupEstimate{
        .availability = windows_system::WindowsDiskCleanupAvailability::Ready, .bytes = 7000, .item_count = 3};
  };
  // Two programs in one process, one presenting this machine and one the Windows areas: each
  // answers by its own setting.
  test_support::TempFolder runtime;
  const core::operations::testing::AreaServicesForTests area(runtime.path());
  testing::CommandHarness linux_program;
  register_cleanup_commands(linux_program.registry(), area.area(), services);
  services.windows_presented = true;
  testing::CommandHarness harness;
  register_cleanup_commands(harness.registry(), area.area(), services);
  const std::string command = "scan_windows_previous_installations_with_privileges";

  EXPECT_FALSE(linux_program.call(command).ok);
  EXPECT_EQ(prompts, 0);

  const auto answer = harness.call(command);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value.at("ruleId"), "special.windows-previous-installations") << answer.text;
  EXPECT_EQ(answer.value.at("bytes"), 7000) << answer.text;
  refuse = platform::error::PlatformErrorCode::UserCancelled;
  const auto declined = harness.call(command);
  EXPECT_EQ(declined.value.value("code", ""), "operationCancelled") << declined.text;
  EXPECT_FALSE(linux_program.call(command).ok);
  EXPECT_EQ(prompts, 2);
}

}  // namespace
}  // namespace quillmere::app::commands

namespace quillmere::app::commands {
namespace {

// A program running under a name a rule guards: a copy of sleep called "gimp".
class GuardedProcess : public testing::RunningProgram {
 public:
  explicit GuardedProcess(const fs::path& folder) : RunningProgram(installed_sleep(folder / "gimp")) {}

 private:
  static fs::path installed_sleep(const fs::path& program) {
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    return program;
  }
};

TEST_F(CleanupCommands, ARunningGuardedApplicationBlocksItsRuleUntilItIsClosed) {
  write_cache_file(home_.path() / ".cache" / "gimp" / "swap" / "tile.bin", 2048);
  test_support::TempFolder programs;
  GuardedProcess gimp(programs.path());
  ASSERT_TRUE(gimp.running());

  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const auto* rule = find_rule(scan.value, "app.gimp-cache");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ((*rule)["status"], "requiresClose");
  EXPECT_EQ((*rule)["runningProcesses"], json::array({"gimp"}));
  // The icon path the scan answers is one the page may then ask to be decoded.
  EXPECT_EQ(scan.value["applicationIcons"],
            json::parse(R"([{"processName":"gimp","iconPath":"/opt/icons/gimp.png"}])"));
  EXPECT_TRUE(icon_sources_->admits("/opt/icons/gimp.png"));
  EXPECT_FALSE(icon_sources_->admits("/opt/icons/other.png"));

  const json args = {{"request", {{"ruleIds", {"app.gimp-cache"}}, {"dryRun", false}}},
                     {"deepCleanupOperationId", "deep-gimp"}};
  const auto blocked = harness_.call("execute_cleanup", args);
  ASSERT_TRUE(blocked.ok) << blocked.text;
  EXPECT_EQ(blocked.value["actions"][0]["status"], "blocked");
  EXPECT_EQ(blocked.value["actions"][0]["reasonCode"], "runningProcesses");
  // Skipped while the application runs, which is not a failure of the cleanup.
  EXPECT_EQ(blocked.value["failedItemCount"], 0);
  EXPECT_EQ(blocked.value["record"]["outcome"], "completed");
  EXPECT_TRUE(fs::exists(home_.path() / ".cache" / "gimp" / "swap" / "tile.bin"));

  // The program runs the file of the rule's name in this home (its environment says so): the close
  // ends it by its identity.
  const auto closed =
      harness_.call("close_cleanup_applications", {{"request", {{"ruleIds", {"app.gimp-cache"}}, {"mode", "force"}}}});
  ASSERT_TRUE(closed.ok) << closed.text;
  EXPECT_EQ(closed.value["targets"][0]["targetId"], "app.gimp-cache");
  EXPECT_EQ(closed.value["targets"][0]["status"], "completed") << closed.text;
  EXPECT_EQ(closed.value["requestedProcessCount"], 1) << closed.text;
  EXPECT_EQ(closed.value["remainingProcessCount"], 0) << closed.text;
  EXPECT_TRUE(gimp.wait_ended());
  EXPECT_TRUE(fs::exists(home_.path() / ".cache" / "gimp" / "swap" / "tile.bin"));

  const auto cleaned = harness_.call("execute_cleanup", args);
  ASSERT_TRUE(cleaned.ok) << cleaned.text;
  EXPECT_EQ(cleaned.value["actions"][0]["status"], "completed") << cleaned.text;
  EXPECT_FALSE(fs::exists(home_.path() / ".cache" / "gimp" / "swap" / "tile.bin"));
}

// A browser standing in for Firefox as Debian installs it: a copy of the shell at the program file's
// place, kept running by `script` with Firefox's own arguments for the profile it works on.
class FirefoxProcess : public testing::RunningProgram {
 public:
  FirefoxProcess(const fs::path& program, const fs::path& profile,
                 const std::string& script = "while :; do sleep 1; done")
      : RunningProgram(program, {"-c", script, program.string(), "-profile", profile.string()}) {}
};

// "Close the application first" ends exactly the processes that hold the rule: the browser working on
// this home's profile, by its identity, never another home's of the same program; one that outlives
// the close leaves its rule not closed, and the run skips that rule until a forced close ends it.
TEST_F(CleanupCommands, TheCloseEndsOnlyThisHomesBrowserAndARuleWithABrowserLeftIsNotClosed) {
  const auto cache = home_.path() / ".cache/mozilla/firefox/abc.default-esr/cache2/entries/A1";
  const auto profile = home_.path() / ".mozilla/firefox/abc.default-esr";
  fs::create_directories(profile);
  test_support::TempFolder programs{"quillmere-cleanup-firefox"};
  test_support::TempFolder other_home{"quillmere-cleanup-other-home"};
  const auto program = programs.path() / "firefox-esr" / "firefox-esr";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sh", program);
  const auto close = [&](std::string_view mode) {
    const auto answer = harness_.call("close_cleanup_applications",
                                      {{"request", {{"ruleIds", {"app.firefox-cache"}}, {"mode", mode}}}});
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.value;
  };
  const auto execute = [&] {
    const auto executed =
        harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"app.firefox-cache"}}, {"dryRun", false}}},
                                          {"deepCleanupOperationId", "deep-firefox"}});
    EXPECT_TRUE(executed.ok) << executed.text;
    return executed.value["actions"][0];
  };

  write_cache_file(cache, 1500);
  FirefoxProcess mine(program, profile);
  FirefoxProcess others(program, other_home.path() / ".mozilla/firefox/xyz.default-esr");
  ASSERT_TRUE(mine.running());
  ASSERT_TRUE(others.running());
  auto closed = close("graceful");
  EXPECT_EQ(closed["matchedProcessCount"], 1) << closed;
  EXPECT_EQ(closed["requestedProcessCount"], 1) << closed;
  EXPECT_EQ(closed["failedTargetCount"], 0) << closed;
  EXPECT_EQ(closed["targets"][0]["status"], "completed") << closed;
  EXPECT_EQ(closed["targets"][0]["remainingProcesses"], json::array()) << closed;
  EXPECT_TRUE(mine.wait_ended());
  EXPECT_TRUE(others.running());
  auto action = execute();
  EXPECT_EQ(action["status"], "completed") << action;
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(others.running());

  // A browser that ignores the request: the close gives up at its deadline (the held clock runs it
  // there at once) and says the rule is not closed, naming what still runs.
  write_cache_file(cache, 1500);
  FirefoxProcess stubborn(program, profile, "trap '' TERM; while :; do sleep 1; done");
  ASSERT_TRUE(stubborn.running());
  area_.hold_monotonic_clock();
  closed = close("graceful");
  area_.release_monotonic_clock();
  // It ignores SIGTERM, so nothing in it would receive the request: it is not counted as asked.
  EXPECT_EQ(closed["requestedProcessCount"], 0) << closed;
  EXPECT_EQ(closed["failedTargetCount"], 1) << closed;
  EXPECT_EQ(closed["targets"][0]["status"], "failed") << closed;
  EXPECT_EQ(closed["targets"][0]["remainingProcesses"], json::array({"firefox-esr"})) << closed;
  EXPECT_TRUE(stubborn.running());
  action = execute();
  EXPECT_EQ(action["status"], "blocked") << action;
  EXPECT_EQ(action["reasonCode"], "runningProcesses") << action;
  EXPECT_EQ(action["releasedBytes"], 0) << action;
  EXPECT_TRUE(fs::exists(cache));

  // Force quit ends the same process.
  closed = close("force");
  EXPECT_EQ(closed["targets"][0]["status"], "completed") << closed;
  EXPECT_TRUE(stubborn.wait_ended());
  EXPECT_EQ(execute()["status"], "completed");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(others.running());
}

}  // namespace
}  // namespace quillmere::app::commands

namespace quillmere::app::commands {
namespace {

void write_tool_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A model store, a toolchain and a package cache, each with its own cleaner,
// previewed by the scan and cleaned by one execution into one history record.
TEST_F(CleanupCommands, SpecialCleanersPreviewAndCleanTheirStoresIntoTheHistory) {
  const auto home = home_.path();
  write_cache_file(home / ".cache" / "huggingface" / "hub" / "models--org--m" / "blobs" / "b", 3000);
  write_cache_file(home / ".rustup" / "toolchains" / "stable-x" / "lib" / "a", 10);
  write_cache_file(home / ".rustup" / "toolchains" / "old-x" / "lib" / "a", 2000);
  test_support::TempFolder tools;
  const auto toolchains = (home / ".rustup" / "toolchains").string();
  write_tool_script(tools.path() / "rustup",
                    "case \"$*\" in\n"
                    "  'toolchain list -v') echo 'stable-x (active, default) " +
                        toolchains +
                        "/stable-x'\n"
                        "    [ -d '" +
                        toolchains + "/old-x' ] && echo 'old-x " + toolchains +
                        "/old-x'; exit 0;;\n"
                        "  'override list') echo 'no overrides';;\n"
                        "  'toolchain uninstall -- old-x') rm -rf '" +
                        toolchains +
                        "/old-x';;\n"
                        "  *) exit 9;;\nesac\n");
  const auto marker = (tools.path() / "cleaned").string();
  write_tool_script(
      tools.path() / "conda",
      "case \"$*\" in\n"
      "  *--dry-run*) if [ -f '" +
          marker +
          "' ]; then echo '{\"success\":true}'; else echo "
          "'{\"success\":true,\"tarballs\":{\"pkg_sizes\":{\"/p\":{\"a.conda\":700}},\"total_size\":700}}'; fi;;\n"
          "  *) touch '" +
          marker + "'; echo '{\"success\":true}';;\nesac\n");
  const auto tool = [&](std::string name) {
    return [path = tools.path() / name] {
      return std::optional(platform::command::identify_controlled_executable(path).value());
    };
  };
  const auto* hub = core::cleanup::model_stores::find_ai_model_provider("special.ai-model-hugging-face");
  cleaners_.add(core::cleanup::model_stores::make_ai_model_storage_cleaner(
      *hub, core::cleanup::model_stores::ai_model_preview_services(area_.area().processes())));
  cleaners_.add(core::cleanup::toolchains::make_rust_toolchains_cleaner(tool("rustup"), {}, area_.area().time()));
  cleaners_.add(core::cleanup::cleaners::make_conda_cache_cleaner(tool("conda"), area_.area().time()));

  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"special.ai-model-hugging-face", 3000}, {"special.rust-toolchains", 2000}, {"special.conda-cache", 700}};
  json ids = json::array();
  for (const auto& [id, bytes] : expected) {
    const auto* rule = find_rule(scan.value, id);
    ASSERT_NE(rule, nullptr) << id;
    EXPECT_EQ((*rule)["status"], "found") << id;
    EXPECT_EQ((*rule)["bytes"], bytes) << id;
    EXPECT_EQ((*rule)["selectable"], true) << id;
    ids.push_back(id);
  }
  const auto* models = find_rule(scan.value, "special.ai-model-hugging-face");
  EXPECT_EQ((*models)["group"], "ai");
  EXPECT_EQ((*models)["sources"][0]["path"], (home / ".cache" / "huggingface" / "hub" / "models--org--m").string());

  const json args = {{"request", {{"ruleIds", ids}, {"dryRun", false}}}, {"deepCleanupOperationId", "deep-special"}};
  const auto executed = harness_.call("execute_cleanup", args);
  ASSERT_TRUE(executed.ok) << executed.text;
  ASSERT_EQ(executed.value["actions"].size(), 3U) << executed.text;
  for (const auto& action : executed.value["actions"]) EXPECT_EQ(action["status"], "completed") << action.dump();
  EXPECT_EQ(executed.value["releasedBytes"], 5700);
  EXPECT_EQ(executed.value["historySaved"], true);
  EXPECT_FALSE(fs::exists(home / ".cache" / "huggingface" / "hub" / "models--org--m"));
  EXPECT_TRUE(fs::exists(home / ".cache" / "huggingface" / "hub"));
  EXPECT_FALSE(fs::exists(home / ".rustup" / "toolchains" / "old-x"));
  EXPECT_TRUE(fs::exists(home / ".rustup" / "toolchains" / "stable-x"));
  EXPECT_TRUE(fs::exists(marker));
  auto listed = history_.list_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().operation_id, "deep-special");
  EXPECT_EQ(listed->front().released_bytes, std::optional<std::uint64_t>(5700));
}

}  // namespace
}  // namespace quillmere::app::commands

namespace quillmere::app::commands {
namespace {

// A time long before anything was unpacked here, as archives and package tarballs carry.
std::filesystem::file_time_type in_1985() {
  return std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{1985} / 10 / 26}});
}

std::uint64_t temp_rule_bytes(const json& scan) {
  for (const auto& rule : scan["rules"]) {
    if (rule["ruleId"] == "system.user-temp") return rule["bytes"].get<std::uint64_t>();
  }
  return 0;
}

// Files unpacked into the temporary folder keep the archive's old write times, yet arrived just
// now: they are not old until the program's clock reads a week after they arrived.
TEST_F(CleanupCommands, AnArchiveUnpackedIntoTheTemporaryFolderIsOldOnlyAWeekAfterItArrived) {
  if (std::system("command -v tar > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs tar";
  test_support::TempFolder packed{"quillmere-cleanup-archive"};
  write_cache_file(packed.path() / "project" / "src" / "main.o", 700);
  write_cache_file(packed.path() / "project" / "package.json", 300);
  for (const auto& entry : fs::recursive_directory_iterator(packed.path() / "project")) {
    fs::last_write_time(entry.path(), in_1985());
  }
  const auto archive = packed.path() / "project.tar";
  const auto temp = home_.path() / "tmp";
  const std::string command = "tar -cf '" + archive.string() + "' -C '" + packed.path().string() + "' project && " +
                              "tar -xf '" + archive.string() + "' -C '" + temp.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(fs::last_write_time(temp / "project" / "src" / "main.o"), in_1985()) << "tar kept no write time";
  // The folder the archive was packed in is itself in the temporary folder; only the unpacked
  // files are the subject here.
  fs::remove_all(packed.path());

  area_.set_now_ms(file_system_ms());
  auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(temp_rule_bytes(scan.value), 0U) << scan.text;

  area_.set_now_ms(file_system_ms() + 8ULL * 24 * 3600 * 1000);
  scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(temp_rule_bytes(scan.value), 1000U) << scan.text;

  const auto executed = harness_.call(
      "execute_cleanup",
      {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}}, {"deepCleanupOperationId", "deep-temp"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["actions"][0]["releasedBytes"], 1000) << executed.text;
  EXPECT_FALSE(fs::exists(temp / "project" / "src" / "main.o"));
}

// A folder moved into the temporary folder (`mv ~/proj /tmp/`) brings files whose own times are
// old: only the folder's status change tells when they arrived. None of them is old until a week
// after the folder came, and then they go.
TEST_F(CleanupCommands, AFolderMovedIntoTheTemporaryFolderIsOldOnlyAWeekAfterItWasMoved) {
  const auto project = home_.path() / "proj";
  write_cache_file(project / "src" / "main.o", 700);
  write_cache_file(project / "notes.txt", 200);
  write_cache_file(project / "package.json", 100);
  // The files' status changes, not their write times, are the newest times they carry.
  std::int64_t newest_file_change_ns = 0;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    fs::last_write_time(entry.path(), in_1985());
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    if (entry.is_regular_file()) {
      newest_file_change_ns =
          std::max(newest_file_change_ns, info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec);
    }
  }
  const auto files_changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(newest_file_change_ns)));
  // The move comes after the files' last change by the file clock.
  core::cleanup::testing::let_the_file_clock_pass(home_.path(), files_changed + std::chrono::milliseconds(2));
  const auto temp = home_.path() / "tmp";
  fs::rename(project, temp / "proj");
  // The program's clock a week after the files last changed, and less than a week after the move.
  constexpr std::uint64_t kWeekMs = 7ULL * 24 * 3600 * 1000;
  const auto files_changed_ms = static_cast<std::uint64_t>((newest_file_change_ns + 999'999) / 1'000'000);
  area_.set_now_ms(files_changed_ms + kWeekMs);

  auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(temp_rule_bytes(scan.value), 0U) << scan.text;
  auto executed = harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}},
                                                    {"deepCleanupOperationId", "deep-moved-early"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["releasedBytes"], 0) << executed.text;
  EXPECT_TRUE(fs::exists(temp / "proj" / "src" / "main.o"));

  area_.set_now_ms(files_changed_ms + 2 * kWeekMs);
  scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  EXPECT_EQ(temp_rule_bytes(scan.value), 1000U) << scan.text;
  executed = harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}},
                                               {"deepCleanupOperationId", "deep-moved-late"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["releasedBytes"], 1000) << executed.text;
  EXPECT_FALSE(fs::exists(temp / "proj" / "src" / "main.o"));
  EXPECT_FALSE(fs::exists(temp / "proj" / "notes.txt"));
}

// The run counts "changed since the scan" from the start the scan kept itself. A page that names
// a start nine days ahead takes nothing that was unpacked after the scan, which never showed it;
// what the scan showed still goes.
TEST_F(CleanupCommands, APageThatDatesItsScanLaterTakesNothingUnpackedAfterTheScan) {
  const auto temp = home_.path() / "tmp";
  write_cache_file(temp / "shown.log", 400);
  fs::last_write_time(temp / "shown.log", in_1985());
  area_.set_now_ms(file_system_ms() + 8ULL * 24 * 3600 * 1000);
  core::cleanup::testing::let_the_writes_precede_the_scan(temp);
  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  ASSERT_EQ(temp_rule_bytes(scan.value), 400U) << scan.text;

  core::cleanup::testing::let_the_file_clock_pass(temp, core::cleanup::testing::file_system_time(temp));
  std::vector<fs::path> unpacked;
  for (int i = 0; i < 32; ++i) {
    unpacked.push_back(temp / "unpacked" / ("file-" + std::to_string(i) + ".o"));
    write_cache_file(unpacked.back(), 50);
    fs::last_write_time(unpacked.back(), in_1985());
  }
  const auto nine_days_on = core::cleanup::testing::file_system_time(temp) + std::chrono::hours(9 * 24);
  const auto page_scan_start =
      std::chrono::duration_cast<std::chrono::milliseconds>(nine_days_on.time_since_epoch()).count();
  const auto executed = harness_.call(
      "execute_cleanup",
      {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}, {"scanStartedAtMs", page_scan_start}}},
       {"deepCleanupOperationId", "deep-dated-later"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["releasedBytes"], 400) << executed.text;
  EXPECT_FALSE(fs::exists(temp / "shown.log"));
  for (const auto& path : unpacked) EXPECT_TRUE(fs::exists(path)) << path;
}

// In a temporary folder every user shares, only the user's own entries are offered and taken;
// another user's files and folders are neither shown, nor entered, nor a failure of the cleanup.
TEST_F(CleanupCommands, InASharedTemporaryFolderOnlyTheUsersOwnOldEntriesAreOfferedAndTaken) {
  constexpr ::uid_t kOtherUser = 65534;
  const auto temp = home_.path() / "tmp";
  fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
  write_cache_file(temp / "mine.log", 400);
  write_cache_file(temp / "mine-dir" / "build.o", 200);
  write_cache_file(temp / "theirs.log", 5000);
  write_cache_file(temp / "their-dir" / "inner.log", 7000);
  fs::permissions(temp / "their-dir", fs::perms::owner_all);
  for (const auto& path : {temp / "theirs.log", temp / "their-dir" / "inner.log", temp / "their-dir"}) {
    if (::lchown(path.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "cannot give a file to another user";
  }
  area_.set_now_ms(file_system_ms() + 8ULL * 24 * 3600 * 1000);

  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const auto* rule = find_rule(scan.value, "system.user-temp");
  ASSERT_NE(rule, nullptr) << scan.text;
  EXPECT_EQ((*rule)["bytes"], 600) << scan.text;
  EXPECT_EQ((*rule)["status"], "found") << scan.text;

  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}},
                                        {"deepCleanupOperationId", "deep-shared-temp"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["actions"][0]["status"], "completed") << executed.text;
  EXPECT_EQ(executed.value["failedItemCount"], 0) << executed.text;
  EXPECT_FALSE(fs::exists(temp / "mine.log"));
  EXPECT_FALSE(fs::exists(temp / "mine-dir" / "build.o"));
  EXPECT_TRUE(fs::exists(temp / "theirs.log"));
  EXPECT_TRUE(fs::exists(temp / "their-dir" / "inner.log"));
}

// Whether the child's descriptors, its mappings or its working folder name `path`, as its /proc folder
// shows them.
bool child_holds(pid_t child, const fs::path& path) {
  const auto folder = fs::path("/proc") / std::to_string(child);
  std::error_code error;
  if (fs::read_symlink(folder / "cwd", error) == path) return true;
  for (fs::directory_iterator descriptors(folder / "fd", error);
       !error && descriptors != fs::directory_iterator(); descriptors.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(descriptors->path(), link_error) == path) return true;
  }
  std::ifstream maps(folder / "maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + path.string())) return true;
  }
  return false;
}

// Really old entries of the temporary folder that running programs of the user hold (a log `tail -f`
// follows, a library a python maps and then closes, the folder a program works in) are neither
// offered nor deleted: the scan and the run leave them out, count them as skipped and name each
// with that reason, while an old entry nobody holds still goes.
TEST_F(CleanupCommands, WhatARunningProgramHoldsInTheTemporaryFolderIsNeitherOfferedNorDeleted) {
  if (::access("/usr/bin/tail", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs tail and python3";
  }
  const auto temp = home_.path() / "tmp";
  const auto loose = temp / "loose.log";
  const auto followed = temp / "held.log";
  const auto mapped = temp / "native.so";
  const auto working = temp / "build";
  write_cache_file(loose, 400);
  write_cache_file(followed, 5000);
  write_cache_file(mapped, 3000);
  write_cache_file(working / "old.o", 700);
  const auto old_seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(in_1985()).time_since_epoch());
  const ::utimbuf old{static_cast<std::time_t>(old_seconds.count()), static_cast<std::time_t>(old_seconds.count())};
  for (const auto& path : {loose, followed, mapped, working / "old.o", working}) {
    ASSERT_EQ(::utime(path.c_str(), &old), 0) << path;
  }
  testing::RunningProgram follower("/usr/bin/tail", {"-f", followed.string()});
  testing::RunningProgram mapper(
      "/usr/bin/python3",
      {"-c", "import mmap, time\nf = open('" + mapped.string() +
                 "', 'rb')\nm = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\nf.close()\ntime.sleep(60)\n"});
  testing::RunningProgram worker("/bin/sh", {"-c", "cd \"$0\" && exec sleep 60", working.string()});
  const auto holds = [](const testing::RunningProgram& program, const fs::path& path) {
    return test_support::wait_until([&] { return child_holds(program.pid(), path); }, test_support::patience(),
                                    std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(holds(follower, followed));
  ASSERT_TRUE(holds(mapper, mapped));
  ASSERT_TRUE(holds(worker, working));
  core::cleanup::testing::let_the_writes_precede_the_scan(temp);
  area_.set_now_ms(file_system_ms() + 8ULL * 24 * 3600 * 1000);

  const auto in_use = [&](const json& left_out) {
    std::vector<std::string> paths;
    for (const auto& root : left_out) {
      if (root["reason"] == "inUse") paths.push_back(root["path"].get<std::string>());
    }
    std::ranges::sort(paths);
    return paths;
  };
  const std::vector<std::string> held{working.string(), followed.string(), mapped.string()};
  const auto scan = harness_.call("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(scan.ok) << scan.text;
  const auto* rule = find_rule(scan.value, "system.user-temp");
  ASSERT_NE(rule, nullptr) << scan.text;
  EXPECT_EQ((*rule)["bytes"], 400) << rule->dump();
  EXPECT_EQ(in_use((*rule)["leftOutRoots"]), held) << rule->dump();
  EXPECT_GE(scan.value["warningCount"].get<std::uint64_t>(), 3U) << scan.text;

  const auto executed =
      harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}},
                                        {"deepCleanupOperationId", "deep-temp-in-use"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  const auto& action = executed.value["actions"][0];
  EXPECT_EQ(action["releasedBytes"], 400) << action.dump();
  EXPECT_EQ(action["failedItemCount"], 3) << action.dump();
  EXPECT_EQ(action["reasonCode"], "itemsSkipped") << action.dump();
  EXPECT_EQ(in_use(action["leftOutRoots"]), held) << action.dump();
  EXPECT_FALSE(fs::exists(loose));
  for (const auto& path : {followed, mapped, working / "old.o"}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(follower.running());
  EXPECT_TRUE(mapper.running());
  EXPECT_TRUE(worker.running());
}

// A closed Chromium leaves a folder of its own in the temporary folder: a socket and two links.
// Neither holds data (a cleanup would remove a link as a link and leaves a socket be): nothing was
// left unmeasured, so the rule is no "partly measured" one, in a folder every user shares or not.
TEST_F(CleanupCommands, ABrowsersSocketAndLinksInTheTemporaryFolderAreMeasuredAsNothing) {
  const auto temp = home_.path() / "tmp";
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared temporary folder" : "private temporary folder");
    fs::permissions(temp, shared ? fs::perms::all | fs::perms::sticky_bit : fs::perms::owner_all);
    const auto browser = temp / "org.chromium.Chromium.a1B2c3";
    fs::create_directories(browser);
    ASSERT_TRUE(test_support::make_stale_socket(browser / "SingletonSocket"));
    fs::create_symlink("8416312950217304839", browser / "SingletonCookie");
    fs::create_symlink("host-4242", browser / "SingletonLock");
    // A link made in the millisecond the scan starts in reads as changed since the scan.
    core::cleanup::testing::let_the_writes_precede_the_scan(temp);

    auto scan = harness_.call("scan_cleanup_candidates", json::object());
    ASSERT_TRUE(scan.ok) << scan.text;
    const auto* rule = find_rule(scan.value, "system.user-temp");
    ASSERT_NE(rule, nullptr) << scan.text;
    EXPECT_EQ((*rule)["status"], "clean") << rule->dump();
    EXPECT_EQ((*rule)["bytes"], 0) << rule->dump();
    EXPECT_EQ(scan.value["warningCount"], 0) << scan.text;

    // A week on, the run frees nothing, fails nothing and leaves the socket.
    area_.set_now_ms(file_system_ms() + 8ULL * 24 * 3600 * 1000);
    const auto executed =
        harness_.call("execute_cleanup", {{"request", {{"ruleIds", {"system.user-temp"}}, {"dryRun", false}}},
                                          {"deepCleanupOperationId", shared ? "deep-shared" : "deep-private"}});
    ASSERT_TRUE(executed.ok) << executed.text;
    EXPECT_EQ(executed.value["failedItemCount"], 0) << executed.text;
    EXPECT_EQ(executed.value["releasedBytes"], 0) << executed.text;
    EXPECT_TRUE(fs::exists(fs::symlink_status(browser / "SingletonSocket")));
    fs::remove_all(browser);
  }
}

// A browser holds its rule only while it runs under a name the packages really run it by, and only
// when it works in this home's folders: a browser started for a folder of its own elsewhere does not.
TEST_F(CleanupCommands, OnlyABrowserRunningOnThisHomesFoldersHoldsItsCacheRule) {
  const auto firefox_cache = home_.path() / ".cache/mozilla/firefox/abc.default-esr/cache2/entries/A1";
  const auto chromium_cache = home_.path() / ".cache/chromium/Default/Cache/Cache_Data/f_000001";
  write_cache_file(firefox_cache, 1500);
  write_cache_file(chromium_cache, 2500);
  test_support::TempFolder programs{"quillmere-cleanup-browsers"};
  fs::copy_file("/bin/sleep", programs.path() / "firefox-esr");
  fs::copy_file("/bin/sh", programs.path() / "chromium");
  const auto chromium = [&](const fs::path& data) {
    return std::make_unique<testing::RunningProgram>(
        programs.path() / "chromium",
        std::vector<std::string>{"-c", "while :; do sleep 1; done", "chromium", "--user-data-dir=" + data.string()});
  };
  const auto scan_rule = [&](std::string_view id) {
    const auto scan = harness_.call("scan_cleanup_candidates", json::object());
    EXPECT_TRUE(scan.ok) << scan.text;
    const auto* rule = find_rule(scan.value, id);
    return rule != nullptr ? *rule : json();
  };
  const auto execute = [&](const std::string& id) {
    const auto executed = harness_.call("execute_cleanup", {{"request", {{"ruleIds", {id}}, {"dryRun", false}}},
                                                            {"deepCleanupOperationId", "deep-" + id}});
    EXPECT_TRUE(executed.ok) << executed.text;
    return executed.value["actions"][0];
  };

  testing::RunningProgram firefox(programs.path() / "firefox-esr");
  ASSERT_TRUE(firefox.running());
  auto rule = scan_rule("app.firefox-cache");
  EXPECT_EQ(rule["status"], "requiresClose") << rule;
  EXPECT_EQ(rule["runningProcesses"], json::array({"firefox-esr"})) << rule;
  EXPECT_EQ(execute("app.firefox-cache")["status"], "blocked");
  EXPECT_TRUE(fs::exists(firefox_cache));

  const auto other = chromium(home_.path() / "other-profile");
  ASSERT_TRUE(other->running());
  rule = scan_rule("app.chrome-cache");
  EXPECT_EQ(rule["status"], "found") << rule;
  EXPECT_EQ(rule["runningProcesses"], json::array()) << rule;

  auto mine = chromium(home_.path() / ".config" / "chromium");
  ASSERT_TRUE(mine->running());
  rule = scan_rule("app.chrome-cache");
  EXPECT_EQ(rule["status"], "requiresClose") << rule;
  EXPECT_EQ(rule["runningProcesses"], json::array({"chromium"})) << rule;
  EXPECT_EQ(execute("app.chrome-cache")["status"], "blocked");
  EXPECT_TRUE(fs::exists(chromium_cache));

  mine.reset();
  EXPECT_EQ(execute("app.chrome-cache")["status"], "completed");
  EXPECT_FALSE(fs::exists(chromium_cache));
  EXPECT_TRUE(other->running());
}

}  // namespace
}  // namespace quillmere::app::commands
