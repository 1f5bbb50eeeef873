#include "app/commands/application_leftover_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "core/applications/uninstall/observation_document.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/applications/application_id.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/windows_system.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
namespace leftovers = core::applications::leftovers;
using nlohmann::json;

// The fixture world's machine, with the folders an uninstalled program left
// in Program Files and in the user's roaming data.
class ApplicationLeftoverCommands : public ::testing::Test {
 protected:
  ApplicationLeftoverCommands() {
    const auto* system = machine_->api().system;
    program_files_ = *system->known_folder_path(platform::windows::api::KnownFolder::ProgramFiles);
    roaming_ = *system->known_folder_path(platform::windows::api::KnownFolder::RoamingAppData);
    file(program_files_ + "\\Orbit Paint\\orbit.exe", "program");
    file(roaming_ + "\\Orbit Paint\\settings.ini", "[a]");

    core::applications::uninstall::ApplicationObservation entry;
    entry.application_id = platform::applications::derive_application_id("key:orbit");
    entry.primary_identifier = "OrbitPaint";
    entry.name = "Orbit Paint";
    entry.application_path = program_files_ + "\\Orbit Paint";
    entry.possible_related_paths = {roaming_ + "\\Orbit Paint"};
    EXPECT_TRUE(core::applications::uninstall::persist_application_observations(document_, {entry}, {}));

    area_.set_now_ms(1'700'000'000'000);
    auto sources = leftovers::default_leftover_scan_sources(machine_->api(), {}, area_.area().time());
    sources.inventory = [] {
      core::applications::catalog::ApplicationInventory inventory;
      inventory.applications_complete = true;
      inventory.system_complete = true;
      return core::applications::catalog::CapturedApplicationInventory{
          std::make_shared<const core::applications::catalog::ApplicationInventory>(inventory), std::nullopt};
    };
    sources.revision = [] { return std::optional<std::string>("rev"); };
    sources.processes = [] { return std::vector<core::applications::catalog::RunningProcess>{}; };
    sources.observations = [this] { return std::optional<fs::path>(document_); };
    register_application_leftover_commands(harness_.registry(), area_.area(),
                                           {.service = std::make_shared<leftovers::ApplicationLeftoverService>(sources, area_.area()),
                                            .catalog_cache = catalog_cache_,
                                            .close = core::applications::uninstall::catalog_machine_close_services(
                                                machine_->api(), area_.area().time())});
  }

  void file(const std::string& windows_path, std::string_view content) {
    const auto host = *machine_->api().paths->to_host(windows_path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
    // Fixed times, so that the answer text is the same on every run.
    fs::last_write_time(host, fs::file_time_type{} + std::chrono::hours(24 * 365 * 54));
  }

  platform::windows::api::standin::StandinTestMachine machine_{"small_machine.json"};
  fs::path document_ = machine_.temp_folder() / "data" / "uninstall-observations.json";
  std::string program_files_;
  std::string roaming_;
  core::operations::testing::AreaServicesForTests area_{machine_.temp_folder() / "program"};
  core::applications::uninstall::ApplicationUninstallCatalogCache catalog_cache_;
  // The records the history keeps, oldest first.
  std::vector<core::history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  testing::CommandHarness harness_;
};

TEST_F(ApplicationLeftoverCommands, ScanThenDeleteAnswersThePageAndRemovesTheFolders) {
  const auto scan = harness_.call("scan_application_leftovers");
  ASSERT_TRUE(scan.ok) << scan.text;
  ASSERT_EQ(scan.value["candidates"].size(), 2u);
  // Parsed keeping the key order, to compare the text the page receives.
  auto shape = nlohmann::ordered_json::parse(scan.text);
  shape.erase("elapsedMs");
  for (auto& c : shape["candidates"]) {
    EXPECT_EQ(c["candidateId"].get<std::string>().size(), 45u);
    EXPECT_EQ(c["snapshotFingerprint"].get<std::string>().size(), 64u);
    c.erase("candidateId");
    c.erase("snapshotFingerprint");
    c.erase("modifiedAtMs");
  }
  const auto candidate = [](std::string_view source, const std::string& path, int bytes) {
    return nlohmann::ordered_json{
        {"applicationIdentifier", "OrbitPaint"},
        {"applicationName", "Orbit Paint"},
        {"source", source},
        {"path", path},
        {"bytes", bytes},
        {"fileCount", 1},
        {"confidence", "high"},
        {"defaultSelected", true},
        {"evidence", {"installedOwnerAbsent", "exactIdentifierAssociation", "filesystemSnapshotComplete"}},
        {"sharedWith", nullptr}};
  };
  const nlohmann::ordered_json expected_scan = {{"schemaVersion", 2},
                                                {"scannedAtMs", 1'700'000'000'000},
                                                {"supported", true},
                                                {"inventoryComplete", true},
                                                {"accessLimited", false},
                                                {"candidates",
                                                 {candidate("applicationScripts", program_files_ + "\\Orbit Paint", 7),
                                                  candidate("applicationSupport", roaming_ + "\\Orbit Paint", 3)}},
                                                {"totalBytes", 10},
                                                {"totalFileCount", 2},
                                                {"skippedCount", 0}};
  EXPECT_EQ(shape.dump(), expected_scan.dump());
  const auto page = nlohmann::ordered_json::parse(scan.text);
  for (const auto& c : page["candidates"]) {
    ASSERT_EQ(std::distance(c.items().begin(), c.items().end()), 13);
    EXPECT_EQ(c.begin().key(), "candidateId");
  }

  json reviewed = json::array();
  for (const auto& c : scan.value["candidates"]) {
    reviewed.push_back({{"candidateId", c["candidateId"]},
                        {"expectedBytes", c["bytes"]},
                        {"expectedFileCount", c["fileCount"]},
                        {"expectedSnapshotFingerprint", c["snapshotFingerprint"]}});
  }
  const auto run =
      harness_.call("execute_application_leftovers",
                    {{"reviewedItems", reviewed}, {"dryRun", false}, {"deepCleanupOperationId", "deep-1"}});
  ASSERT_TRUE(run.ok) << run.text;
  nlohmann::ordered_json expected_actions = nlohmann::ordered_json::array();
  std::vector<json> sorted(scan.value["candidates"].begin(), scan.value["candidates"].end());
  std::ranges::sort(sorted, {}, [](const json& c) { return c["candidateId"].get<std::string>(); });
  for (const auto& c : sorted) {
    expected_actions.push_back(nlohmann::ordered_json{{"candidateId", c["candidateId"]},
                                                      {"applicationIdentifier", "OrbitPaint"},
                                                      {"applicationName", "Orbit Paint"},
                                                      {"status", "completed"},
                                                      {"reason", nullptr},
                                                      {"expectedBytes", c["bytes"]},
                                                      {"releasedBytes", c["bytes"]},
                                                      {"path", c["path"]}});
  }
  const nlohmann::ordered_json expected = {
      {"planId", run.value["planId"]}, {"expectedBytes", 10}, {"releasedBytes", 10},         {"affectedItemCount", 2},
      {"failedItemCount", 0},          {"dryRun", false},     {"actions", expected_actions}, {"historySaved", true}};
  EXPECT_EQ(run.text, expected.dump());
  EXPECT_FALSE(fs::exists(*machine_->api().paths->to_host(program_files_ + "\\Orbit Paint")));
  EXPECT_FALSE(fs::exists(*machine_->api().paths->to_host(roaming_ + "\\Orbit Paint")));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].operation_id, "deep-1");

  // The same review again finds nothing of what it names.
  const auto again =
      harness_.call("execute_application_leftovers",
                    {{"reviewedItems", reviewed}, {"dryRun", false}, {"deepCleanupOperationId", "deep-2"}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.value["failedItemCount"], 2);
  EXPECT_EQ(again.value["actions"][0]["reason"], "candidateChanged");
}

// The page receives the code only; the refusal's text goes to the log.
TEST_F(ApplicationLeftoverCommands, RefusalsAnswerTheCommandError) {
  const auto empty = harness_.call_text("execute_application_leftovers",
                                        R"({"reviewedItems":[],"dryRun":false,"deepCleanupOperationId":"d"})");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.text,
            R"({"code":"invalidInput","details":{"operation":"execute_application_leftovers"},"retryable":false})");
  const auto blank = harness_.call_text(
      "execute_application_leftovers",
      R"({"reviewedItems":[{"candidateId":"a","expectedBytes":1,"expectedFileCount":1,"expectedSnapshotFingerprint":"f"}],"dryRun":false,"deepCleanupOperationId":"  "})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text,
            R"({"code":"invalidInput","details":{"operation":"execute_application_leftovers"},"retryable":false})");
  const auto missing = harness_.call_text("execute_application_leftovers", R"({"reviewedItems":[],"dryRun":false})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            R"("invalid args `deepCleanupOperationId` for command `execute_application_leftovers`: command )"
            R"(execute_application_leftovers missing required key deepCleanupOperationId")");
}

// Closing from the cached catalog: a revision the cache does not hold touches
// nothing; a close answers the result with the catalog it stored.
TEST(ApplicationUninstallCloseCommand, ClosesFromTheCachedCatalogOnly) {
  namespace uninstall = core::applications::uninstall;
  namespace processes = core::shared::processes;
  testing::CommandHarness harness;
  test_support::TempFolder runtime;
  const core::operations::testing::AreaServicesForTests area{runtime.path()};
  auto cache = std::make_shared<uninstall::ApplicationUninstallCatalogCache>();
  uninstall::ApplicationUninstallCatalog catalog;
  catalog.catalog_actionable = true;
  catalog.catalog_revision = "rev-1";
  uninstall::ApplicationUninstallCandidate candidate;
  candidate.application_id = "application-000000000000000000000001";
  candidate.name = "Orbit Paint";
  candidate.running_processes = {"orbit.exe"};
  candidate.capability = uninstall::ApplicationUninstallCapability::applicationRunning;
  candidate.uninstall_method = platform::inventory::ScoopUninstall{};
  candidate.known_executable_paths = {"C:\\Orbit\\orbit.exe"};
  catalog.candidates.push_back(candidate);
  // Known by name only: the closing service counts its process and never asks it to end.
  candidate.application_id = "application-000000000000000000000002";
  candidate.name = "Contoso";
  candidate.running_processes = {"Contoso"};
  candidate.known_executable_paths.clear();
  catalog.candidates.push_back(candidate);
  uninstall::recount_uninstall_catalog(catalog);
  cache->store_uninstall_catalog_cache(catalog);
  int closes = 0;
  uninstall::CatalogCloseServices close{.port = area.area().processes()};
  close.to_host = [](std::string_view path) { return std::optional<fs::path>("/standin/" + std::string(path)); };
  close.close = [&](const std::vector<processes::ApplicationCloseTarget>& targets, processes::ApplicationCloseMode mode)
      -> std::expected<processes::ApplicationCloseResult, core::shared::error::CoreError> {
    ++closes;
    processes::ApplicationCloseResult result;
    result.mode = mode;
    for (const auto& target : targets) {
      if (target.paths.empty()) {
        result.targets.push_back({target.target_id, {}, 1, 0, {"contoso.exe"}});
        ++result.remaining_process_count;
      } else {
        result.targets.push_back({target.target_id, {}, 1, 1, {}});
        ++result.requested_process_count;
      }
      ++result.matched_process_count;
    }
    return result;
  };
  register_application_leftover_commands(
      harness.registry(), area.area(),
      {.service = std::make_shared<leftovers::ApplicationLeftoverService>(
           leftovers::LeftoverScanSources(area.area().time()), area.area()),
       .catalog_cache = *cache,
       .close = std::move(close)});

  const auto stale = harness.call_text(
      "close_application_uninstall_applications",
      R"({"request":{"applicationIds":["application-000000000000000000000001"],"mode":"force"},"catalogRevision":"rev-0"})");
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(
      stale.text,
      R"({"code":"operationFailed","details":{"operation":"close_application_uninstall_applications"},"retryable":true})");
  EXPECT_EQ(closes, 0);

  // A process left running is never "completed", and the application known by name only is named
  // for the user to close, since forcing it is refused.
  const auto closed = harness.call(
      "close_application_uninstall_applications",
      {{"request",
        {{"applicationIds", {"application-000000000000000000000001", "application-000000000000000000000002"}},
         {"mode", "graceful"}}},
       {"catalogRevision", "rev-1"}});
  ASSERT_TRUE(closed.ok) << closed.text;
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closed.text.find(
                R"({"closeResult":{"mode":"graceful","matchedProcessCount":2,"requestedProcessCount":1,)"
                R"("remainingProcessCount":1,"failedTargetCount":1,"targets":[)"
                R"({"targetId":"application-000000000000000000000001","status":"completed","matchedProcessCount":1,)"
                R"("requestedProcessCount":1,"remainingProcesses":[]},)"
                R"({"targetId":"application-000000000000000000000002","status":"failed","matchedProcessCount":1,)"
                R"("requestedProcessCount":0,"remainingProcesses":["contoso.exe"]}],"elapsedMs":0},"catalog":{)"),
            0u)
      << closed.text;
  EXPECT_TRUE(closed.text.ends_with(R"(,"manualCloseApplicationIds":["application-000000000000000000000002"]})"))
      << closed.text;
  EXPECT_EQ(closed.value["catalog"]["candidates"][0]["capability"], "ready");
  EXPECT_EQ(closed.value["catalog"]["candidates"][1]["capability"], "applicationRunning");
  EXPECT_EQ(closed.value["catalog"]["readyCount"], 1);
  const auto stored = cache->read_uninstall_catalog_cache("rev-1", false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->candidates[0].capability, uninstall::ApplicationUninstallCapability::ready);
  EXPECT_EQ(stored->candidates[1].capability, uninstall::ApplicationUninstallCapability::applicationRunning);
}

}  // namespace
}  // namespace quillmere::app::commands
