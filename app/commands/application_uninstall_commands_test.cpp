#include "app/commands/application_uninstall_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/application_leftover_commands.h"
#include "app/commands/command_test_support.h"
#include "app/entry/helper_program_test_support.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/elevation/session_client.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/uninstall/registration_removal.h"
#include "test_support/log_capture.h"
#include "test_support/superuser_folder.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
namespace uninstall = core::applications::uninstall;

// The selection of the named application's uninstaller from a scanned catalog; null when it is not listed.
json native_selection(const json& catalog, std::string_view name) {
  for (const auto& candidate : catalog["candidates"]) {
    if (candidate["name"] == name) {
      return {{"applicationId", candidate["applicationId"]},
              {"componentIds", {candidate["components"][0]["componentId"]}}};
    }
  }
  return nullptr;
}

// Scans, plans the named application's uninstall and carries it out: the execution's answer.
json uninstall_through_commands(testing::CommandHarness& harness, std::string_view name) {
  const auto scanned = harness.call("scan_application_uninstall_catalog");
  EXPECT_TRUE(scanned.ok) << scanned.text;
  const json selection = native_selection(scanned.value, name);
  EXPECT_FALSE(selection.is_null()) << name;
  const auto prepared =
      harness.call("prepare_application_uninstall_batch",
                   {{"selections", {selection}}, {"catalogRevision", scanned.value["catalogRevision"]}});
  EXPECT_TRUE(prepared.ok) << prepared.text;
  const auto executed = harness.call(
      "execute_application_uninstall_batch",
      {{"plan", prepared.value["plan"]}, {"dryRun", false}, {"authorizationPrompt", "Uninstall " + std::string(name)}});
  EXPECT_TRUE(executed.ok) << executed.text;
  return executed.value;
}

constexpr std::string_view kTasklist = R"({"tools": [{"path": "C:\\Windows\\System32\\tasklist.exe",
  "script": "#!/bin/sh\nprintf '%s\\r\\n' '\"tailspin.exe\",\"4120\"'\n"}]})";

class ApplicationUninstallCommands : public ::testing::Test {
 protected:
  ApplicationUninstallCommands() {
    EXPECT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(kTasklist)));
    auto sources = uninstall::default_uninstall_catalog_sources(machine_->api(), {}, area_.area().time());
    sources.observations.document = [folder = runtime_.path()] {
      return std::optional<std::filesystem::path>(folder / "observations.json");
    };
    register_application_uninstall_commands(
        harness_.registry(), area_.area(),
        {.cache = cache_,
         .icon_sources = *icon_sources_,
         .sources = sources,
         .run_native = platform_native_uninstall(workers_, machine_->api(), {}, area_.area().time()),
         .remove_registration =
             [this](std::string_view id, bool dry_run, const std::stop_token& stop) {
               return platform::windows::uninstall::remove_application_registration(machine_->api(), id, dry_run, stop,
                                                                                    elevated_);
             },
         .prepared_batches = prepared_batches_,
         .windows = machine_->api()});
    register_application_icon_commands(
        harness_.registry(),
        {.sources = *icon_sources_,
         .decode = [](const std::vector<std::string>& given, const std::optional<std::filesystem::path>&) {
           platform::application_icon::ApplicationIconBatch batch;
           for (const auto& source : given)
             batch.icons.push_back(platform::application_icon::application_icon_data_url(source, "P"));
           return batch;
         }});
  }

  json uninstall_named(const std::string& name) { return uninstall_through_commands(harness_, name); }

  // Gives Northwind Notes an uninstaller that adds a line to `runs` each time it runs (and fails),
  // then scans: the catalog.
  json scan_with_counted_uninstaller(const std::filesystem::path& runs) {
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    const std::string uninstaller =
        "C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes\\Uninstall Northwind Notes.exe";
    EXPECT_TRUE(
        machine_->install_tool_script(uninstaller, "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 199\n"));
    const auto scanned = harness_.call("scan_application_uninstall_catalog");
    EXPECT_TRUE(scanned.ok) << scanned.text;
    return scanned.value;
  }

  platform::windows::api::standin::StandinTestMachine machine_{"inventory_machine.json"};
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  uninstall::ApplicationUninstallCatalogCache cache_;
  std::shared_ptr<ApplicationIconSources> icon_sources_ = std::make_shared<ApplicationIconSources>();
  std::shared_ptr<uninstall::UninstallWorkerThreads> workers_ = std::make_shared<uninstall::UninstallWorkerThreads>();
  core::operations::PendingPlanSlot<std::string> prepared_batches_;
  // The elevated helper's removal as a test plays it; the broker's when empty.
  platform::windows::uninstall::ElevatedRegistrationRemoval elevated_;
  testing::CommandHarness harness_;
};

TEST_F(ApplicationUninstallCommands, TheScanAnswersTheCatalogWithItsEventsAndKeepsIt) {
  std::mutex mutex;
  std::vector<json> events;
  harness_.app().handle().listen_any("application-uninstall-progress",
                                     [&](const std::string&, const std::string& payload) {
                                       std::lock_guard lock(mutex);
                                       events.push_back(json::parse(payload));
                                     });
  const auto answer = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The page receives every key in the record's order, nulls written out.
  EXPECT_TRUE(answer.text.starts_with(R"({"schemaVersion":11,"scannedAtMs":)")) << answer.text.substr(0, 80);
  const auto& catalog = answer.value;
  EXPECT_TRUE(catalog["catalogActionable"].get<bool>());
  ASSERT_EQ(catalog["candidates"].size(), 25u);
  const auto ordered = nlohmann::ordered_json::parse(answer.text);
  const auto& first = ordered["candidates"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"applicationId",
                                            "primaryIdentifier",
                                            "sourceIdentities",
                                            "systemKind",
                                            "name",
                                            "version",
                                            "publisher",
                                            "estimatedBytes",
                                            "lastUsedAtMs",
                                            "installedAtMs",
                                            "platform",
                                            "installerKind",
                                            "executionMode",
                                            "capability",
                                            "recordState",
                                            "uninstallDiagnostic",
                                            "applicationPath",
                                            "possibleRelatedPaths",
                                            "iconPath",
                                            "runningProcesses",
                                            "totalBytes",
                                            "defaultSelectedBytes",
                                            "associatedDataComplete",
                                            "components"}));
  EXPECT_EQ(first["name"], "7-Zip 24.08 (x64)");
  EXPECT_EQ(first["platform"], "windowsRegistry");
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["currentStage"], "discoveringApplications");
    EXPECT_EQ(events.back()["currentStage"], "inspectingApplications");
  }
  const auto revision = catalog["catalogRevision"].get<std::string>();
  const auto cached = cache_.read_uninstall_catalog_cache(revision, true);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->candidates.size(), 25u);

  // Icons: two of the catalog's entries are decoded; a path outside it is refused.
  std::vector<std::string> icons;
  for (const auto& candidate : catalog["candidates"]) {
    if (candidate["iconPath"].is_string()) icons.push_back(candidate["iconPath"]);
  }
  ASSERT_GE(icons.size(), 2u);
  test_support::LogCapture log;
  const auto answered =
      harness_.call("get_application_icons", {{"paths", {icons[0], "C:\\Windows\\System32\\secret.dll", icons[1]}}});
  ASSERT_TRUE(answered.ok) << answered.text;
  ASSERT_EQ(answered.value.size(), 2u);
  // The loaded line has exactly its keys; what was left out is told on its own line.
  const auto loaded = log.events("application_icons_loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].starts_with("application_icons_loaded requested=3 resolved=2 cache_hits=0 decoded=0 elapsed_ms="))
      << loaded[0];
  EXPECT_EQ(log.events("application_icons_refused"), std::vector<std::string>{"application_icons_refused refused=1"});
  EXPECT_EQ(answered.value[0]["path"], icons[0]);
  EXPECT_EQ(answered.value[1]["path"], icons[1]);
}

// When the machine's process list cannot be read, the page still sees every
// installed application, but a catalog it cannot act on: nothing is known to be
// closed, so no batch is prepared from it; the log keeps why the list failed.
TEST_F(ApplicationUninstallCommands, AFailedProcessListStillListsTheApplicationsButRefusesABatch) {
  ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\tasklist.exe",
                                            "#!/bin/sh\necho 'access denied' >&2\nexit 1\n"));
  const test_support::LogCapture log;
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  EXPECT_EQ(scanned.value["candidates"].size(), 25u);
  EXPECT_FALSE(scanned.value["catalogActionable"].get<bool>());
  EXPECT_FALSE(scanned.value["inventoryComplete"].get<bool>());
  EXPECT_EQ(scanned.value["readyCount"].get<std::uint64_t>() + scanned.value["blockedCount"].get<std::uint64_t>(), 25u);
  const auto failed = log.events("application_uninstall_process_snapshot_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("application_uninstall_process_snapshot_failed operation_id="));
  EXPECT_TRUE(failed[0].ends_with(" error=windows_process_snapshot_failed exit_code=Some(1)")) << failed[0];

  const auto prepared = harness_.call("prepare_application_uninstall_batch",
                                      {{"selections", {native_selection(scanned.value, "Northwind Notes")}},
                                       {"catalogRevision", scanned.value["catalogRevision"]}});
  ASSERT_FALSE(prepared.ok);
  EXPECT_NE(log.text().find("application uninstall catalog is not actionable"), std::string::npos);
}

// A user folder that is a link to the folder's real place (a profile moved to
// another disk) is refused by the file system's own listing, which never
// follows the root through a link: the scan says so and lists it the portable
// way instead, so it relates as many folders as before.
TEST_F(ApplicationUninstallCommands, AUserFolderBehindALinkIsListedThePortableWayAfterAWarning) {
  const auto first = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(first.ok) << first.text;
  const auto roaming = *machine_->to_host("C:\\Users\\alice\\AppData\\Roaming");
  const auto moved = runtime_.path() / "moved-roaming";
  std::filesystem::rename(roaming, moved);
  std::filesystem::create_directory_symlink(moved, roaming);
  const test_support::LogCapture log;
  const auto again = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.value["relatedDirectoryCount"], first.value["relatedDirectoryCount"]);
  // Once, for the linked folder only, with the listing's own reason.
  EXPECT_THAT(log.events("application_observation_native_enumeration_failed"),
              ::testing::ElementsAre(::testing::StartsWith("application_observation_native_enumeration_failed "
                                                           "error=enumerate direct physical directories: ")));
}

TEST_F(ApplicationUninstallCommands, ASecondScanWhileOneRunsIsBusyAndTheCacheKeepsItsCatalog) {
  uninstall::ApplicationUninstallCatalog kept;
  kept.catalog_revision = "kept";
  cache_.store_uninstall_catalog_cache(kept);
  auto guard = coordinator_.begin_operation(core::shared::operations::OperationKind::application_scan);
  ASSERT_TRUE(guard);
  const auto busy = harness_.call("scan_application_uninstall_catalog");
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value["code"], "operationBusy");
  EXPECT_TRUE(cache_.read_uninstall_catalog_cache("kept", true));
}

// A per-user application whose uninstaller removes its registration, and a
// Windows Installer product of the machine, uninstalled together.
// The uninstaller's own answer, told by a wide Windows code: first it ends with
// 1223 (only the shell's refusal to launch means the user declined, so this is
// the uninstaller's failure and the registration stays), then it uninstalls
// and asks for a restart (3010).
TEST_F(ApplicationUninstallCommands, TheUninstallersWideExitCodesReachTheResult) {
  ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
  const std::string uninstaller =
      "C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes\\Uninstall Northwind Notes.exe";
  const std::string removal =
      "\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete "
      "'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes' /reg:64 /f\n";
  struct Case {
    std::string script;
    std::string status;
    bool released;
    bool restart_required;
  };
  const std::vector<Case> cases{
      {"exit 199\n", "failed", false, false},
      {removal + "exit 194\n", "completed", true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(machine_->install_tool_script(uninstaller, "#!/bin/sh\n" + c.script));
    json executed = uninstall_named("Northwind Notes");
    EXPECT_EQ(executed["restartRequired"], c.restart_required) << c.script;
    const auto& action = executed["results"][0]["actions"][0];
    EXPECT_EQ(action["status"], c.status) << c.script;
    EXPECT_EQ(action["reason"].is_null(), c.status == "completed") << c.script;
    EXPECT_EQ(action["releasedBytes"] == action["expectedBytes"], c.released) << c.script;
  }
}

// A prepared batch is carried out once: the same plan sent again is refused
// before any uninstaller starts, and so is a plan the program never prepared.
TEST_F(ApplicationUninstallCommands, APreparedBatchRunsOnceAndAnUnpreparedOneNever) {
  const auto runs = runtime_.path() / "runs";
  const json scanned = scan_with_counted_uninstaller(runs);
  const auto prepared = harness_.call("prepare_application_uninstall_batch",
                                      {{"selections", {native_selection(scanned, "Northwind Notes")}},
                                       {"catalogRevision", scanned["catalogRevision"]}});
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const json request = {{"plan", prepared.value["plan"]}, {"dryRun", false}, {"authorizationPrompt", "Uninstall"}};
  const auto first = harness_.call("execute_application_uninstall_batch", request);
  ASSERT_TRUE(first.ok) << first.text;
  const test_support::LogCapture log;
  const auto again = harness_.call("execute_application_uninstall_batch", request);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value, testing::command_error("invalidInput", "execute_application_uninstall_batch", false))
      << again.text;
  EXPECT_NE(log.text().find("the plan is unknown or was already carried out; prepare it again"), std::string::npos);

  // A plan the page made up, however well formed, was never prepared.
  json forged = request;
  forged["plan"]["batchId"] = "batch-forged";
  EXPECT_EQ(harness_.call("execute_application_uninstall_batch", forged).value,
            testing::command_error("invalidInput", "execute_application_uninstall_batch", false));
  std::ifstream ran(runs);
  std::string line;
  int count = 0;
  while (std::getline(ran, line)) ++count;
  EXPECT_EQ(count, 1);
}

// A history that refuses the record leaves every result unsaved and says so,
// named by the run's operation like the batch's other lines.
TEST_F(ApplicationUninstallCommands, ABatchWhoseHistoryIsRefusedSaysSoByItsOperation) {
  const json scanned = scan_with_counted_uninstaller(runtime_.path() / "runs");
  const auto prepared = harness_.call("prepare_application_uninstall_batch",
                                      {{"selections", {native_selection(scanned, "Northwind Notes")}},
                                       {"catalogRevision", scanned["catalogRevision"]}});
  ASSERT_TRUE(prepared.ok) << prepared.text;
  area_.refuse_history("the disk is full");
  const test_support::LogCapture log;
  const auto executed = harness_.call(
      "execute_application_uninstall_batch",
      {{"plan", prepared.value["plan"]}, {"dryRun", false}, {"authorizationPrompt", "Uninstall Northwind Notes"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_FALSE(executed.value["results"][0]["historySaved"].get<bool>());
  const auto finished = log.events("application_uninstall_batch_finished");
  ASSERT_EQ(finished.size(), 1u);
  const auto operation = finished[0].substr(0, finished[0].find(' ', finished[0].find("operation_id=")));
  const auto failed = log.events("application_uninstall_history_save_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("application_uninstall_history_save_failed " +
                                    operation.substr(operation.find("operation_id=")) + " error="))
      << failed[0] << " / " << finished[0];
}

// Only the batch prepared last waits: preparing again replaces it, so the
// earlier one is refused before any uninstaller starts and the newer one runs.
TEST_F(ApplicationUninstallCommands, PreparingAgainReplacesTheWaitingBatch) {
  const auto runs = runtime_.path() / "runs";
  const json scanned = scan_with_counted_uninstaller(runs);
  const json arguments = {{"selections", {native_selection(scanned, "Northwind Notes")}},
                          {"catalogRevision", scanned["catalogRevision"]}};
  const auto earlier = harness_.call("prepare_application_uninstall_batch", arguments);
  ASSERT_TRUE(earlier.ok) << earlier.text;
  // The batch's digest covers when it was made: a later millisecond makes another batch.
  area_.set_now_ms(area_.now_ms() + 1);
  const auto newer = harness_.call("prepare_application_uninstall_batch", arguments);
  ASSERT_TRUE(newer.ok) << newer.text;
  ASSERT_NE(earlier.value["plan"]["batchId"], newer.value["plan"]["batchId"]);

  const auto run = [&](const json& prepared) {
    return harness_.call("execute_application_uninstall_batch",
                         {{"plan", prepared["plan"]}, {"dryRun", false}, {"authorizationPrompt", "Uninstall"}});
  };
  const test_support::LogCapture log;
  const auto refused = run(earlier.value);
  ASSERT_FALSE(refused.ok);
  // The replaced batch can never run: the page is not told to retry it.
  EXPECT_EQ(refused.value, testing::command_error("invalidInput", "execute_application_uninstall_batch", false))
      << refused.text;
  EXPECT_NE(log.text().find("the plan is unknown or was already carried out; prepare it again"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(runs));
  const auto ran = run(newer.value);
  ASSERT_TRUE(ran.ok) << ran.text;
  EXPECT_TRUE(std::filesystem::exists(runs));
}

// A Scoop application is removed by Scoop's own script, run through Windows
// PowerShell with the user's rights; its folder is gone afterwards.
TEST_F(ApplicationUninstallCommands, AScoopApplicationIsUninstalledByScoopsOwnScript) {
  std::ifstream clients(platform::windows::api::standin::standin_fixture_world("package_clients_machine.json"));
  ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(clients)));
  const std::string folder = "C:\\Users\\alice\\scoop\\apps\\ripgrep";
  ASSERT_TRUE(machine_->write_file(folder + "\\current\\install.json", R"({"bucket":"main"})"));
  ASSERT_TRUE(machine_->write_file(folder + "\\current\\manifest.json", R"({"version":"14.1.0"})"));
  json executed = uninstall_named("ripgrep");
  EXPECT_EQ(executed["results"][0]["actions"][0]["status"], "completed") << executed.dump();
  EXPECT_FALSE(std::filesystem::exists(*machine_->to_host(folder)));
}

// A packaged application is removed with the packaging system's own commands,
// Run with every right, the program starts Scoop's script as the logged-on
// user; a Windows PowerShell the system refuses to start fails that start, which
// the log names as such, and the application stays installed.
TEST_F(ApplicationUninstallCommands, AScoopUninstallWhosePowerShellCannotStartFailsAtTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the interactive-shell context is the superuser's here";
  std::ifstream clients(platform::windows::api::standin::standin_fixture_world("package_clients_machine.json"));
  ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(clients)));
  const std::string folder = "C:\\Users\\alice\\scoop\\apps\\ripgrep";
  ASSERT_TRUE(machine_->write_file(folder + "\\current\\install.json", R"({"bucket":"main"})"));
  ASSERT_TRUE(machine_->write_file(folder + "\\current\\manifest.json", R"({"version":"14.1.0"})"));
  const auto powershell = machine_->resolve_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_TRUE(powershell);
  std::filesystem::permissions(*powershell, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const test_support::LogCapture log;
  json executed = uninstall_named("ripgrep");
  EXPECT_EQ(executed["results"][0]["actions"][0]["status"], "failed") << executed.dump();
  EXPECT_EQ(
      log.events("application_uninstall_shell_user_context_failed"),
      std::vector<std::string>{"application_uninstall_shell_user_context_failed stage=process_create native_code=5"});
  EXPECT_TRUE(std::filesystem::exists(*machine_->to_host(folder)));
}

// run by Windows PowerShell; its registration and folder are gone afterwards
// and the next scan no longer lists it. One whose removal leaves it in place
// fails, and stays listed.
TEST_F(ApplicationUninstallCommands, APackagedApplicationIsRemovedByThePackagingSystemsOwnCommands) {
  std::ifstream packaged(platform::windows::api::standin::standin_fixture_world("packaged_apps_machine.json"));
  ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(packaged)));
  const std::string full_name = "Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe";
  const std::string registration = "C:\\ProgramData\\Microsoft\\Windows\\AppRepository\\Packages\\" + full_name;
  const std::string folder = "C:\\Program Files\\WindowsApps\\" + full_name;
  const auto packaged_selection = [](const json& catalog) -> json {
    for (const auto& candidate : catalog["candidates"]) {
      if (candidate["installerKind"] == "windowsAppx") {
        return {{"applicationId", candidate["applicationId"]},
                {"componentIds", {candidate["components"][0]["componentId"]}}};
      }
    }
    return nullptr;
  };
  const auto execute = [&](const json& scanned) {
    const json selection = packaged_selection(scanned);
    EXPECT_FALSE(selection.is_null()) << scanned.dump();
    const auto prepared = harness_.call("prepare_application_uninstall_batch",
                                        {{"selections", {selection}}, {"catalogRevision", scanned["catalogRevision"]}});
    EXPECT_TRUE(prepared.ok) << prepared.text;
    const auto executed = harness_.call(
        "execute_application_uninstall_batch",
        {{"plan", prepared.value["plan"]}, {"dryRun", false}, {"authorizationPrompt", "Uninstall Contoso Notes"}});
    EXPECT_TRUE(executed.ok) << executed.text;
    return std::pair(prepared.value["plan"], executed);
  };

  // The page receives every key of the result in the record's order.
  const auto answer = [](const json& plan, bool removed) {
    const auto& item = plan["plans"][0];
    const int affected = removed ? 1 : 0;
    const int released = removed ? 5 : 0;
    return fmt::format(
        R"({{"batchId":"{}","expectedBytes":5,"previewedBytes":0,"releasedBytes":{},"selectedApplicationCount":1,)"
        R"("previewedApplicationCount":0,"affectedApplicationCount":{},"failedApplicationCount":{},)"
        R"("previewedItemCount":0,"affectedItemCount":{},"failedItemCount":{},"releasedBytesIsEstimate":{},)"
        R"("restartRequired":false,"dryRun":false,"results":[{{"planId":"{}","applicationId":"{}",)"
        R"x("applicationName":"Contoso Notes (registered)","expectedBytes":5,"previewedBytes":0,"releasedBytes":{},)x"
        R"("previewedItemCount":0,"affectedItemCount":{},"failedItemCount":{},"releasedBytesIsEstimate":{},)"
        R"("restartRequired":false,"dryRun":false,"actions":[{{"componentId":"{}","kind":"nativeInstaller",)"
        R"("status":"{}","reason":{},"expectedBytes":5,"releasedBytes":{}}}],"historySaved":true}}]}})",
        plan["batchId"].get<std::string>(), released, affected, 1 - affected, affected, 1 - affected, removed,
        item["planId"].get<std::string>(), item["applicationId"].get<std::string>(), released, affected, 1 - affected,
        removed, item["items"][0]["componentId"].get<std::string>(), removed ? "completed" : "failed",
        removed ? "null" : R"("componentChanged")", released);
  };

  ASSERT_TRUE(machine_->write_file(registration + "\\standin-uninstall", "0 keep\n"));
  auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const auto [kept_plan, kept] = execute(scanned.value);
  EXPECT_EQ(kept.text, answer(kept_plan, false));
  EXPECT_TRUE(std::filesystem::exists(*machine_->to_host(folder)));

  ASSERT_TRUE(machine_->write_file(registration + "\\standin-uninstall", "0\n"));
  scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const auto [plan, removed] = execute(scanned.value);
  EXPECT_EQ(removed.text, answer(plan, true));
  EXPECT_FALSE(std::filesystem::exists(*machine_->to_host(folder)));
  EXPECT_FALSE(std::filesystem::exists(*machine_->to_host(registration)));
  const auto again = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(packaged_selection(again.value).is_null());
}

// Nothing kept for the given revision: the batch is planned against a fresh
// scan. A request without every argument does no work.
TEST_F(ApplicationUninstallCommands, PreparationScansAfreshWithoutAKeptCatalogAndRequestsNeedEveryArgument) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const json selection = native_selection(scanned.value, "Northwind Notes");
  const auto prepared = harness_.call("prepare_application_uninstall_batch",
                                      {{"selections", {selection}}, {"catalogRevision", "not-the-kept-one"}});
  ASSERT_TRUE(prepared.ok) << prepared.text;
  EXPECT_EQ(prepared.value["plan"]["catalogRevision"], scanned.value["catalogRevision"]);
  EXPECT_EQ(prepared.value["plan"]["plans"][0]["applicationId"], selection["applicationId"]);

  const auto missing =
      harness_.call("execute_application_uninstall_batch", {{"plan", prepared.value["plan"]}, {"dryRun", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            R"("invalid args `authorizationPrompt` for command `execute_application_uninstall_batch`: command )"
            R"(execute_application_uninstall_batch missing required key authorizationPrompt")");
  // A selection of no component is malformed: asking again cannot help.
  const auto unknown =
      harness_.call("prepare_application_uninstall_batch",
                    {{"selections", {{{"applicationId", "application-unknown"}, {"componentIds", json::array()}}}},
                     {"catalogRevision", prepared.value["plan"]["catalogRevision"]}});
  EXPECT_EQ(
      unknown.text,
      R"({"code":"invalidInput","details":{"operation":"prepare_application_uninstall_batch"},"retryable":false})");
}

// The application id of the catalog entry named `name`.
std::string application_id_of(const json& catalog, std::string_view name) {
  for (const auto& candidate : catalog["candidates"]) {
    if (candidate["name"] == name) return candidate["applicationId"];
  }
  return {};
}

bool cached_entry(const uninstall::ApplicationUninstallCatalogCache& cache, const std::string& revision,
                  const std::string& id) {
  const auto catalog = cache.read_uninstall_catalog_cache(revision, false);
  return catalog && std::ranges::any_of(catalog->candidates, [&](const auto& c) { return c.application_id == id; });
}

TEST_F(ApplicationUninstallCommands, ARemovedRecordLeavesTheRegistryAndTheKeptCatalog) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok);
  const std::string revision = scanned.value["catalogRevision"];
  const std::string orphan = application_id_of(scanned.value, "Orphaned Runtime");
  const std::string kept = application_id_of(scanned.value, "Fabrikam Tool 2.3");
  ASSERT_FALSE(orphan.empty());
  machine_->set_elevated(true);

  const auto removed = harness_.call("remove_application_record", {{"applicationId", orphan}});
  EXPECT_EQ(removed.text, "null");
  EXPECT_FALSE(platform::windows::uninstall::verify_application_registration_absent(machine_->api(), kept).has_value());
  EXPECT_TRUE(
      platform::windows::uninstall::verify_application_registration_absent(machine_->api(), orphan).has_value());
  // Closing and details still read the trimmed catalog; a preparation scans afresh.
  EXPECT_FALSE(cached_entry(cache_, revision, orphan));
  EXPECT_TRUE(cached_entry(cache_, revision, kept));
  EXPECT_FALSE(cache_.read_uninstall_catalog_cache(revision, true));
  const auto rescanned = harness_.call("scan_application_uninstall_catalog");
  EXPECT_TRUE(application_id_of(rescanned.value, "Orphaned Runtime").empty());
}

TEST_F(ApplicationUninstallCommands, AFailedRecordRemovalAnswersItsErrorAndEmptiesTheKeptCatalog) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok);
  const std::string revision = scanned.value["catalogRevision"];
  const std::string orphan = application_id_of(scanned.value, "Orphaned Runtime");
  // Not elevated: the machine key goes to the helper, which ends without removing it.
  elevated_ = [](std::string_view, std::string_view, const std::stop_token&) {
    return platform::windows::uninstall::RegistrationRemoval{};
  };
  const struct {
    std::string id;
    std::string answer;
  } cases[] = {
      {orphan,
       R"({"code":"operationFailed","details":{"mutationState":"mayHaveChanged","operation":"remove_application_record","reason":"itemChanged"},"retryable":true})"},
      {"application-0123",
       R"({"code":"invalidInput","details":{"operation":"remove_application_record"},"retryable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    cache_.store_uninstall_catalog_cache(uninstall::ApplicationUninstallCatalog{});
    harness_.call("scan_application_uninstall_catalog");
    const auto removed = harness_.call("remove_application_record", {{"applicationId", c.id}});
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.text, c.answer);
    EXPECT_FALSE(cache_.read_uninstall_catalog_cache(revision, false));
  }
  EXPECT_FALSE(
      platform::windows::uninstall::verify_application_registration_absent(machine_->api(), orphan).has_value());
}

// The elevated helper, as the broker starts it, refused the record's key: the
// page is told the removal was refused, not that the record changed and a retry
// may help; once the key may go, the same helper removes it.
TEST_F(ApplicationUninstallCommands, ARecordTheHelperMayNotRemoveIsAnsweredAsRefused) {
  std::vector<pid_t> started;
  elevated_ = platform::windows::uninstall::elevated_registration_removal(
      [&started](platform::elevation::LaunchRequest request) {
        return entry::testing::start_helper_program(request, started);
      });
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok);
  const std::string orphan = application_id_of(scanned.value, "Orphaned Runtime");
  ASSERT_TRUE(machine_->registry().inject_fault(
      {.key_path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                   "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
       .operation = "delete"}));
  const auto refused = harness_.call("remove_application_record", {{"applicationId", orphan}});
  (void)entry::testing::reap_helper_programs(started);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            R"({"code":"permissionDenied","details":{"operation":"remove_application_record"},"retryable":false})");
  EXPECT_FALSE(
      platform::windows::uninstall::verify_application_registration_absent(machine_->api(), orphan).has_value());

  ASSERT_TRUE(machine_->registry().clear_faults());
  harness_.call("scan_application_uninstall_catalog");
  const auto removed = harness_.call("remove_application_record", {{"applicationId", orphan}});
  (void)entry::testing::reap_helper_programs(started);
  EXPECT_EQ(removed.text, "null");
  EXPECT_TRUE(
      platform::windows::uninstall::verify_application_registration_absent(machine_->api(), orphan).has_value());
}

// A registration is removed only while the machine lists its application without an uninstaller
// the program could run: the record of an application with a working uninstaller (ready, or
// running) keeps it, and an id the machine does not list names nothing.
TEST_F(ApplicationUninstallCommands, ARecordOfAnUninstallableOrUnlistedApplicationIsRefusedAndKept) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok);
  const std::string tool = application_id_of(scanned.value, "Fabrikam Tool 2.3");
  const std::string running = application_id_of(scanned.value, "Tailspin Toys");
  ASSERT_FALSE(tool.empty());
  ASSERT_FALSE(running.empty());
  machine_->set_elevated(true);
  const struct {
    std::string id;
    std::string answer;
  } cases[] = {
      {tool, R"({"code":"operationFailed","details":{"operation":"remove_application_record"},"retryable":true})"},
      {running, R"({"code":"operationFailed","details":{"operation":"remove_application_record"},"retryable":true})"},
      {"application-0123456789abcdef01234567",
       R"({"code":"invalidInput","details":{"operation":"remove_application_record"},"retryable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test_support::LogCapture log;
    const auto removed = harness_.call("remove_application_record", {{"applicationId", c.id}});
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.text, c.answer);
    EXPECT_TRUE(log.events("application_record_removal_started").empty());
  }
  EXPECT_FALSE(platform::windows::uninstall::verify_application_registration_absent(machine_->api(), tool).has_value());
  EXPECT_FALSE(
      platform::windows::uninstall::verify_application_registration_absent(machine_->api(), running).has_value());
}

// A helper that never ends is given up on when the removal is cancelled, and
// the operation is free again at once.
TEST_F(ApplicationUninstallCommands, CancellingARecordRemovalEndsTheWaitForAHungHelper) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  const std::string orphan = application_id_of(scanned.value, "Orphaned Runtime");
  std::atomic<bool> waiting = false;
  elevated_ = [&waiting](std::string_view, std::string_view, const std::stop_token& stop) {
    waiting = true;
    waiting.notify_all();
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, stop, [] { return false; });
    return platform::windows::uninstall::RegistrationRemoval(
        std::unexpected(platform::windows::uninstall::RegistrationRemovalFailure{
            platform::windows::uninstall::RegistrationRemovalStage::Elevate, 1223, true}));
  };
  std::jthread canceller([&] {
    waiting.wait(false);
    core::shared::operations::cancel_operation_on(&coordinator_, core::shared::operations::OperationKind::applications);
  });
  const auto removed = harness_.call("remove_application_record", {{"applicationId", orphan}});
  EXPECT_EQ(
      removed.text,
      R"({"code":"operationCancelled","details":{"mutationState":"mayHaveChanged","operation":"remove_application_record"},"retryable":false})");
  EXPECT_TRUE(coordinator_.begin_operation(core::shared::operations::OperationKind::applications).has_value());
}

// The machine's process list read from a file of its folder, and a taskkill.exe that ends a listed
// process by taking its line out (or, with `refuse`, answers access denied and ends nothing).
nlohmann::ordered_json process_tools(bool refuse) {
  const std::string list = "\"$QUILLMERE_STANDIN_MACHINE/processes.csv\"";
  const std::string taskkill =
      refuse ? "#!/bin/sh\nexit 1\n"
             : "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = /PID ] && pid=\"$2\"; shift; done\n"
               "grep -q \"\\\",\\\"$pid\\\"\" " + list + " || exit 128\n"
               "grep -v \"\\\",\\\"$pid\\\"\" " + list + " > " + list + ".new; mv " + list + ".new " + list + "\n";
  return {{"tools",
           {{{"path", "C:\\Windows\\System32\\tasklist.exe"}, {"script", "#!/bin/sh\ncat " + list + "\n"}},
            {{"path", "C:\\Windows\\System32\\taskkill.exe"}, {"script", taskkill}}}}};
}

// The running state comes from the machine's process list, so the close goes through that machine:
// the process of the application's known executable ends there and the application becomes ready;
// a machine that refuses to end it leaves the application running.
TEST_F(ApplicationUninstallCommands, ClosingARunningApplicationActsOnTheMachineItRunsOn) {
  register_application_leftover_commands(
      harness_.registry(), area_.area(),
      {.service = std::make_shared<core::applications::leftovers::ApplicationLeftoverService>(
           core::applications::leftovers::default_leftover_scan_sources(machine_->api(), {}, area_.area().time()),
           area_.area()),
       .catalog_cache = cache_,
       .close = uninstall::catalog_machine_close_services(machine_->api(), area_.area().time())});
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "ended");
    ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, process_tools(refuse)));
    {
      std::ofstream list(machine_->folder() / "processes.csv", std::ios::trunc);
      list << "\"explorer.exe\",\"900\"\r\n\"Northwind Notes.exe\",\"4120\"\r\n";
    }
    const auto scanned = harness_.call("scan_application_uninstall_catalog");
    ASSERT_TRUE(scanned.ok) << scanned.text;
    const std::string notes = application_id_of(scanned.value, "Northwind Notes");
    json candidate;
    for (const auto& c : scanned.value["candidates"]) {
      if (c["applicationId"] == notes) candidate = c;
    }
    ASSERT_EQ(candidate["capability"], "applicationRunning") << candidate.dump();

    const auto closed = harness_.call(
        "close_application_uninstall_applications",
        {{"request", {{"applicationIds", {notes}}, {"mode", "graceful"}}},
         {"catalogRevision", scanned.value["catalogRevision"]}});
    ASSERT_TRUE(closed.ok) << closed.text;
    const auto& result = closed.value["closeResult"]["targets"][0];
    EXPECT_EQ(result["matchedProcessCount"], 1) << closed.text;
    std::ifstream list(machine_->folder() / "processes.csv");
    const std::string left((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    if (refuse) {
      EXPECT_EQ(result["remainingProcesses"], json::array({"Northwind Notes.exe"})) << closed.text;
      EXPECT_NE(left.find("Northwind Notes.exe"), std::string::npos);
      EXPECT_EQ(closed.value["catalog"]["readyCount"], scanned.value["readyCount"]);
    } else {
      EXPECT_EQ(result["status"], "completed") << closed.text;
      EXPECT_EQ(result["remainingProcesses"], json::array()) << closed.text;
      EXPECT_EQ(left, "\"explorer.exe\",\"900\"\r\n");
      EXPECT_EQ(closed.value["catalog"]["readyCount"], scanned.value["readyCount"].get<int>() + 1);
    }
  }
}

// The settings page is handed to the machine's shell. A machine where nothing handles the page
// (the stand-in, until a handler is installed) says so by a reason of its own that asking again
// will not change; a shell that fails otherwise makes the command fail plainly. The shell's own
// error is only in the log.
TEST_F(ApplicationUninstallCommands, TheInstalledAppsSettingsPageOpensThroughTheShellOrTheCommandSaysWhy) {
  auto& shell = machine_->extensions().shell();
  test_support::LogCapture log;
  const auto unhandled = harness_.call("open_windows_installed_apps");
  EXPECT_FALSE(unhandled.ok);
  EXPECT_EQ(unhandled.text, R"({"code":"operationFailed","details":{"operation":"open_windows_installed_apps",)"
                            R"("reason":"windowsSettingsUnavailable"},"retryable":false})");
  EXPECT_EQ(log.events("windows_installed_apps_open_failed"),
            std::vector<std::string>{"windows_installed_apps_open_failed error=No application is associated with "
                                     "the specified file for this operation. (os error 1155)"});
  EXPECT_TRUE(shell.opened().empty());

  log.clear();
  ASSERT_TRUE(shell.add_handler("MS-Settings"));
  const auto opened = harness_.call("open_windows_installed_apps");
  EXPECT_EQ(opened.text, "null");
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"ms-settings:appsfeatures"});
  EXPECT_EQ(log.events("windows_installed_apps_open_requested"),
            std::vector<std::string>{"windows_installed_apps_open_requested destination=appsfeatures"});
  EXPECT_EQ(log.events("windows_installed_apps_open_finished"),
            std::vector<std::string>{"windows_installed_apps_open_finished outcome=opened"});

  log.clear();
  ASSERT_TRUE(shell.set_open_failure(platform::windows::api::win_status::kAccessDenied));
  const auto failed = harness_.call("open_windows_installed_apps");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text,
            R"({"code":"operationFailed","details":{"operation":"open_windows_installed_apps"},"retryable":true})");
  EXPECT_EQ(log.events("windows_installed_apps_open_failed"),
            std::vector<std::string>{"windows_installed_apps_open_failed error=Access is denied. (os error 5)"});
  EXPECT_TRUE(log.events("windows_installed_apps_open_finished").empty());
  EXPECT_EQ(shell.opened().size(), 1u);
}

// Opening an application's details writes one line about it from the kept
// catalog of the page's revision; any other revision or id writes nothing,
// and the answer is null either way.
TEST_F(ApplicationUninstallCommands, OpenedDetailsAreLoggedFromTheKeptCatalogOfThatRevisionOnly) {
  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const std::string revision = scanned.value["catalogRevision"];
  const auto id_of = [&](std::string_view name) { return application_id_of(scanned.value, name); };
  const struct {
    std::string application_id;
    std::string revision;
    std::string line;  // empty: no line at all
  } cases[] = {
      {id_of("Contoso Editor"), revision,
       "application_uninstall_details_opened application_id=" + id_of("Contoso Editor") +
           " application_name=Contoso Editor capability=RequiresElevation record_state=Installed "
           "system_kind=Unclassified reason=none"},
      {id_of("No Command App"), revision,
       "application_uninstall_details_opened application_id=" + id_of("No Command App") +
           " application_name=No Command App capability=ViewOnly record_state=Installed system_kind=Unclassified "
           "reason=command_missing"},
      {id_of("Photos"), revision,
       "application_uninstall_details_opened application_id=" + id_of("Photos") +
           " application_name=Photos capability=Ready record_state=Installed "
           "system_kind=WindowsSystemPackage reason=none"},
      {id_of("Contoso Editor"), revision + "0", ""},
      {"application-unknown", revision, ""},
      // The id is compared byte for byte.
      {id_of("Contoso Editor") + " ", revision, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.application_id + " " + c.revision);
    test_support::LogCapture log;
    const auto answer = harness_.call("log_application_uninstall_details",
                                      {{"applicationId", c.application_id}, {"catalogRevision", c.revision}});
    EXPECT_EQ(answer.text, "null");
    const auto lines = log.events("application_uninstall_details_opened");
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace quillmere::app::commands

namespace quillmere::app::commands {
namespace {

// The uninstall commands over a machine that only the superuser may change,
// with a real elevation broker (the test host's, which accepts a test program
// as its caller; started as the same user with the stand-in's elevation
// property): an uninstaller that demands administrator rights is started
// again by that broker.
class ElevatedApplicationUninstallCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.usable()) GTEST_SKIP() << "no folder here is changeable by the superuser only";
    ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
    // The program's helpers open the machine named "windows-standin" beside the variable's folder.
    auto opened = platform::windows::api::standin::open_machine_with_world(
        folder_.path() / "windows-standin",
        platform::windows::api::standin::standin_fixture_world("inventory_machine.json"),
        // The machine runs on a test's clock, as the program's machine runs on the program's.
        platform::windows::api::standin::standin_test_clock());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    machine_ = std::move(*opened);
    ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(kTasklist)));
    std::ifstream msiexec(platform::windows::api::standin::standin_fixture_world("msiexec_machine.json"));
    ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(msiexec)));
    ::setenv(std::string(platform::windows::api::standin::kMachineFolderVariable).c_str(), machine_->folder().c_str(),
             1);

    platform::elevation::ElevationClientOptions options(platform::host::testing::ClockForTests().steady());
    options.launcher = platform::elevation::same_user_broker_launcher({{"QUILLMERE_STANDIN_ELEVATED", "1"}});
    options.broker_program = QUILLMERE_BROKER_TEST_HOST;
    options.handshake_limit = test_support::patience();
    client_ = std::make_shared<platform::elevation::ElevationSessionClient>(std::move(options));
    platform::windows::uninstall::ElevatedUninstallOptions elevated;
    elevated.launch = [client = client_](platform::elevation::LaunchRequest request) {
      return client->launch_elevated_helper(std::move(request));
    };
    elevated.poll_interval = std::chrono::milliseconds(50);
    auto sources = uninstall::default_uninstall_catalog_sources(machine_->api(), {}, area_.area().time());
    sources.observations.document = [folder = runtime_.path()] {
      return std::optional<std::filesystem::path>(folder / "observations.json");
    };
    register_application_uninstall_commands(
        harness_.registry(), area_.area(),
        {.cache = cache_,
         .icon_sources = icon_sources_,
         .sources = sources,
         .run_native = platform_native_uninstall(workers_, machine_->api(), elevated, area_.area().time()),
         .remove_registration = {},
         .prepared_batches = prepared_batches_,
         .windows = machine_->api()});
  }
  void TearDown() override {
    client_.reset();
    machine_.reset();
    ::unsetenv(std::string(platform::windows::api::standin::kMachineFolderVariable).c_str());
  }

  json uninstall(std::string_view name) { return uninstall_through_commands(harness_, name); }

  test_support::SuperuserFolder folder_;
  std::unique_ptr<platform::windows::api::standin::StandinMachine> machine_;
  std::shared_ptr<platform::elevation::ElevationSessionClient> client_;
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  uninstall::ApplicationUninstallCatalogCache cache_;
  ApplicationIconSources icon_sources_;
  std::shared_ptr<uninstall::UninstallWorkerThreads> workers_ = std::make_shared<uninstall::UninstallWorkerThreads>();
  core::operations::PendingPlanSlot<std::string> prepared_batches_;
  testing::CommandHarness harness_;
};

// A per-user application and a machine's Windows Installer product, which the broker removes.
TEST_F(ElevatedApplicationUninstallCommands, APreparedBatchRunsAndTheNextScanNoLongerListsItsApplications) {
  ASSERT_TRUE(machine_->install_tool_script(
      "C:\\Users\\alice\\AppData\\Local\\Programs\\Northwind Notes\\Uninstall Northwind Notes.exe",
      "#!/bin/sh\n\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete "
      "'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes' /reg:64 /f\nexit 0\n"));
  ::setenv("QUILLMERE_STANDIN_WINDOWS_TOOL", QUILLMERE_STANDIN_WINDOWS_TOOL, 1);
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex mutex;
  harness_.app().handle().listen_any(
      "application-uninstall-execution-progress", [&](const std::string&, const std::string& payload) {
        const auto event = json::parse(payload);
        std::lock_guard lock(mutex);
        seen.emplace_back(event["stage"], event["currentApplicationId"].is_null() ? "" : event["currentApplicationId"]);
      });

  const auto scanned = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  json selections = json::array();
  std::vector<std::string> ids;
  std::map<std::string, std::string> names;
  for (const auto& candidate : scanned.value["candidates"]) {
    const std::string name = candidate["name"];
    if (name != "Northwind Notes" && name != "Contoso Editor") continue;
    ASSERT_TRUE(candidate["capability"] == "ready" || candidate["capability"] == "requiresElevation") << name;
    ids.push_back(candidate["applicationId"]);
    names[candidate["applicationId"]] = name;
    selections.push_back(
        {{"applicationId", candidate["applicationId"]}, {"componentIds", {candidate["components"][0]["componentId"]}}});
  }
  ASSERT_EQ(selections.size(), 2u);
  std::ranges::sort(ids);

  const auto prepared =
      harness_.call("prepare_application_uninstall_batch",
                    {{"selections", selections}, {"catalogRevision", scanned.value["catalogRevision"]}});
  ASSERT_TRUE(prepared.ok) << prepared.text;
  EXPECT_TRUE(prepared.text.starts_with(R"({"plan":{"schemaVersion":1,"batchId":"application-uninstall-batch-)"));
  EXPECT_EQ(prepared.value["preview"]["previewedApplicationCount"], 2);
  EXPECT_TRUE(prepared.value["preview"]["dryRun"].get<bool>());

  // A plan altered on the way back is refused before anything runs.
  json altered = prepared.value["plan"];
  altered["expectedBytes"] = altered["expectedBytes"].get<std::uint64_t>() + 1;
  const auto refused = harness_.call(
      "execute_application_uninstall_batch",
      {{"plan", altered}, {"dryRun", false}, {"authorizationPrompt", "Quillmere wants to uninstall 2 applications"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.text,
      R"({"code":"invalidInput","details":{"operation":"execute_application_uninstall_batch"},"retryable":false})");

  const auto executed = harness_.call("execute_application_uninstall_batch",
                                      {{"plan", prepared.value["plan"]},
                                       {"dryRun", false},
                                       {"authorizationPrompt", "Quillmere wants to uninstall 2 applications"}});
  ASSERT_TRUE(executed.ok) << executed.text;
  // Every key of the result as the page receives it, in the record's order.
  const auto& plans = prepared.value["plan"]["plans"];
  std::string expected_text =
      fmt::format(R"({{"batchId":"{}","expectedBytes":52433063,"previewedBytes":0,"releasedBytes":52433063,)"
                  R"("selectedApplicationCount":2,"previewedApplicationCount":0,"affectedApplicationCount":2,)"
                  R"("failedApplicationCount":0,"previewedItemCount":0,"affectedItemCount":2,"failedItemCount":0,)"
                  R"("releasedBytesIsEstimate":true,"restartRequired":false,"dryRun":false,"results":[)",
                  prepared.value["plan"]["batchId"].get<std::string>());
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint64_t bytes = plans[i]["expectedBytes"];
    expected_text += fmt::format(
        R"({}{{"planId":"{}","applicationId":"{}","applicationName":"{}","expectedBytes":{},"previewedBytes":0,)"
        R"("releasedBytes":{},"previewedItemCount":0,"affectedItemCount":1,"failedItemCount":0,)"
        R"("releasedBytesIsEstimate":true,"restartRequired":false,"dryRun":false,"actions":[{{"componentId":"{}",)"
        R"("kind":"nativeInstaller","status":"completed","reason":null,"expectedBytes":{},"releasedBytes":{}}}],)"
        R"("historySaved":true}})",
        i == 0 ? "" : ",", plans[i]["planId"].get<std::string>(), ids[i], names[ids[i]], bytes, bytes,
        plans[i]["items"][0]["componentId"].get<std::string>(), bytes, bytes);
  }
  EXPECT_EQ(executed.text, expected_text + "]}");
  {
    const auto records = area_.history().list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, core::history::OperationCategory::applicationUninstall);
    EXPECT_EQ(records[0].affected_item_count, 2u);
  }
  EXPECT_EQ(executed.value["affectedApplicationCount"], 2) << executed.text;
  EXPECT_EQ(executed.value["failedApplicationCount"], 0);
  {
    std::lock_guard lock(mutex);
    const std::vector<std::pair<std::string, std::string>> expected{{"validating", ""},       {"uninstalling", ids[0]},
                                                                    {"uninstalling", ids[0]}, {"uninstalling", ids[1]},
                                                                    {"uninstalling", ids[1]}, {"finalizing", ""}};
    EXPECT_EQ(seen, expected);
  }
  // The run rescanned on its own; the kept catalog is the page's until it scans again.
  EXPECT_TRUE(cache_.read_uninstall_catalog_cache(scanned.value["catalogRevision"].get<std::string>(), true));

  const auto again = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(again.ok) << again.text;
  for (const auto& candidate : again.value["candidates"]) {
    EXPECT_NE(candidate["name"], "Northwind Notes");
    EXPECT_NE(candidate["name"], "Contoso Editor");
  }
}

constexpr std::string_view kFabrikamUninstaller = "C:\\Program Files (x86)\\Fabrikam\\Tool\\uninst.exe";
constexpr std::string_view kFabrikamRemoval =
    "\"$QUILLMERE_STANDIN_WINDOWS_TOOL\" reg delete "
    "'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Fabrikam Tool_is1' /reg:32 /f\n";

TEST_F(ElevatedApplicationUninstallCommands, AnUninstallerThatDemandsRightsIsRunAgainByTheBroker) {
  const auto rights = folder_.path() / "rights";
  ASSERT_TRUE(machine_->install_tool_script(
      kFabrikamUninstaller, "#!/bin/sh\n[ \"$QUILLMERE_STANDIN_ELEVATED\" = 1 ] || exit 228\necho elevated > '" +
                                rights.string() + "'\n" + std::string(kFabrikamRemoval) + "exit 194\n"));
  const json executed = uninstall("Fabrikam Tool 2.3");
  const auto& result = executed["results"][0];
  EXPECT_EQ(result["actions"][0]["status"], "completed") << executed.dump();
  EXPECT_TRUE(result["actions"][0]["reason"].is_null());
  EXPECT_EQ(executed["restartRequired"], true);
  EXPECT_TRUE(std::filesystem::exists(rights));
  // The broker session stays for the next request.
  EXPECT_TRUE(client_->broker_pid().has_value());

  const auto again = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(native_selection(again.value, "Fabrikam Tool 2.3").is_null());
}

// The elevated uninstaller ran and failed (1603): that application's failure.
TEST_F(ElevatedApplicationUninstallCommands, AnUninstallerThatFailsElevatedIsThatApplicationsFailure) {
  const auto ran = folder_.path() / "ran";
  ASSERT_TRUE(machine_->install_tool_script(
      kFabrikamUninstaller,
      "#!/bin/sh\n[ \"$QUILLMERE_STANDIN_ELEVATED\" = 1 ] || exit 228\ntouch '" + ran.string() + "'\nexit 67\n"));
  const json failed = uninstall("Fabrikam Tool 2.3");
  EXPECT_EQ(failed["results"][0]["actions"][0]["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["results"][0]["actions"][0]["reason"], "nativeInstallerFailed");
  EXPECT_TRUE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace quillmere::app::commands
