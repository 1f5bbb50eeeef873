#include "core/applications/uninstall/uninstall_catalog_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "platform/host/clock_for_tests.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::inventory::InstalledApplicationRecord;

// A world with running programs: the inventory fixture plus a process list.
constexpr std::string_view kTasklist = R"({"tools": [{"path": "C:\\Windows\\System32\\tasklist.exe",
  "script": "#!/bin/sh\nprintf '%s\\r\\n' '\"System Idle Process\",\"0\"' '\"tailspin.exe\",\"4120\"' '\"Steam.exe\",\"77\"'\n"}]})";

class UninstallCatalogFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, Json::parse(kTasklist)));
    // The inventory reads folder times as install dates; fixed, so the golden file holds.
    const fs::file_time_type fixed = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
        std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 1}});
    for (const auto& entry : fs::recursive_directory_iterator(machine_->folder() / "drives")) {
      if (!entry.is_symlink()) fs::last_write_time(entry.path(), fixed);
    }
    fixed_ms_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(fixed).time_since_epoch())
            .count());
    sources_.observations.document = [this] { return std::optional<fs::path>(machine_.temp_folder() / "obs.json"); };
  }

  platform::host::testing::ClockForTests clock_;
  platform::windows::api::standin::StandinTestMachine machine_{"inventory_machine.json"};
  std::uint64_t fixed_ms_ = 0;
  UninstallCatalogSources sources_ = default_uninstall_catalog_sources(machine_->api(), {}, clock_.clock());
};

TEST_F(UninstallCatalogFixtureTest, TheFixtureWorldGivesTheGoldenCatalog) {
  test_support::LogCapture log;
  std::vector<shared::progress::ScanProgressEvent> events;
  std::stop_source never;
  auto catalog = build_application_uninstall_catalog(
      9, true, [&](const shared::progress::ScanProgressEvent& e) { events.push_back(e); }, never.get_token(), sources_);
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  auto actual = Json::parse(*base::json::write_json(*catalog));
  for (const char* key : {"scannedAtMs", "relatedPathScanElapsedMs", "elapsedMs"}) actual[key] = 0;
  // The revision digests the machine's registry times, which differ per run.
  actual["catalogRevision"] = actual["catalogRevision"].is_null() ? Json() : Json("revision");
  for (auto& candidate : actual["candidates"]) {
    if (candidate["installedAtMs"] == fixed_ms_) candidate["installedAtMs"] = "folder-time";
  }
  const fs::path golden = fs::path(std::getenv("QUILLMERE_SOURCE_DIR")) /
                          "core/applications/uninstall/testdata/uninstall_catalog.golden.json";
  if (std::getenv("QUILLMERE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << actual.dump(1) << "\n";
  std::ifstream in(golden);
  ASSERT_TRUE(in) << golden;
  auto expected = Json::parse(in);
  std::map<std::string, Json> by_id;
  for (const auto& candidate : expected["candidates"]) by_id[candidate["applicationId"]] = candidate;
  for (const auto& candidate : actual["candidates"]) {
    const auto found = by_id.find(candidate["applicationId"]);
    if (found == by_id.end()) {
      ADD_FAILURE() << "unexpected candidate " << candidate.dump();
      continue;
    }
    EXPECT_EQ(candidate.dump(1), found->second.dump(1));
    by_id.erase(found);
  }
  for (const auto& [id, candidate] : by_id) ADD_FAILURE() << "missing candidate " << candidate["name"];
  actual.erase("candidates");
  expected.erase("candidates");
  EXPECT_EQ(actual.dump(1), expected.dump(1));

  // Stages in order, the inspection counted per candidate, one last report at the end.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].current_stage, shared::progress::ScanProgressStage::discoveringApplications);
  EXPECT_EQ(events.back().current_stage, shared::progress::ScanProgressStage::inspectingApplications);
  EXPECT_EQ(events.back().completed_steps, catalog->candidates.size());
  EXPECT_EQ(log.events("application_uninstall_catalog_ready").size(), 1u);
}

TEST_F(UninstallCatalogFixtureTest, CancellingDuringTheInspectionAnswersCancelled) {
  std::stop_source stop;
  auto catalog = build_application_uninstall_catalog(
      1, true,
      [&](const shared::progress::ScanProgressEvent& e) {
        if (e.current_stage == shared::progress::ScanProgressStage::inspectingApplications) stop.request_stop();
      },
      stop.get_token(), sources_);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().code, shared::error::CoreErrorCode::OperationCancelled);
  EXPECT_EQ(catalog.error().diagnostic, "operation cancelled");
}

InstalledApplicationRecord application(std::string name, std::string key) {
  InstalledApplicationRecord record;
  record.name = std::move(name);
  record.identity_key = "windows-registry:machine:" + key;
  record.primary_identifier = key;
  record.native_uninstall = platform::inventory::MsiUninstall{"{" + key + "}", 10, true};
  return record;
}

class UninstallCatalogSourcesTest : public ::testing::Test {
 protected:
  UninstallCatalogSourcesTest() {
    sources_.inventory = [this](const catalog::InventoryCancellation&) {
      ++captures_;
      platform::inventory::PlatformApplicationInventory facts;
      facts.applications = applications_;
      facts.applications_complete = true;
      return catalog::CapturedApplicationInventory{
          std::make_shared<const catalog::ApplicationInventory>(
              catalog::build_application_inventory_index(std::move(facts), true)),
          captured_revisions_.at(std::min(captures_, 2) - 1)};
    };
    sources_.processes =
        [this](
            const catalog::InventoryCancellation&) -> std::expected<std::vector<catalog::RunningProcess>, std::string> {
      if (process_failure_) return std::unexpected("windows_process_snapshot_failed exit_code=Some(1)");
      return processes_;
    };
    sources_.revision = [this](const catalog::InventoryCancellation&) {
      return current_revisions_.at(std::min(captures_, 2) - 1);
    };
    sources_.observations.roots = [] { return std::optional<std::vector<std::string>>(); };
  }

  ApplicationUninstallCatalog scan(bool summaries = true) {
    std::stop_source never;
    auto catalog = build_application_uninstall_catalog(3, summaries, {}, never.get_token(), sources_);
    EXPECT_TRUE(catalog);
    return catalog.value_or(ApplicationUninstallCatalog{});
  }

  std::vector<InstalledApplicationRecord> applications_{application("beta", "b2"), application("Beta", "b1"),
                                                        application("alpha", "a"), application("QUILLMERE", "self")};
  std::vector<catalog::RunningProcess> processes_;
  bool process_failure_ = false;
  std::vector<std::optional<std::string>> captured_revisions_{"r1", "r1"};
  std::vector<std::optional<std::string>> current_revisions_{"r1", "r1"};
  int captures_ = 0;
  platform::host::testing::ClockForTests clock_;
  UninstallCatalogSources sources_{.observations = {.windows = platform::windows::api::WindowsApi(clock_.clock())},
                                   .windows = platform::windows::api::WindowsApi(clock_.clock()),
                                   .clock = clock_.clock()};
};

TEST_F(UninstallCatalogSourcesTest, SortsHidesItselfAndCountsElevationAsReady) {
  test_support::LogCapture log;
  const auto catalog = scan();
  ASSERT_EQ(catalog.candidates.size(), 3u);
  EXPECT_EQ(catalog.candidates[0].name, "alpha");
  EXPECT_EQ(catalog.candidates[1].application_id < catalog.candidates[2].application_id, true);
  EXPECT_EQ(catalog.hidden_count, 1u);
  EXPECT_EQ(catalog.ready_count, 3u);
  EXPECT_EQ(catalog.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_TRUE(catalog.catalog_actionable);
  EXPECT_EQ(catalog.catalog_revision, "r1");
  const auto ready = log.events("application_uninstall_catalog_ready").at(0);
  EXPECT_NE(ready.find("hidden_count=1 self_excluded_count=1"), std::string::npos) << ready;
  // Without summaries nothing is inspected.
  const auto quick = scan(false);
  EXPECT_EQ(quick.candidates[0].total_bytes, 0u);
  EXPECT_TRUE(quick.candidates[0].components.empty());
}

TEST_F(UninstallCatalogSourcesTest, ARevisionChangeIsRetriedOnceOnly) {
  test_support::LogCapture log;
  captured_revisions_ = {"r1", "r2"};
  current_revisions_ = {"r2", "r2"};
  auto catalog = scan();
  EXPECT_EQ(captures_, 2);
  EXPECT_TRUE(catalog.catalog_actionable);
  EXPECT_EQ(
      log.events("application_uninstall_inventory_changed_during_scan"),
      std::vector<std::string>{"application_uninstall_inventory_changed_during_scan operation_id=3 action=retry_once"});

  captures_ = 0;
  captured_revisions_ = {"r1", "r2"};
  current_revisions_ = {"r2", "r3"};
  catalog = scan();
  EXPECT_EQ(captures_, 2);
  EXPECT_FALSE(catalog.catalog_actionable);
  EXPECT_FALSE(catalog.inventory_complete);
  EXPECT_EQ(catalog.catalog_revision, "r3");
}

// A rescan whose kept inventory is still current reads the revision once, after the process
// snapshot, and captures nothing; once the revision has moved it captures as a first scan does,
// and a change during that capture is retried once as ever.
TEST_F(UninstallCatalogSourcesTest, AKeptInventoryServesWhileItsRevisionIsCurrent) {
  struct Case {
    std::string name;
    std::optional<std::string> kept;
    std::vector<std::optional<std::string>> readings;  // the revision as read, in order
    std::vector<std::optional<std::string>> captured;
    int captures;
    std::size_t candidates;
    bool actionable;
    std::optional<std::string> revision;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"current", "r1", {"r1"}, {"r1", "r1"}, 0, 1, true, "r1", false},
      {"moved", "r0", {"r1", "r1"}, {"r1", "r1"}, 1, 3, true, "r1", false},
      {"moved during the capture", "r0", {"r1", "r2", "r2", "r2"}, {"r1", "r2"}, 2, 3, true, "r2", true},
      {"unreadable", "r1", {std::nullopt, std::nullopt}, {"r1", "r1"}, 1, 3, false, std::nullopt, false},
  };
  platform::inventory::PlatformApplicationInventory kept_facts;
  kept_facts.applications = {application("alpha", "a")};
  kept_facts.applications_complete = true;
  const auto kept_index = std::make_shared<const catalog::ApplicationInventory>(
      catalog::build_application_inventory_index(std::move(kept_facts), true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    captures_ = 0;
    captured_revisions_ = c.captured;
    std::size_t read = 0;
    sources_.revision = [&](const catalog::InventoryCancellation&) -> std::optional<std::string> {
      return read < c.readings.size() ? c.readings[read++] : (++read, std::optional<std::string>("unexpected"));
    };
    sources_.kept_inventory = [&] { return std::optional(catalog::CapturedApplicationInventory{kept_index, c.kept}); };
    const auto catalog = scan();
    EXPECT_EQ(read, c.readings.size());
    EXPECT_EQ(captures_, c.captures);
    EXPECT_EQ(catalog.candidates.size(), c.candidates);
    EXPECT_EQ(catalog.catalog_actionable, c.actionable);
    EXPECT_EQ(catalog.catalog_revision, c.revision);
    EXPECT_EQ(log.events("application_uninstall_inventory_changed_during_scan").size(), c.retried ? 1u : 0u);
  }
}

// Without the running processes the applications are still listed, but the
// catalog cannot be acted on, and the log says why the listing failed.
TEST_F(UninstallCatalogSourcesTest, AFailedProcessSnapshotListsTheApplicationsButNotActionably) {
  process_failure_ = true;
  test_support::LogCapture log;
  const auto catalog = scan();
  EXPECT_EQ(catalog.candidates.size(), 3u);
  EXPECT_EQ(catalog.ready_count + catalog.blocked_count, 3u);
  EXPECT_EQ(catalog.hidden_count, 1u);
  EXPECT_FALSE(catalog.catalog_actionable);
  EXPECT_FALSE(catalog.inventory_complete);
  EXPECT_EQ(log.events("application_uninstall_process_snapshot_failed"),
            std::vector<std::string>{"application_uninstall_process_snapshot_failed operation_id=3 "
                                     "error=windows_process_snapshot_failed exit_code=Some(1)"});
  current_revisions_ = {std::nullopt, std::nullopt};
  process_failure_ = false;
  EXPECT_EQ(scan().catalog_revision, std::nullopt);
}

TEST_F(UninstallCatalogSourcesTest, RunningAndMethodlessApplicationsAreBlocked) {
  applications_[0].native_uninstall = platform::inventory::RegisteredUninstall{
      "b2", std::string(64, '0'), 0, false, true, platform::inventory::RegisteredCommandKind::wingetProduct};
  applications_[0].estimated_bytes = 10;
  applications_[1].native_uninstall.reset();
  applications_[1].uninstall_diagnostic = platform::inventory::UninstallDiagnostic::command_missing;
  applications_[2].possible_related_paths = {"C:\\Apps\\alpha.exe"};
  processes_ = {{"ALPHA.EXE", std::nullopt}};
  const auto catalog = scan();
  std::map<std::string, const ApplicationUninstallCandidate*> by_key;
  for (const auto& c : catalog.candidates) by_key[c.primary_identifier] = &c;
  EXPECT_EQ(by_key["a"]->capability, ApplicationUninstallCapability::applicationRunning);
  EXPECT_EQ(by_key["a"]->running_processes, std::vector<std::string>{"alpha.exe"});
  EXPECT_EQ(by_key["b2"]->execution_mode, ApplicationUninstallExecutionMode::externalClient);
  EXPECT_EQ(by_key["b2"]->capability, ApplicationUninstallCapability::ready);
  EXPECT_EQ(by_key["b1"]->capability, ApplicationUninstallCapability::viewOnly);
  EXPECT_EQ(by_key["b1"]->uninstall_diagnostic, platform::inventory::UninstallDiagnostic::command_missing);
  EXPECT_EQ(by_key["b1"]->installer_kind, std::nullopt);
  EXPECT_TRUE(by_key["b1"]->components.empty());
  EXPECT_EQ(catalog.ready_count, 1u);
  EXPECT_EQ(catalog.blocked_count, 2u);
  const auto& component = by_key["b2"]->components.at(0);
  EXPECT_EQ(component.component_id.size(), 34u);
  EXPECT_EQ(by_key["b2"]->total_bytes, 10u);  // no component bytes: the estimate
}

TEST_F(UninstallCatalogSourcesTest, AGoneApplicationWithoutMethodIsAnOrphanedRegistration) {
  platform::windows::api::standin::StandinTestMachine machine;
  fs::create_directories(*machine->api().paths->to_host("C:\\Program Files"));
  sources_.windows = machine->api();
  applications_.resize(2);
  for (auto& app : applications_) {
    app.native_uninstall.reset();
    app.uninstall_diagnostic = platform::inventory::UninstallDiagnostic::executable_missing;
    app.application_path = "C:\\Program Files\\Gone";
  }
  applications_[0].possible_related_paths = {"C:\\Program Files\\Gone\\gone.exe"};
  const auto catalog = scan();
  std::map<std::string, const ApplicationUninstallCandidate*> by_key;
  for (const auto& c : catalog.candidates) by_key[c.primary_identifier] = &c;
  EXPECT_EQ(by_key["b2"]->record_state, ApplicationRecordState::orphanedRegistration);
  EXPECT_EQ(by_key["b2"]->capability, ApplicationUninstallCapability::viewOnly);
  // Without a known executable nothing confirms the application is gone.
  EXPECT_EQ(by_key["b1"]->record_state, ApplicationRecordState::installed);
}

// Enough applications that the candidates are built on several threads: each candidate must
// still be the one its own application gives, and the order the one by name, then id.
TEST_F(UninstallCatalogSourcesTest, ALargeInventoryGivesEachApplicationItsOwnCandidateInOrder) {
  applications_.clear();
  for (int i = 0; i < 1500; ++i) {
    const auto number = std::to_string(1500 - i);
    auto record = application((i % 3 == 0 ? "App " : "app ") + std::to_string(i % 500), "k" + number);
    if (i % 7 == 0) {
      record.possible_related_paths = {"C:\\Apps\\run" + number + ".exe"};
      processes_.push_back({"run" + number + ".exe", std::nullopt});
    }
    applications_.push_back(std::move(record));
  }
  applications_.push_back(application("Quillmere", "self"));
  const auto catalog = scan(false);
  ASSERT_EQ(catalog.candidates.size(), 1500u);
  const auto index = catalog::build_inventory_process_index(processes_);
  std::map<std::string, const InstalledApplicationRecord*> by_key;
  for (const auto& record : applications_) by_key[record.primary_identifier] = &record;
  std::size_t running = 0;
  for (std::size_t at = 0; at < catalog.candidates.size(); ++at) {
    const auto& candidate = catalog.candidates[at];
    const auto expected = build_uninstall_candidate(sources_.windows, *by_key.at(candidate.primary_identifier), index);
    ASSERT_EQ(*base::json::write_json(candidate), *base::json::write_json(expected)) << at;
    if (!candidate.running_processes.empty()) ++running;
    if (at == 0) continue;
    const auto& before = catalog.candidates[at - 1];
    const bool same_name = platform::inventory::ascii_iequal(before.name, candidate.name);
    EXPECT_TRUE(same_name ? before.application_id < candidate.application_id
                          : platform::inventory::ascii_iless(before.name, candidate.name))
        << before.name << " / " << candidate.name;
  }
  EXPECT_EQ(running, 215u);
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
