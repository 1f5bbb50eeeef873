#include "core/cleanup/cleanup_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/cleanup/application_icons.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/close_applications.h"
#include "core/cleanup/rules/rule_set.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/file_system.h"
#include "platform/host/named_thread.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup {
namespace {

namespace fs = std::filesystem;
using testing::FixtureServices;
using testing::write_file;

rules::CustomCleanupRule scan_custom_rule(std::string id, std::vector<std::string> roots) {
  rules::CustomCleanupRule rule;
  rule.schema_version = 1;
  rule.id = std::move(id);
  rule.name = "Temp";
  rule.roots = std::move(roots);
  rule.name_patterns = {"*.tmp"};
  rule.recursive = true;
  return rule;
}

// A cleaner standing in for those other features register: fixed bytes, and a
// record of what its execution was handed.
class FixtureCleaner final : public SpecialCleaner {
 public:
  explicit FixtureCleaner(std::string id, bool throws = false) : id_(std::move(id)), throws_(throws) {}
  std::string id() const override { return id_; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::command; }
  bool accepts_source_selection() const override { return false; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    if (throws_) throw std::runtime_error("preview failed");
    CleanupRuleScanResult record = limited_cleaner_record(id_, CleanupCategory::development);
    record.bytes = 700;
    record.status = ScanItemStatus::found;
    record.selectable = true;
    return record;
  }
  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    ++executions;
    return {id_,
            CleanupActionKind::command,
            context.dry_run ? CleanupActionStatus::previewed : CleanupActionStatus::completed,
            std::nullopt,
            700,
            context.dry_run ? 0U : 700U,
            1,
            0,
            {}};
  }
  mutable int executions = 0;

 private:
  std::string id_;
  bool throws_;
};

// A cleaner that only notes, in one shared log, when it was previewed or run.
class RecordingCleaner final : public SpecialCleaner {
 public:
  RecordingCleaner(std::string id, std::vector<std::string>& log) : id_(std::move(id)), log_(log) {}
  std::string id() const override { return id_; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    log_.push_back("preview " + id_);
    return limited_cleaner_record(id_, CleanupCategory::development);
  }
  CleanupActionResult execute(const CleanerExecutionContext&) const override {
    log_.push_back("execute " + id_);
    return {id_, CleanupActionKind::delete_, CleanupActionStatus::completed, std::nullopt, 0, 0, 0, 0, {}};
  }

 private:
  std::string id_;
  std::vector<std::string>& log_;
};

// A cleaner held back by running processes.
class BlockedCleaner final : public SpecialCleaner {
 public:
  BlockedCleaner(std::string id, std::vector<std::string> running) : id_(std::move(id)), running_(std::move(running)) {}
  std::string id() const override { return id_; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    auto record = limited_cleaner_record(id_, CleanupCategory::application);
    record.bytes = 10;
    record.status = ScanItemStatus::requires_close;
    record.running_processes = running_;
    return record;
  }
  CleanupActionResult execute(const CleanerExecutionContext&) const override { return {}; }

 private:
  std::string id_;
  std::vector<std::string> running_;
};

// Notes the thread its preview ran on: its name as the program keeps it and as the system shows it.
class ThreadNotingCleaner final : public SpecialCleaner {
 public:
  std::string id() const override { return "special.thread-noting"; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    program_name = platform::host::current_thread_name();
    system_name = platform::host::current_system_thread_name().value_or("unreadable");
    return limited_cleaner_record(id(), CleanupCategory::development);
  }
  CleanupActionResult execute(const CleanerExecutionContext&) const override { return {}; }
  mutable std::string program_name;
  mutable std::string system_name;
};

std::vector<std::string> rule_ids_of(const std::vector<CleanupRuleScanResult>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.rule_id);
  return ids;
}

struct ScanFixture : ::testing::Test {
  test_support::TempFolder folder{"quillmere-cleanup-scanrun"};
  test_support::TempFolder runtime{"quillmere-cleanup-scanruntime"};
  FixtureServices fixture{runtime.path()};
};

// The machine's answers are inputs the program builds: one handed empty is refused when the services
// are made, never filled in with this machine's behind the caller's back.
TEST(CleanupServicesInputs, EachOfTheMachinesAnswersIsRequired) {
  const test_support::TempFolder runtime;
  const FixtureServices fixture{runtime.path()};
  const CleanupServices& given = fixture.services;
  for (int empty = 0; empty < 5; ++empty) {
    SCOPED_TRACE(empty);
    EXPECT_THROW(CleanupServices(empty == 0 ? nullptr : given.environment, empty == 1 ? nullptr : given.root_checker,
                                 empty == 2 ? InventoryProvider{} : given.inventory,
                                 empty == 3 ? LocalVolumeLister{} : given.list_volumes,
                                 empty == 4 ? SystemVolumeReader{} : given.system_volume),
                 std::invalid_argument);
  }
  const CleanupServices whole(given.environment, given.root_checker, given.inventory, given.list_volumes,
                              given.system_volume);
  // Completing the optional services keeps the ones handed in.
  const auto completed = complete_cleanup_services(whole);
  EXPECT_EQ(completed.environment, given.environment);
  EXPECT_EQ(completed.root_checker, given.root_checker);
  ASSERT_TRUE(completed.list_volumes());
  EXPECT_TRUE(completed.list_volumes()->empty());
  EXPECT_EQ(completed.system_volume()->mount_point, "/");
}

TEST_F(ScanFixture, CustomScanMeasuresRulesPublishesASessionThatTheCleanupResolves) {
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  write_file(temp / "inner" / "b.tmp", 60);
  write_file(temp / "keep.txt", 5);
  const std::vector<rules::CustomCleanupRule> custom{
      scan_custom_rule("temp", {temp.native(), (folder.path() / "missing").native()})};
  testing::let_the_writes_precede_the_scan(folder.path());
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, false, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  ASSERT_EQ(scan->rules.size(), 1U);
  const auto& item = scan->rules[0];
  EXPECT_EQ(item.rule_id, "custom.temp");
  EXPECT_EQ(item.bytes, 100U);
  EXPECT_EQ(item.status, ScanItemStatus::found);
  EXPECT_EQ(item.group, CleanupRuleGroup::custom);
  ASSERT_EQ(item.sources.size(), 2U);
  EXPECT_EQ(item.sources[0].path, (temp / "inner").native());
  EXPECT_EQ(scan->missing_custom_root_count, 1U);
  ASSERT_TRUE(scan->custom_scan_id.has_value());

  CleanupExecutionServices services{.cleanup = fixture.services};
  const CleanupRequest request{{"custom.temp"}, false, {}, {}};
  auto changed = custom;
  changed[0].name_patterns = {"*.log"};
  auto refused = execute_cleanup(request, CleanupScanScope{CustomScanScope{changed, false, scan->custom_scan_id}}, {},
                                 "deep", {}, services, fixture.area.area());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "the custom cleanup rules no longer match the scan result");
  EXPECT_TRUE(fs::exists(temp / "a.tmp"));

  // Another program in the same process keeps its own scans: the id names nothing there.
  auto elsewhere = services;
  elsewhere.cleanup.custom_sessions = make_custom_cleanup_sessions();
  auto foreign = execute_cleanup(request, CleanupScanScope{CustomScanScope{custom, false, scan->custom_scan_id}}, {},
                                 "deep", {}, elsewhere, fixture.area.area());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().diagnostic, "the custom cleanup result expired; scan again");
  EXPECT_TRUE(fs::exists(temp / "inner" / "b.tmp"));

  auto done = execute_cleanup(request, CleanupScanScope{CustomScanScope{custom, false, scan->custom_scan_id}}, {},
                              "deep", {}, services, fixture.area.area());
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(done->released_bytes, 100U);
  EXPECT_FALSE(fs::exists(temp / "inner" / "b.tmp"));
  EXPECT_TRUE(fs::exists(temp / "keep.txt"));
}

std::int64_t change_time_ns(const fs::path& path) {
  const auto status = platform::host::symlink_status(path);
  EXPECT_TRUE(status) << path;
  return status ? status->changed_ns : 0;
}

// "Changed since the scan" counts from the file system's time where the scan walks, whatever the
// program's clock reads: after every change stamped before the scan, before every change stamped
// after it. A scan that walks nothing keeps the program's clock, and no failure is told.
TEST_F(ScanFixture, TheStartChangesCountFromIsTheFileSystemsTimeWhereTheScanWalks) {
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  const platform::host::testing::ClockForTests program{platform::host::WallTime{std::chrono::hours(24)}};
  test_support::LogCapture log;
  const auto before_ns = change_time_ns(temp / "a.tmp");
  const std::vector<rules::CustomCleanupRule> walked{scan_custom_rule("temp", {temp.native()})};
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{walked, false, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, program.clock());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  write_file(temp / "b.tmp", 40);
  const auto after_ns = change_time_ns(temp / "b.tmp");
  const auto started = fixture.services.scan_recall->started_at_ms();
  ASSERT_TRUE(started);
  EXPECT_GE(static_cast<std::int64_t>(*started), (before_ns - 1) / 1'000'000);
  EXPECT_LT(static_cast<std::int64_t>(*started) * 1'000'000, after_ns);

  const std::vector<rules::CustomCleanupRule> nothing{scan_custom_rule("gone", {(folder.path() / "gone").native()})};
  scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{nothing, false, std::nullopt}}, {}, {},
                                 *fixture.coordinator, fixture.services, program.clock());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_EQ(fixture.services.scan_recall->started_at_ms(), std::optional<std::uint64_t>(program.clock().unix_ms()));
  EXPECT_TRUE(log.events("cleanup_scan_start_from_program_clock").empty());
}

// Sessions left unusable by a request that failed while holding them refuse both the scan that
// would keep one and the cleanup that would read one, with their own text and no line of a miss.
TEST_F(ScanFixture, UnusableCustomSessionsRefuseTheScanAndTheCleanup) {
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  const std::vector<rules::CustomCleanupRule> custom{scan_custom_rule("temp", {temp.native()})};
  testing::let_the_writes_precede_the_scan(folder.path());
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, false, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  break_custom_cleanup_sessions_for_tests(*fixture.services.custom_sessions);

  test_support::LogCapture log;
  auto rescan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, false, std::nullopt}}, {}, {},
                                        *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_FALSE(rescan);
  EXPECT_EQ(rescan.error().diagnostic, "the custom cleanup result session is unavailable");

  CleanupExecutionServices services{.cleanup = fixture.services};
  const CleanupRequest request{{"custom.temp"}, false, {}, {}};
  auto refused = execute_cleanup(request, CleanupScanScope{CustomScanScope{custom, false, scan->custom_scan_id}}, {},
                                 "deep", {}, services, fixture.area.area());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "the custom cleanup result session is unavailable");
  EXPECT_TRUE(log.events("custom_cleanup_session_resolution_failed").empty());
  EXPECT_TRUE(fs::exists(temp / "a.tmp"));
}

TEST_F(ScanFixture, CleanersArePreviewedBesideTheRulesAndAFailingOneIsLimited) {
  fixture.registry.add(std::make_shared<FixtureCleaner>("special.fixture"));
  fixture.registry.add(std::make_shared<FixtureCleaner>("special.broken", true));
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  const std::vector<rules::CustomCleanupRule> custom{scan_custom_rule("temp", {temp.native()})};
  test_support::LogCapture log;
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, true, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  const auto& items = scan->rules;
  ASSERT_GE(items.size(), 3U);
  EXPECT_EQ(items[items.size() - 2].rule_id, "special.fixture");
  EXPECT_EQ(items[items.size() - 2].bytes, 700U);
  EXPECT_EQ(items.back().rule_id, "special.broken");
  EXPECT_EQ(items.back().status, ScanItemStatus::limited);
  EXPECT_EQ(items.back().group, CleanupRuleGroup::development);
  EXPECT_GE(scan->warning_count, 1U);
  EXPECT_GE(scan->reclaimable_bytes, 740U);
}

// The previews run on a thread of their own whose whole name the program
// keeps; the system, which keeps 15 bytes of a name, shows its beginning.
TEST_F(ScanFixture, CleanersArePreviewedOnTheirOwnNamedThread) {
  auto cleaner = std::make_shared<ThreadNotingCleaner>();
  fixture.registry.add(cleaner);
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{{}, true, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_EQ(cleaner->program_name, "quillmere-cleaner-preview");
  EXPECT_EQ(cleaner->system_name, "quillmere-clean");
  EXPECT_EQ(platform::host::current_thread_name(), "");
}

TEST_F(ScanFixture, CleanerExecutionRefusesSelectionsAndUnknownIdsAndRunsTheRest) {
  auto cleaner = std::make_shared<FixtureCleaner>("special.fixture");
  fixture.registry.add(cleaner);
  CleanupExecutionServices services{.cleanup = fixture.services};
  auto unknown = execute_cleanup({{"special.nothing"}, false, {}, {}}, std::nullopt, {}, "deep", {}, services,
                                 fixture.area.area());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().diagnostic, "the cleanup plan contains an unknown rule");

  auto narrowed = execute_cleanup(
      {{"special.fixture"}, false, {}, {{"special.fixture", CleanupSourceSelectionMode::include, {"/x"}}}},
      std::nullopt, {}, "deep", {}, services, fixture.area.area());
  ASSERT_TRUE(narrowed) << narrowed.error().diagnostic;
  EXPECT_EQ(narrowed->actions[0].status, CleanupActionStatus::failed);
  EXPECT_EQ(narrowed->actions[0].reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(cleaner->executions, 0);

  auto ran = execute_cleanup({{"special.fixture"}, false, {}, {}}, std::nullopt, {}, "deep", {}, services,
                             fixture.area.area());
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->released_bytes, 700U);
  EXPECT_EQ(cleaner->executions, 1);
}

// The project walk fills the project index that the toolchain preview reads,
// so the project-artifact rules are previewed first, yet listed last.
TEST_F(ScanFixture, ProjectArtifactRulesArePreviewedFirstAndListedLast) {
  std::vector<std::string> log;
  fixture.registry.add(std::make_shared<RecordingCleaner>("special.rust-toolchains", log));
  fixture.registry.add(std::make_shared<FixtureCleaner>("special.docker-build-cache", true));
  fixture.registry.add(std::make_shared<RecordingCleaner>("project.fixture-build", log));
  test_support::LogCapture lines;
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{{}, true, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_EQ(log, (std::vector<std::string>{"preview project.fixture-build", "preview special.rust-toolchains"}));
  // Every kind of cleaner is timed in one debug line, registered or not, in the order they run.
  std::vector<std::string> groups;
  const std::regex finished("cleanup_cleaner_group_preview_finished group=(\\w+) elapsed_ms=[0-9]+");
  for (const auto& line : lines.lines()) {
    if (!line.message.starts_with("cleanup_cleaner_group_preview_finished")) continue;
    EXPECT_EQ(line.level, base::log::Level::Debug);
    EXPECT_EQ(line.target, "quillmere_core::cleanup::cleaners");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line.message, match, finished)) << line.message;
    groups.push_back(match[1]);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"projectArtifacts", "registered", "aiModel", "codexArchivedSessions",
                                              "rustToolchains", "universalBinary", "dropboxCache", "windowsSystem"}));
  const auto ids = rule_ids_of(scan->rules);
  ASSERT_GE(ids.size(), 3U);
  EXPECT_EQ(
      std::vector<std::string>(ids.end() - 3, ids.end()),
      (std::vector<std::string>{"special.rust-toolchains", "special.docker-build-cache", "project.fixture-build"}));
  // A cleaner whose preview failed is still filed under its own group.
  EXPECT_EQ(scan->rules[scan->rules.size() - 2].group, CleanupRuleGroup::container);
}

TEST_F(ScanFixture, SpecialCleanersRunBeforeTheProjectRulesAndAnswerInRequestOrder) {
  std::vector<std::string> log;
  fixture.registry.add(std::make_shared<RecordingCleaner>("project.fixture-build", log));
  fixture.registry.add(std::make_shared<RecordingCleaner>("special.fixture", log));
  CleanupExecutionServices services{.cleanup = fixture.services};
  auto ran = execute_cleanup({{"project.fixture-build", "special.fixture"}, false, {}, {}}, std::nullopt, {}, "deep",
                             {}, services, fixture.area.area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  EXPECT_EQ(log, (std::vector<std::string>{"execute special.fixture", "execute project.fixture-build"}));
  ASSERT_EQ(ran->actions.size(), 2U);
  EXPECT_EQ(ran->actions[0].rule_id, "project.fixture-build");
  EXPECT_EQ(ran->actions[1].rule_id, "special.fixture");
}

TEST_F(ScanFixture, ClosingApplicationsBuildsTargetsForProjectAndCatalogRules) {
  std::vector<std::string> log;
  fixture.registry.add(std::make_shared<RecordingCleaner>("project.fixture-build", log));
  auto catalog = rules::compile_cleanup_rule_catalog(rules::SourcePlatform::linux, *fixture.services.environment,
                                                     platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  const auto closing =
      std::ranges::find_if(*catalog, [](const auto& rule) { return !rule.required_stopped_processes.empty(); });
  ASSERT_NE(closing, catalog->end());
  // The coding agent and the rule's application in this home, the rule's application in another
  // home, and one whose home cannot be read.
  const auto home = fixture.services.environment->variable("HOME").value();
  const auto& name = closing->required_stopped_processes.front();
  const auto process = [](std::uint32_t pid, const std::string& file) {
    platform::system_resources::ProcessControlRecord record;
    record.identity = {pid, pid * 3ULL};
    record.image_name = std::filesystem::path(file).filename().string();
    record.image_path = file;
    record.owner_class = platform::system_resources::ProcessOwnerClass::CurrentSession;
    return record;
  };
  fixture.processes = shared::processes::build_running_process_index(
      {process(11, "/opt/codex/Codex"), process(12, "/usr/bin/" + name), process(13, "/usr/bin/" + name),
       process(14, "/usr/bin/" + name)});
  fixture.processes.read_arguments = [](const auto&) { return std::optional(std::vector<std::string>{"program"}); };
  fixture.processes.read_environment = [&](const platform::system_resources::ProcessIdentity& identity) {
    if (identity.pid == 14) return std::optional<std::vector<std::string>>();
    return std::optional(std::vector<std::string>{identity.pid == 13 ? "HOME=/home/other" : "HOME=" + home});
  };
  std::vector<shared::processes::ApplicationCloseTarget> handed;
  const ApplicationCloser closer = [&](const std::vector<shared::processes::ApplicationCloseTarget>& targets,
                                       shared::processes::ApplicationCloseMode) {
    handed = targets;
    return std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>(
        shared::processes::ApplicationCloseResult{});
  };
  const std::vector<std::string> ids{"project.fixture-build", closing->id};
  const auto closed =
      close_cleanup_rule_applications(ids, shared::processes::ApplicationCloseMode::Graceful, *fixture.coordinator,
                                      fixture.services, closer, platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  // Each process that works in the rule's folders is handed over by its identity, never a name.
  ASSERT_EQ(handed.size(), 2U);
  EXPECT_EQ(handed[0].target_id, "project.fixture-build");
  EXPECT_EQ(handed[0].identities, (std::vector<platform::host::ProcessIdentity>{{11, 33}}));
  EXPECT_EQ(handed[1].target_id, closing->id);
  EXPECT_EQ(handed[1].identities, (std::vector<platform::host::ProcessIdentity>{{12, 36}}));
  EXPECT_TRUE(handed[1].image_names.empty());
  // What still holds a rule after the close leaves it not closed, the one that could not be asked too.
  ASSERT_EQ(closed->targets.size(), 2U);
  EXPECT_EQ(closed->failed_target_count, 2U);
  EXPECT_EQ(closed->targets[1].remaining_processes, (std::vector<std::string>{name, name}));
  EXPECT_EQ(closed->targets[1].status, shared::processes::ApplicationCloseTargetStatus::Failed);
  fixture.processes = {};

  struct Refusal {
    std::vector<std::string> ids;
    std::string message;
  };
  const std::vector<Refusal> refusals{
      {{}, "the cleanup application close selection is invalid"},
      {{"project.fixture-build", "project.fixture-build"}, "the cleanup application close selection is invalid"},
      {{"project.fixture-build", "custom.temp"}, "the cleanup application close request contains an unknown rule"},
      {{"project.not-registered"}, "the cleanup application close request contains an unknown rule"},
  };
  for (const auto& refusal : refusals) {
    handed.clear();
    auto refused = close_cleanup_rule_applications(refusal.ids, shared::processes::ApplicationCloseMode::Graceful,
                                                   *fixture.coordinator, fixture.services, closer,
                                                   platform::host::testing::ClockForTests{}.clock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, refusal.message);
    EXPECT_TRUE(handed.empty());
  }
}

TEST_F(ScanFixture, TheResultAndItsLogLineNameTheInstalledApplicationsAndTheirIcons) {
  platform::inventory::InstalledApplicationRecord editor;
  editor.name = "Fixture-Editor";
  editor.icon_path = "/usr/share/icons/fixture-editor.png";
  platform::inventory::PlatformApplicationInventory facts;
  facts.applications = {editor, platform::inventory::InstalledApplicationRecord{}};
  facts.applications[1].name = "Other";
  fixture.installed = applications::catalog::build_application_inventory_index(std::move(facts), true);
  fixture.registry.add(std::make_shared<BlockedCleaner>("special.first", std::vector<std::string>{"Fixture-Editor"}));
  fixture.registry.add(
      std::make_shared<BlockedCleaner>("special.second", std::vector<std::string>{"fixture-editor", "unknown-tool"}));
  test_support::LogCapture log;
  auto scan = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{{}, true, std::nullopt}}, {}, {},
                                      *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_EQ(scan->inventory_application_count, 2U);
  ASSERT_EQ(scan->application_icons.size(), 1U);
  EXPECT_EQ(scan->application_icons[0].process_name, "Fixture-Editor");
  EXPECT_EQ(scan->application_icons[0].icon_path, "/usr/share/icons/fixture-editor.png");

  const auto keys_of = [](const std::string& line) {
    std::vector<std::string> keys;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (const auto equals = word.find('='); equals != std::string::npos) keys.push_back(word.substr(0, equals));
    }
    return keys;
  };
  const auto configured = log.events("cleanup_scan_scheduler_configured");
  ASSERT_EQ(configured.size(), 1U);
  EXPECT_EQ(keys_of(configured[0]),
            (std::vector<std::string>{"worker_count", "available_worker_count", "device_classes"}));

  const auto finished = log.events("cleanup_scan_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(keys_of(finished[0]), (std::vector<std::string>{"operation_id",
                                                            "rule_count",
                                                            "custom_rule_count",
                                                            "include_standard_rules",
                                                            "applicable_rule_count",
                                                            "filtered_rule_count",
                                                            "found_count",
                                                            "clean_count",
                                                            "truncated_source_rule_count",
                                                            "result_group_counts",
                                                            "reclaimable_bytes",
                                                            "skipped_count",
                                                            "applicability_elapsed_ms",
                                                            "filesystem_scan_elapsed_ms",
                                                            "cleaner_count",
                                                            "cleaner_ready_count",
                                                            "cleaner_limited_count",
                                                            "cleaner_not_applicable_count",
                                                            "cleaner_scan_elapsed_ms",
                                                            "cleaner_wall_elapsed_ms",
                                                            "cleaner_wait_ms",
                                                            "process_snapshot_wait_ms",
                                                            "inventory_application_count",
                                                            "inventory_process_count",
                                                            "application_icon_count",
                                                            "elapsed_ms"}));
  EXPECT_NE(finished[0].find("inventory_application_count=2 "), std::string::npos) << finished[0];
  EXPECT_NE(finished[0].find("cleaner_count=2 "), std::string::npos) << finished[0];
  EXPECT_NE(finished[0].find("application_icon_count=1 "), std::string::npos) << finished[0];
}

TEST(CleanupApplicationIcons, RuleApplicationsComeFromInstalledAndVersionConditionsOnly) {
  using rules::ApplicabilityKind;
  const std::vector<rules::DeclarativeApplicabilitySource> conditions{
      {ApplicabilityKind::any_of,
       {},
       {},
       {},
       {},
       {},
       {{ApplicabilityKind::application_installed, {}, {"zed", "alpha"}, {}, {}, {}, {}},
        {ApplicabilityKind::application_version, {}, {}, "alpha", {}, {}, {}}}},
      {ApplicabilityKind::not_,
       {},
       {},
       {},
       {},
       {},
       {{ApplicabilityKind::application_installed, {}, {"gone"}, {}, {}, {}, {}}}},
      {ApplicabilityKind::process_running, {}, {"daemon"}, {}, {}, {}, {}},
  };
  EXPECT_EQ(collect_rule_application_ids(conditions), (std::vector<std::string>{"alpha", "zed"}));

  // A process no application is known by is matched through the rule's applications.
  platform::inventory::InstalledApplicationRecord zed;
  zed.name = "Zed Editor";
  zed.primary_identifier = "zed";
  zed.icon_path = "/icons/zed.png";
  platform::inventory::PlatformApplicationInventory facts;
  facts.applications = {zed};
  const auto inventory = applications::catalog::build_application_inventory_index(std::move(facts), true);
  CleanupRuleScanResult item;
  item.rule_id = "app.zed-cache";
  item.running_processes = {"zed-helper"};
  const RuleApplicationIds map{{"app.zed-cache", {"zed"}}};
  const auto icons = resolve_cleanup_application_icons({item}, inventory, nullptr, map);
  ASSERT_EQ(icons.size(), 1U);
  EXPECT_EQ(icons[0].process_name, "zed-helper");
  EXPECT_EQ(icons[0].icon_path, "/icons/zed.png");
  EXPECT_TRUE(resolve_cleanup_application_icons({item}, inventory, nullptr, {}).empty());
}

// Homes and caches reached through links, as distributions whose /home is a
// link and users who moved ~/.cache to another disk have them: what the scan
// shows is what the execution frees.
TEST_F(ScanFixture, RootsBelowALinkedAncestorAreScannedAndCleanedWhereTheyAre) {
  struct Layout {
    std::string name;
    fs::path home;       // as the environment names it
    fs::path pip_cache;  // where the files really are
  };
  const auto base = folder.path();
  fs::create_directories(base / "real-home");
  fs::create_directory_symlink(base / "real-home", base / "linked-home");
  fs::create_directories(base / "other-disk" / "cache");
  fs::create_directories(base / "cache-home");
  fs::create_directory_symlink(base / "other-disk" / "cache", base / "cache-home" / ".cache");
  const std::vector<Layout> layouts{
      {"home through a link", base / "linked-home", base / "real-home" / ".cache" / "pip"},
      {"cache folder a link", base / "cache-home", base / "other-disk" / "cache" / "pip"},
  };
  CleanupExecutionServices services{.cleanup = fixture.services};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    write_file(layout.pip_cache / "wheels" / "a.whl", 4096);
    fixture.services.environment = std::make_shared<testing::FixtureHomeEnvironment>(layout.home);
    testing::let_the_writes_precede_the_scan(base);
    auto scan = scan_cleanup_candidates(std::nullopt, {}, {}, *fixture.coordinator, fixture.services, fixture.area.area().time());
    ASSERT_TRUE(scan) << scan.error().diagnostic;
    const auto item = std::ranges::find(scan->rules, "app.pip-cache", &CleanupRuleScanResult::rule_id);
    ASSERT_NE(item, scan->rules.end());
    ASSERT_GT(item->bytes, 0U);
    ASSERT_FALSE(item->sources.empty());
    EXPECT_TRUE(item->sources[0].path.starts_with(fs::canonical(layout.pip_cache).native())) << item->sources[0].path;

    services.cleanup = fixture.services;
    auto done = execute_cleanup({{"app.pip-cache"}, false, {}, {}}, std::nullopt, {}, "deep", {}, services,
                                fixture.area.area());
    ASSERT_TRUE(done) << done.error().diagnostic;
    ASSERT_EQ(done->actions.size(), 1U);
    EXPECT_EQ(done->actions[0].status, CleanupActionStatus::completed);
    EXPECT_EQ(done->released_bytes, item->bytes);
    EXPECT_FALSE(fs::exists(layout.pip_cache / "wheels" / "a.whl"));
    EXPECT_TRUE(fs::is_symlink(base / "linked-home"));
    EXPECT_TRUE(fs::is_symlink(base / "cache-home" / ".cache"));
  }
}

}  // namespace
}  // namespace quillmere::core::cleanup
