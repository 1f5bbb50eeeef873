// The windows rule catalog run by the cleanup service over the stand-in
// machine's folders: where its variables lead, what the scan shows, and what
// an execution removes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/applications/catalog/inventory_capture.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/rules/rule_environment.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup {
namespace {

namespace fs = std::filesystem;
namespace standin = platform::windows::api::standin;
using ::testing::HasSubstr;

class WindowsRulesOverTheStandin : public ::testing::Test {
 protected:
  // As the program builds them: the machine's installed programs are what it captures of them.
  WindowsRulesOverTheStandin() {
    fixture_.services.installed_applications = [this] {
      return applications::catalog::capture_application_inventory(machine_->api(), {},
                                                                  platform::host::testing::ClockForTests{}.steady())
          .inventory;
    };
    fixture_.services = windows_rule_services(std::move(fixture_.services), machine_->api());
  }

  fs::path host(std::string_view windows_path) {
    auto path = machine_->to_host(windows_path);
    EXPECT_TRUE(path) << windows_path;
    return path.value_or(fs::path());
  }
  std::string variable(std::string_view name) { return machine_->environment_variable(name).value_or(""); }

  std::vector<std::string> roots_of(std::string_view rule_id) {
    auto loaded = load_walkable_cleanup_rules({}, true, complete_cleanup_services(fixture_.services),
                                              platform::host::testing::ClockForTests{}.clock());
    EXPECT_TRUE(loaded) << loaded.error().diagnostic;
    if (!loaded) return {};
    const auto rule = std::ranges::find(loaded->rules, rule_id, &rules::CompiledCleanupRule::id);
    EXPECT_NE(rule, loaded->rules.end()) << rule_id;
    return rule == loaded->rules.end() ? std::vector<std::string>{} : rule->roots;
  }

  standin::StandinTestMachine machine_;
  test_support::TempFolder runtime_{"quillmere-windows-rules"};
  testing::FixtureServices fixture_{runtime_.path()};
};

// Each variable leads to the folder of the stand-in's drive that serves the
// machine's own value; without that value the root is left out with the
// resolution's text and the other rules still load.
TEST_F(WindowsRulesOverTheStandin, VariablesLeadToTheFoldersServingTheMachinesValues) {
  struct Case {
    const char* rule_id;
    const char* variable;
    std::string windows_root;
    const char* unresolved;  // the text a missing value leaves; empty when the variable always resolves
  };
  const std::vector<Case> cases{
      {"system.crash-dumps", "LOCALAPPDATA", variable("LOCALAPPDATA") + "\\CrashDumps",
       "failed to resolve controlled system path variable LOCALAPPDATA"},
      {"app.notion-cache", "APPDATA", variable("APPDATA") + "\\Notion\\Cache",
       "failed to resolve controlled system path variable APPDATA"},
      {"system.error-reports", "PROGRAMDATA", variable("PROGRAMDATA") + "\\Microsoft\\Windows\\WER\\ReportArchive",
       "failed to resolve controlled system path variable PROGRAMDATA"},
      {"ai.huggingface-xet-cache", "USERPROFILE", variable("USERPROFILE") + "\\.cache\\huggingface\\xet",
       "failed to resolve the current user's home directory"},
      {"system.user-temp", "TMP", variable("TMP"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id);
    ASSERT_THAT(c.windows_root, ::testing::StartsWith("C:\\"));
    const auto roots = roots_of(c.rule_id);
    EXPECT_THAT(roots, ::testing::Contains(host(c.windows_root).native()));
    for (const auto& root : roots) EXPECT_TRUE(machine_->to_windows(root)) << root;
  }
  for (const auto& c : cases) {
    if (*c.unresolved == '\0') continue;
    SCOPED_TRACE(c.rule_id);
    const auto value = variable(c.variable);
    ASSERT_TRUE(machine_->remove_environment_variable(c.variable));
    test_support::LogCapture log;
    EXPECT_THAT(roots_of(c.rule_id), ::testing::Not(::testing::Contains(host(c.windows_root).native())));
    EXPECT_THAT(log.events("cleanup_declarative_root_dropped"),
                ::testing::Contains(::testing::AllOf(HasSubstr(c.rule_id), HasSubstr(c.unresolved))));
    ASSERT_TRUE(machine_->set_environment_variable(c.variable, value));
  }
}

// The scan shows the browser profile's and the workspace app's caches as the
// machine's paths; the execution removes what the user kept selected, only
// that, and takes back a path only as one the page was shown.
TEST_F(WindowsRulesOverTheStandin, ScanShowsWindowsPathsAndExecutionCleansTheSelection) {
  const std::string beta = variable("LOCALAPPDATA") + "\\Google\\Chrome Beta\\User Data";
  const std::string notion = variable("APPDATA") + "\\Notion";
  testing::write_file(host(beta) / "Default" / "Cache" / "Cache_Data" / "data_1", 1000);
  testing::write_file(host(beta) / "Profile 2" / "Code Cache" / "js" / "index", 500);
  testing::write_file(host(beta) / "Default" / "Bookmarks", 70);
  testing::write_file(host(notion) / "Cache" / "Cache_Data" / "f_000001", 300);
  testing::write_file(host(notion) / "GPUCache" / "data_0", 200);
  testing::write_file(host(notion) / "Local Storage" / "leveldb" / "000003.log", 40);
  testing::let_the_writes_precede_the_scan(runtime_.path());

  auto scan = run_cleanup_scan({}, {}, *fixture_.coordinator, fixture_.services, fixture_.area.area().time());
  ASSERT_TRUE(scan.has_value()) << scan.error().diagnostic;
  const auto result_of = [&](std::string_view id) {
    const auto found = std::ranges::find(scan->rules, id, &CleanupRuleScanResult::rule_id);
    EXPECT_NE(found, scan->rules.end()) << id;
    return found == scan->rules.end() ? CleanupRuleScanResult{} : *found;
  };
  const auto chrome = result_of("browser.chrome-cache");
  EXPECT_EQ(chrome.bytes, 1500U);
  EXPECT_EQ(chrome.file_count, 2U);
  EXPECT_TRUE(chrome.selectable);
  std::vector<std::string> chrome_paths;
  for (const auto& source : chrome.sources) chrome_paths.push_back(source.path);
  EXPECT_THAT(chrome_paths, ::testing::UnorderedElementsAre(beta + "\\Default\\Cache\\Cache_Data",
                                                            beta + "\\Profile 2\\Code Cache\\js"));
  const auto workspace = result_of("app.notion-cache");
  EXPECT_EQ(workspace.bytes, 500U);
  EXPECT_TRUE(workspace.selectable);
  EXPECT_EQ(result_of("app.discord-cache").bytes, 0U);

  CleanupExecutionServices services{.cleanup = fixture_.services};
  const auto request_with = [](std::string path) {
    CleanupRequest request;
    request.rule_ids = {"browser.chrome-cache", "app.notion-cache"};
    request.source_selections = {
        {"browser.chrome-cache", CleanupSourceSelectionMode::include, {std::move(path)}}};
    return request;
  };
  // A path of this machine's is not one the page was shown, even where it names the same folder.
  const auto host_path = host(beta + "\\Default\\Cache\\Cache_Data").native();
  auto refused = run_cleanup_execution(request_with(host_path), "deep-cleanup", false, {}, true, {}, {}, services,
                                       fixture_.area.area());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().diagnostic, HasSubstr("cleanup source paths must be unique absolute paths"));
  EXPECT_TRUE(fs::exists(host(beta) / "Default" / "Cache" / "Cache_Data" / "data_1"));

  // The progress names the item being cleaned as the scan showed it, never as this machine's path.
  std::vector<std::string> items;
  const CleanupProgressSink progress = [&items](const CleanupExecutionProgressEvent& event) {
    if (event.current_item_path) items.push_back(*event.current_item_path);
  };
  auto executed = run_cleanup_execution(request_with(beta + "\\Default\\Cache\\Cache_Data"), "deep-cleanup", false,
                                        {}, true, {}, progress, services, fixture_.area.area());
  ASSERT_TRUE(executed.has_value()) << executed.error().diagnostic;
  ASSERT_FALSE(items.empty());
  for (const auto& item : items) {
    EXPECT_TRUE(item.starts_with(beta + "\\") || item.starts_with(notion + "\\")) << item;
  }
  EXPECT_EQ(executed->released_bytes, 1000U + 500U);
  EXPECT_EQ(executed->failed_item_count, 0U);
  EXPECT_FALSE(fs::exists(host(beta) / "Default" / "Cache" / "Cache_Data" / "data_1"));
  EXPECT_FALSE(fs::exists(host(notion) / "Cache" / "Cache_Data" / "f_000001"));
  EXPECT_FALSE(fs::exists(host(notion) / "GPUCache" / "data_0"));
  EXPECT_TRUE(fs::exists(host(beta) / "Profile 2" / "Code Cache" / "js" / "index"));
  EXPECT_TRUE(fs::exists(host(beta) / "Default" / "Bookmarks"));
  EXPECT_TRUE(fs::exists(host(notion) / "Local Storage" / "leveldb" / "000003.log"));
  EXPECT_EQ(fixture_.area.history().list_records().value().size(), 1U);
}

// One location of a rule swapped for a link between the scan and the run is left alone and
// named, in the machine's own path form, with its reason; the rule's other locations are
// cleaned, and the run is not counted as completed.
TEST_F(WindowsRulesOverTheStandin, ALocationSwappedForALinkAfterTheScanIsNamedAsSkipped) {
  const std::string notion = variable("APPDATA") + "\\Notion";
  testing::write_file(host(notion) / "Cache" / "f_000001", 300);
  testing::write_file(host(notion) / "GPUCache" / "data_0", 200);
  testing::let_the_writes_precede_the_scan(runtime_.path());
  auto scan = run_cleanup_scan({}, {}, *fixture_.coordinator, fixture_.services, fixture_.area.area().time());
  ASSERT_TRUE(scan.has_value()) << scan.error().diagnostic;

  const auto elsewhere = host(variable("APPDATA")) / "Elsewhere";
  fs::rename(host(notion) / "Cache", elsewhere);
  fs::create_directory_symlink(elsewhere, host(notion) / "Cache");
  CleanupExecutionServices services{.cleanup = fixture_.services};
  CleanupRequest request;
  request.rule_ids = {"app.notion-cache"};
  auto executed = run_cleanup_execution(request, "deep-cleanup", false, {}, true, {}, {}, services,
                                        fixture_.area.area());
  ASSERT_TRUE(executed.has_value()) << executed.error().diagnostic;
  ASSERT_EQ(executed->actions.size(), 1U);
  const auto& action = executed->actions[0];
  EXPECT_EQ(action.released_bytes, 200U);
  EXPECT_EQ(action.status, CleanupActionStatus::partial);
  EXPECT_EQ(action.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(action.left_out_roots,
            (std::vector<CleanupLeftOutRoot>{{notion + "\\Cache", rules::LeftOutRootReason::linked}}));
  EXPECT_TRUE(fs::exists(elsewhere / "f_000001"));
  EXPECT_FALSE(fs::exists(host(notion) / "GPUCache" / "data_0"));
  const auto records = fixture_.area.history().list_records().value();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].outcome, history::OperationOutcome::completedWithWarnings);
}

// The rules ask the machine's installed programs, and where nothing of the
// application is on disk its installation alone makes its rule apply.
TEST_F(WindowsRulesOverTheStandin, TheMachinesInstalledProgramsDecideWhereRulesApply) {
  const auto notion_state = [&] {
    const auto inventory = fixture_.services.inventory();
    auto scan = run_cleanup_scan({}, {}, *fixture_.coordinator, fixture_.services, fixture_.area.area().time());
    EXPECT_TRUE(scan.has_value()) << scan.error().diagnostic;
    if (!scan) return std::pair{inventory->has_application("notion"), false};
    const auto found = std::ranges::find(scan->rules, "app.notion-cache", &CleanupRuleScanResult::rule_id);
    return std::pair{inventory->has_application("notion"), found != scan->rules.end() && found->available};
  };
  EXPECT_FALSE(notion_state().first);
  const auto world = nlohmann::ordered_json::parse(R"({"registry": [{
      "key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Notion", "view": "64",
      "values": [{"name": "DisplayName", "type": "REG_SZ", "data": "Notion"},
                 {"name": "DisplayVersion", "type": "REG_SZ", "data": "4.1.0"},
                 {"name": "UninstallString", "type": "REG_SZ", "data": "C:\\Users\\x\\Uninstall Notion.exe"}]}]})");
  ASSERT_TRUE(standin::import_world(*machine_, world));
  EXPECT_EQ(notion_state(), std::pair(true, true));
}

// A link inside the machine's folders that leads out of them is neither
// measured nor followed by the deletion.
TEST_F(WindowsRulesOverTheStandin, RootsLeadingOutOfTheMachinesFoldersAreLeftOut) {
  test_support::TempFolder outside{"quillmere-windows-rules-outside"};
  testing::write_file(outside.path() / "Notion" / "Cache" / "f", 300);
  const auto roaming = host(variable("APPDATA"));
  fs::create_directories(roaming);
  fs::create_directory_symlink(outside.path() / "Notion", roaming / "Notion");
  testing::let_the_writes_precede_the_scan(runtime_.path());

  auto scan = run_cleanup_scan({}, {}, *fixture_.coordinator, fixture_.services, fixture_.area.area().time());
  ASSERT_TRUE(scan.has_value()) << scan.error().diagnostic;
  const auto found = std::ranges::find(scan->rules, "app.notion-cache", &CleanupRuleScanResult::rule_id);
  ASSERT_NE(found, scan->rules.end());
  EXPECT_EQ(found->bytes, 0U);
  EXPECT_FALSE(found->selectable);
  // Named once, as the machine names the folder that is the link, never by the places inside its target.
  EXPECT_EQ(found->left_out_roots,
            (std::vector<CleanupLeftOutRoot>{{variable("APPDATA") + "\\Notion", rules::LeftOutRootReason::linked}}));

  CleanupExecutionServices services{.cleanup = fixture_.services};
  CleanupRequest request;
  request.rule_ids = {"app.notion-cache"};
  (void)run_cleanup_execution(request, "deep-cleanup", false, {}, true, {}, {}, services, fixture_.area.area());
  EXPECT_TRUE(fs::exists(outside.path() / "Notion" / "Cache" / "f"));
}

// A whole application folder swapped, after the scan, for a link that leads out of the machine's
// folders: the run names that folder once, in the machine's path form, for all of the rule's
// locations below it, and touches nothing in the link's target.
TEST_F(WindowsRulesOverTheStandin, AnApplicationFolderSwappedForALinkOutOfTheMachineIsNamedOnce) {
  const std::string notion = variable("APPDATA") + "\\Notion";
  testing::write_file(host(notion) / "Cache" / "f_000001", 300);
  testing::write_file(host(notion) / "GPUCache" / "data_0", 200);
  testing::write_file(host(notion) / "logs" / "main.log", 100);
  testing::let_the_writes_precede_the_scan(runtime_.path());
  auto scan = run_cleanup_scan({}, {}, *fixture_.coordinator, fixture_.services, fixture_.area.area().time());
  ASSERT_TRUE(scan.has_value()) << scan.error().diagnostic;

  test_support::TempFolder outside{"quillmere-windows-rules-outside"};
  fs::rename(host(notion), outside.path() / "Notion");
  fs::create_directory_symlink(outside.path() / "Notion", host(notion));
  CleanupExecutionServices services{.cleanup = fixture_.services};
  CleanupRequest request;
  request.rule_ids = {"app.notion-cache"};
  auto executed =
      run_cleanup_execution(request, "deep-cleanup", false, {}, true, {}, {}, services, fixture_.area.area());
  ASSERT_TRUE(executed.has_value()) << executed.error().diagnostic;
  ASSERT_EQ(executed->actions.size(), 1U);
  const auto& action = executed->actions[0];
  EXPECT_EQ(action.left_out_roots, (std::vector<CleanupLeftOutRoot>{{notion, rules::LeftOutRootReason::linked}}));
  EXPECT_EQ(action.released_bytes, 0U);
  for (const auto* file : {"Cache/f_000001", "GPUCache/data_0", "logs/main.log"})
    EXPECT_TRUE(fs::exists(outside.path() / "Notion" / file)) << file;
}

}  // namespace
}  // namespace quillmere::core::cleanup
