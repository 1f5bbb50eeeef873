#include "core/cleanup/cleanup_execution.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/command_cleaners.h"
#include "core/cleanup/execution_progress.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/rule_execution.h"
#include "core/history/record_builders.h"
#include "test_support/bind_mount.h"
#include "test_support/fake_clock.h"
#include "test_support/host_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup {
namespace {

namespace fs = std::filesystem;
using testing::fixture_plan;
using testing::fixture_rule;
using testing::FixtureServices;
using testing::let_the_file_clock_pass;
using testing::let_the_writes_precede_the_scan;
using testing::write_file;
using SteadyFake = test_support::FakeClock<std::chrono::steady_clock>;

rules::CustomCleanupRule custom_logs(std::string id, const fs::path& root) {
  rules::CustomCleanupRule rule;
  rule.schema_version = 1;
  rule.id = std::move(id);
  rule.name = "Logs";
  rule.roots = {root.native()};
  rule.name_patterns = {"*.log"};
  rule.recursive = true;
  return rule;
}

TEST(CleanupSourceSelections, ValidationRefusesWhatCannotBeHonoured) {
  using Mode = CleanupSourceSelectionMode;
  const std::vector<std::string> ids{"a", "b"};
  struct Case {
    std::vector<CleanupSourceSelection> selections;
    std::string error;  // empty: accepted
  };
  std::vector<CleanupSourceSelection> many(257, {"a", Mode::include, {"/x"}});
  std::vector<CleanupSourceSelection> limit(256, {"zz", Mode::include, {"/x"}});
  std::vector<std::string> half(2048);
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = "/p/" + std::to_string(i);
  auto over = half;
  over.push_back("/p/extra");
  const std::vector<Case> cases{
      {many, "the cleanup request contains too many source selections"},
      {{{"c", Mode::include, {"/x"}}, {"a", Mode::include, {}}},
       "a cleanup source selection references an unselected rule"},
      {{{"a", Mode::include, {}}}, "a cleanup source selection must contain at least one path"},
      {{{"a", Mode::include, half}, {"b", Mode::include, half}}, ""},
      {{{"a", Mode::include, half}, {"b", Mode::include, over}}, "the cleanup request contains too many source paths"},
      {{{"a", Mode::include, {"relative"}}}, "cleanup source paths must be unique absolute paths"},
      {{{"a", Mode::include, {"/x/y", "/x//y"}}}, "cleanup source paths must be unique absolute paths"},
      {{{"a", Mode::include, {"/x"}}, {"a", Mode::exclude, {"/y"}}},
       "the cleanup request contains duplicate source selections"},
  };
  for (const auto& c : cases) {
    auto validated = validate_cleanup_source_selections(ids, c.selections);
    if (c.error.empty()) {
      EXPECT_TRUE(validated) << validated.error().diagnostic;
    } else {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error().diagnostic, c.error);
    }
  }
  auto ok = validate_cleanup_source_selections(
      ids, std::vector<CleanupSourceSelection>{{"a", Mode::include, {"/s/one"}}, {"b", Mode::exclude, {"/s/two"}}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cleanup_source_selected(ok->at("a"), "/s/one"));
  EXPECT_FALSE(cleanup_source_selected(ok->at("a"), "/s/two"));
  EXPECT_FALSE(cleanup_source_selected(ok->at("b"), "/s/two"));
  EXPECT_TRUE(cleanup_source_selected(ok->at("b"), "/s/three"));
  // Excluding a source that has gone is refused too: the user chose from a list that no longer holds.
  EXPECT_FALSE(ensure_selected_sources_available(ok->at("b"), std::vector<std::string>{"/s/three"}));
  EXPECT_TRUE(ensure_selected_sources_available(ok->at("b"), std::vector<std::string>{"/s/two"}));
}

TEST(CleanupPlanHash, IgnoresOrderAndChangesWithModeAndPlan) {
  using Mode = CleanupSourceSelectionMode;
  const std::vector<std::string> ids{"b", "a"};
  const std::vector<std::string> reversed{"a", "b"};
  const std::vector<CleanupSourceSelection> one{{"b", Mode::include, {"/2", "/1"}}, {"a", Mode::exclude, {"/3"}}};
  const std::vector<CleanupSourceSelection> two{{"a", Mode::exclude, {"/3"}}, {"b", Mode::include, {"/1", "/2"}}};
  const auto base = compute_cleanup_plan_hash("plan-1", ids, std::vector<std::string>{"/r2", "/r1"}, one, false);
  EXPECT_EQ(base.size(), 64U);
  EXPECT_EQ(base, compute_cleanup_plan_hash("plan-1", reversed, std::vector<std::string>{"/r1", "/r2"}, two, false));
  EXPECT_NE(base, compute_cleanup_plan_hash("plan-1", ids, std::vector<std::string>{"/r2", "/r1"}, one, true));
  EXPECT_NE(base, compute_cleanup_plan_hash("plan-2", ids, std::vector<std::string>{"/r2", "/r1"}, one, false));
  // Framing keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(compute_cleanup_plan_hash("p", std::vector<std::string>{"ab", "c"}, {}, {}, false),
            compute_cleanup_plan_hash("p", std::vector<std::string>{"a", "bc"}, {}, {}, false));
}

TEST(CleanupExecutionProgressTest, ItemEventsAreThrottledPerRuleAndCountsStayExact) {
  SteadyFake clock;
  std::vector<CleanupExecutionProgressEvent> events;
  CleanupExecutionProgress progress(
      {"a", "b"}, [&](const auto& e) { events.push_back(e); }, clock.function());
  progress.start_rule();
  for (int i = 1; i <= 100; ++i) {
    progress.report_item("a", "/x/" + std::to_string(i), static_cast<std::uint64_t>(i) * 10, i);
    clock.advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(events.size(), 13U);  // the first at once, then one per 80 ms over one second
  progress.report_item("a", "/x/last", 5000, 500);
  auto latest = progress.snapshot(CleanupExecutionStage::cleaning, "a");
  EXPECT_EQ(latest.affected_item_count, 500U);
  EXPECT_EQ(latest.released_bytes, 5000U);
  progress.finish_rule(
      {"a", CleanupActionKind::delete_, CleanupActionStatus::completed, std::nullopt, 0, 5000, 500, 0, {}});
  progress.start_rule();
  events.clear();
  progress.report_item("b", "/y/1", 1, 1);  // a new rule's first item always goes out
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].affected_item_count, 501U);
  EXPECT_EQ(events[0].completed_rule_count, 1U);
  EXPECT_EQ(events[0].current_rule_id, "b");
}

struct RuleExecutionFixture : ::testing::Test {
  test_support::TempFolder folder{"quillmere-cleanup-exec"};
  std::stop_source stop;
  CleanupExclusionPolicy none;
  SteadyFake clock;
  filesystem::permanent_delete::testing::DeleterForTests deleter;

  RuleExecutionContext context(const rules::CleanupScanPlan& plan, const CleanupExclusionPolicy& exclusions) {
    return RuleExecutionContext{plan,    nullptr, stop.get_token(), nullptr, nullptr, false,  exclusions, {},
                                nullptr, {},      clock.function(), {},      {},      deleter};
  }
};

TEST_F(RuleExecutionFixture, DryRunPreviewsAndRealRunDeletesOnlyOwnedEntries) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "d" / "a.bin", 100);
  write_file(cache / "d" / "keep.txt", 5);
  write_file(cache / "b.bin", 20);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.bins", {cache.native()}, bins)});
  auto ctx = context(plan, none);
  ctx.dry_run = true;
  auto previewed = execute_cleanup_rule(plan.rules[0], 0, 120, ctx);
  EXPECT_EQ(previewed.status, CleanupActionStatus::previewed);
  EXPECT_EQ(previewed.bytes_expected, 120U);
  EXPECT_TRUE(fs::exists(cache / "b.bin"));

  ctx.dry_run = false;
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_EQ(done.status, CleanupActionStatus::completed);
  EXPECT_EQ(done.released_bytes, 120U);
  EXPECT_EQ(done.affected_item_count, 2U);
  EXPECT_FALSE(fs::exists(cache / "b.bin"));
  EXPECT_FALSE(fs::exists(cache / "d" / "a.bin"));
  EXPECT_TRUE(fs::exists(cache / "d" / "keep.txt"));
  EXPECT_TRUE(fs::exists(cache));
}

TEST_F(RuleExecutionFixture, ExcludedFoldersSurviveEvenAWholeRootRule) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "kept" / "a.bin", 100);
  write_file(cache / "gone" / "b.bin", 10);
  auto rule = fixture_rule("app.whole", {cache.native()});
  rule.execution = rules::ExecutionKind::delete_whole_root;
  auto plan = fixture_plan({rule});
  auto policy = resolve_cleanup_exclusions(std::vector<std::string>{(cache / "kept").native()});
  ASSERT_TRUE(policy);
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, *policy));
  EXPECT_TRUE(fs::exists(cache / "kept" / "a.bin"));
  EXPECT_FALSE(fs::exists(cache / "gone"));
  EXPECT_EQ(done.released_bytes, 10U);
}

TEST_F(RuleExecutionFixture, AChangedFileAndALinkSwappedInMidWalkAreSkippedAndCounted) {
  const auto cache = folder.path() / "cache";
  const auto outside = folder.path() / "outside";
  write_file(outside / "precious.bin", 1000);
  write_file(cache / "grows.bin", 10);
  write_file(cache / "sub" / "x.bin", 10);
  write_file(cache / "fine.bin", 10);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.bins", {cache.native()}, bins)});
  auto ctx = context(plan, none);
  ctx.before_entry_delete = [&](const fs::path& entry) {
    if (entry.filename() == "grows.bin") std::ofstream(entry, std::ios::app) << "more";
    if (entry.filename() == "x.bin") {
      fs::rename(cache / "sub", folder.path() / "moved");
      fs::create_directory_symlink(outside, cache / "sub");
    }
  };
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_EQ(done.status, CleanupActionStatus::partial);
  EXPECT_EQ(done.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(done.failed_item_count, 2U);
  EXPECT_TRUE(fs::exists(cache / "grows.bin"));
  EXPECT_TRUE(fs::exists(outside / "precious.bin"));
  EXPECT_TRUE(fs::exists(folder.path() / "moved" / "x.bin"));
  EXPECT_FALSE(fs::exists(cache / "fine.bin"));
}

// A folder moved out of the rule root once the walk held it open is left
// whole: before anything in it is listed, it must still lie in its parent.
TEST_F(RuleExecutionFixture, AFolderMovedAwayAfterItWasOpenedIsLeftWithEverythingInIt) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "sub" / "x.bin", 10);
  write_file(cache / "fine.bin", 10);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.bins", {cache.native()}, bins)});
  auto ctx = context(plan, none);
  ctx.after_directory_opened = [&](const fs::path& directory) {
    if (directory.filename() == "sub") fs::rename(directory, folder.path() / "moved");
  };
  test_support::LogCapture log;
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_EQ(done.status, CleanupActionStatus::partial);
  EXPECT_EQ(done.failed_item_count, 1U);
  EXPECT_TRUE(fs::exists(folder.path() / "moved" / "x.bin"));
  EXPECT_FALSE(fs::exists(cache / "fine.bin"));
  EXPECT_EQ(log.events("cleanup_item_failed"),
            std::vector<std::string>{"cleanup_item_failed path=" + (cache / "sub").native() +
                                     " stage=revalidate_parent outcome=skipped error=canonical parent changed"});
}

// A socket left behind by a program that ended is no link and no data: the
// run neither fails on it nor removes it.
TEST_F(RuleExecutionFixture, AStaleSocketIsLeftAloneAndTheRunCompletes) {
  const auto temp = folder.path() / "temp";
  write_file(temp / "old.tmp", 10);
  fs::create_directories(temp);
  const fs::path socket_path = temp / "agent.sock";
  ASSERT_TRUE(test_support::make_stale_socket(socket_path));

  auto plan = fixture_plan({fixture_rule("app.temp", {temp.native()})});
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, none));
  EXPECT_EQ(done.status, CleanupActionStatus::completed);
  EXPECT_EQ(done.failed_item_count, 0U);
  EXPECT_EQ(done.released_bytes, 10U);
  EXPECT_FALSE(fs::exists(temp / "old.tmp"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path)));
}

// A folder of a cache bound from the user's documents shares the disk's
// device number; the cleanup stops at it and the documents stay.
TEST_F(RuleExecutionFixture, ABindMountInsideARuleFolderIsNeverEntered) {
  const auto cache = folder.path() / "cache";
  const auto docs = folder.path() / "docs";
  write_file(docs / "thesis.odt", 100);
  write_file(cache / "old.bin", 10);
  fs::create_directories(cache / "chroot" / "home");
  test_support::BindMount home(docs, cache / "chroot" / "home");
  if (!home.failure().empty()) GTEST_SKIP() << home.failure();

  auto plan = fixture_plan({fixture_rule("app.cache", {cache.native()})});
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, none));
  EXPECT_TRUE(fs::exists(docs / "thesis.odt"));
  EXPECT_NE(done.status, CleanupActionStatus::completed);
}

TEST_F(RuleExecutionFixture, AGuardedProcessBlocksTheRuleAtStartOrStopsItWithinASecond) {
  const auto cache = folder.path() / "cache";
  for (int i = 0; i < 5; ++i) write_file(cache / ("f" + std::to_string(i) + ".bin"), 10);
  auto rule = fixture_rule("app.guarded", {cache.native()});
  rule.required_stopped_processes = {"guarded-app"};
  auto plan = fixture_plan({rule});
  shared::processes::RunningProcessIndex running;
  running.name_keys.insert("guarded-app");
  running.process_count = 1;

  auto ctx = context(plan, none);
  ctx.snapshot = &running;
  for (bool dry : {true, false}) {
    ctx.dry_run = dry;
    auto blocked = execute_cleanup_rule(plan.rules[0], 0, 50, ctx);
    EXPECT_EQ(blocked.status, CleanupActionStatus::blocked);
    EXPECT_EQ(blocked.reason_code, CleanupReasonCode::runningProcesses);
    EXPECT_EQ(blocked.failed_item_count, 1U);
    EXPECT_EQ(blocked.running_processes, std::vector<std::string>{"guarded-app"});
  }

  // Not running at the start; it starts while the rule deletes and is seen at the first check a second later.
  ctx.snapshot = nullptr;
  ctx.dry_run = false;
  int captures = 0;
  ctx.capture_processes = [&]() -> std::expected<shared::processes::RunningProcessIndex, std::string> {
    ++captures;
    return running;
  };
  int deleted = 0;
  ctx.before_entry_delete = [&](const fs::path&) {
    if (++deleted == 2) clock.advance(std::chrono::milliseconds(1000));
  };
  test_support::LogCapture log;
  auto stopped = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_EQ(stopped.status, CleanupActionStatus::partial);
  EXPECT_EQ(stopped.reason_code, CleanupReasonCode::runningProcesses);
  EXPECT_EQ(stopped.affected_item_count, 2U);
  EXPECT_EQ(stopped.running_processes, std::vector<std::string>{"guarded-app"});
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(log.events("cleanup_rule_process_guard_stopped").size(), 1U);

  // A guard that cannot tell the time stops at its first check, before anything is deleted,
  // and never looks at the processes.
  for (int i = 0; i < 3; ++i) write_file(cache / ("g" + std::to_string(i) + ".bin"), 10);
  const auto entries = [&] { return std::distance(fs::directory_iterator(cache), fs::directory_iterator()); };
  const auto before = entries();
  ctx.clock = {};
  ctx.before_entry_delete = {};
  captures = 0;
  auto unguarded = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_NE(unguarded.status, CleanupActionStatus::completed);
  EXPECT_EQ(unguarded.affected_item_count, 0U);
  EXPECT_GE(unguarded.failed_item_count, 1U);
  EXPECT_EQ(captures, 0);
  EXPECT_EQ(entries(), before);
  const auto failed = log.events("cleanup_rule_process_guard_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("error=process guard clock became unavailable"));
}

// A package cache as npm and yarn leave it: program links in ".bin" beside
// the packages they name, and one link that leads out of the cache.
std::uint64_t write_linked_package_cache(const fs::path& cache, const fs::path& outside) {
  const auto npx = cache / "_npx" / "3b1f2a9c";
  write_file(npx / "package.json", 40);
  write_file(npx / "node_modules" / "cowsay" / "cli.js", 300);
  write_file(npx / "node_modules" / "cowsay" / "package.json", 60);
  fs::create_directories(npx / "node_modules" / ".bin");
  fs::create_symlink("../cowsay/cli.js", npx / "node_modules" / ".bin" / "cowsay");
  const auto yarn = cache / "yarn" / "v6" / "npm-left-pad-1.3.0-6b3c-integrity" / "node_modules" / "left-pad";
  write_file(yarn / "index.js", 500);
  write_file(yarn / ".yarn-metadata.json", 100);
  fs::create_directories(yarn / ".bin");
  fs::create_symlink("../index.js", yarn / ".bin" / "left-pad");
  fs::create_directory_symlink(outside, cache / "yarn" / "v6" / "outside-link");
  fs::create_symlink(outside / "precious.js", npx / "outside-file");
  return 40 + 300 + 60 + 500 + 100;
}

TEST_F(RuleExecutionFixture, ACacheHoldingLinksIsCleanedWholeRemovingItsLinksAsLinks) {
  const auto outside = folder.path() / "outside";
  write_file(outside / "precious.js", 7);
  enum class Way : std::uint8_t { whole_folders, entry_by_entry, whole_root };
  for (const auto way : {Way::whole_folders, Way::entry_by_entry, Way::whole_root}) {
    const auto cache = folder.path() / "cache";
    const auto bytes = write_linked_package_cache(cache, outside);
    auto rule = fixture_rule("app.packages", {cache.native()});
    if (way == Way::whole_root) rule.execution = rules::ExecutionKind::delete_whole_root;
    auto plan = fixture_plan({rule});
    auto ctx = context(plan, none);
    // Narrowed to its sources, the rule goes entry by entry.
    const ValidatedSourceSelection both{
        {cleanup_source_key((cache / "_npx").native()), cleanup_source_key((cache / "yarn").native())},
        CleanupSourceSelectionMode::include};
    if (way == Way::entry_by_entry) ctx.selection = &both;
    auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
    const auto label = static_cast<int>(way);
    EXPECT_EQ(done.status, CleanupActionStatus::completed) << label;
    EXPECT_EQ(done.failed_item_count, 0U) << label;
    EXPECT_EQ(done.released_bytes, bytes) << label;
    EXPECT_EQ(done.affected_item_count, 5U) << label;
    EXPECT_FALSE(fs::exists(cache / "_npx")) << label;
    EXPECT_FALSE(fs::exists(cache / "yarn")) << label;
    EXPECT_EQ(fs::exists(cache), way != Way::whole_root) << label;
    EXPECT_TRUE(fs::exists(outside / "precious.js")) << label;
    // Every removal, the links' too, was noted in the journal and cleared when it ended.
    EXPECT_FALSE(fs::exists(fs::symlink_status(deleter.journal_file()))) << label;
    fs::remove_all(cache);
  }
}

// Taken entry by entry, each link goes through the deletion journal like the files: a journal that
// cannot note a run leaves every link where it was, and what they point to.
TEST_F(RuleExecutionFixture, ALinkIsRemovedOnlyOnceTheJournalNotedIt) {
  const auto outside = folder.path() / "outside";
  write_file(outside / "precious.js", 7);
  const auto cache = folder.path() / "cache";
  (void)write_linked_package_cache(cache, outside);
  fs::create_directories(deleter.journal_file());  // a folder where the journal's file should be
  auto plan = fixture_plan({fixture_rule("app.packages", {cache.native()})});
  auto ctx = context(plan, none);
  const ValidatedSourceSelection both{
      {cleanup_source_key((cache / "_npx").native()), cleanup_source_key((cache / "yarn").native())},
      CleanupSourceSelectionMode::include};
  ctx.selection = &both;
  const auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  EXPECT_NE(done.status, CleanupActionStatus::completed);
  EXPECT_EQ(done.affected_item_count, 0U);
  for (const auto& link : {cache / "_npx" / "3b1f2a9c" / "node_modules" / ".bin" / "cowsay",
                           cache / "_npx" / "3b1f2a9c" / "outside-file", cache / "yarn" / "v6" / "outside-link"}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_TRUE(fs::exists(outside / "precious.js"));
}

TEST_F(RuleExecutionFixture, ExactlyWhatChangedOrAppearedSinceTheScanStaysAndTheRestOfItsFolderGoes) {
  const auto cache = folder.path() / "cache";
  const auto logs = folder.path() / "logs";
  write_file(cache / "kept" / "old.bin", 100);
  write_file(cache / "kept" / "deep" / "older.bin", 100);
  write_file(cache / "gone" / "old.bin", 100);
  write_file(cache / "grown.bin", 10);
  write_file(cache / "plain.bin", 10);
  write_file(logs / "old.log", 30);
  write_file(logs / "replaced.log", 30);
  rules::CompiledMatcher log_files{rules::CompiledMatcherKind::extension_in, {"log"}, 0, {}};
  auto plan =
      fixture_plan({fixture_rule("app.cache", {cache.native()}), fixture_rule("app.logs", {logs.native()}, log_files)});
  auto ctx = context(plan, none);
  const auto reviewed = testing::file_system_time(folder.path());
  ctx.reviewed_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(reviewed.time_since_epoch()).count();
  let_the_file_clock_pass(folder.path(), reviewed);
  write_file(cache / "kept" / "deep" / "new.bin", 6777);
  std::ofstream(cache / "grown.bin", std::ios::app) << "more";
  write_file(logs / "new.log", 6777);
  fs::remove(logs / "replaced.log");
  write_file(logs / "replaced.log", 30);

  test_support::LogCapture log;
  auto cached = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, ctx);
  // The log names why the folder was not taken in one step.
  const auto fallbacks = log.events("cleanup_complete_directory_fallback");
  ASSERT_EQ(fallbacks.size(), 1U);
  EXPECT_THAT(fallbacks[0], ::testing::HasSubstr("error=the folder changed since the scan"));
  EXPECT_EQ(cached.status, CleanupActionStatus::partial);
  EXPECT_EQ(cached.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(cached.failed_item_count, 2U);  // the files "kept/deep/new.bin" and "grown.bin"
  EXPECT_EQ(cached.released_bytes, 310U);
  EXPECT_FALSE(fs::exists(cache / "kept" / "old.bin"));
  EXPECT_FALSE(fs::exists(cache / "kept" / "deep" / "older.bin"));
  EXPECT_TRUE(fs::exists(cache / "kept" / "deep" / "new.bin"));
  EXPECT_TRUE(fs::exists(cache / "grown.bin"));
  EXPECT_FALSE(fs::exists(cache / "gone"));
  EXPECT_FALSE(fs::exists(cache / "plain.bin"));

  auto logged = execute_cleanup_rule(plan.rules[1], 1, std::nullopt, ctx);
  EXPECT_EQ(logged.failed_item_count, 2U);
  EXPECT_EQ(logged.released_bytes, 30U);
  EXPECT_FALSE(fs::exists(logs / "old.log"));
  EXPECT_TRUE(fs::exists(logs / "new.log"));
  EXPECT_TRUE(fs::exists(logs / "replaced.log"));
}

// A folder that would go in one step is read whole first: a mount inside it,
// of another file system or bound from a folder of the same disk, is left out
// with its reason, and the rest of the folder goes entry by entry.
TEST_F(RuleExecutionFixture, AMountInsideAFolderIsLeftOutAndTheRestGoes) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bind mount" : "tmpfs");
    const auto cache = folder.path() / "cache";
    const auto docs = folder.path() / "docs";
    write_file(cache / "chroot" / "bin" / "sh", 100);
    write_file(cache / "chroot" / "zzz" / "file", 100);
    write_file(cache / "other" / "file", 10);
    const auto mount_point = cache / "chroot" / "home";
    fs::create_directories(mount_point);
    {
      std::optional<test_support::BindMount> bind;
      struct Unmount {
        fs::path at;
        ~Unmount() {
          if (!at.empty()) (void)std::system(("umount '" + at.string() + "'").c_str());
        }
      } unmount;
      if (bound) {
        write_file(docs / "thesis.odt", 50);
        bind.emplace(docs, mount_point);
        if (!bind->failure().empty()) GTEST_SKIP() << bind->failure();
      } else {
        if (std::system(("mount -t tmpfs quillmere-test '" + mount_point.string() + "' 2>/dev/null").c_str()) != 0) {
          GTEST_SKIP() << "mounting needs root";
        }
        unmount.at = mount_point;
        write_file(mount_point / "thesis.odt", 50);
      }
      auto plan = fixture_plan({fixture_rule("app.cache", {cache.native()})});
      test_support::LogCapture log;
      auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, none));
      // The log says why the folder went entry by entry and where the mount stopped it.
      const auto fallbacks = log.events("cleanup_complete_directory_fallback");
      ASSERT_FALSE(fallbacks.empty());
      EXPECT_THAT(fallbacks[0], ::testing::HasSubstr("error=another file system is mounted inside the folder"));
      const auto failed = log.events("cleanup_item_failed");
      ASSERT_EQ(failed.size(), 1U);
      EXPECT_THAT(failed[0], ::testing::HasSubstr("stage=validate_entry"));
      EXPECT_THAT(failed[0], ::testing::HasSubstr("another file system is mounted inside the folder"));
      EXPECT_EQ(done.status, CleanupActionStatus::partial);
      EXPECT_EQ(done.reason_code, CleanupReasonCode::mountedFileSystem);
      EXPECT_EQ(done.failed_item_count, 1U);
      EXPECT_EQ(done.released_bytes, 210U);
      EXPECT_TRUE(fs::exists(mount_point / "thesis.odt"));
      EXPECT_FALSE(fs::exists(cache / "chroot" / "bin" / "sh"));
      EXPECT_FALSE(fs::exists(cache / "chroot" / "zzz" / "file"));
      EXPECT_FALSE(fs::exists(cache / "other"));
    }
    fs::remove_all(cache);
    fs::remove_all(docs);
  }
}

TEST_F(RuleExecutionFixture, OnlyRulesThatRemoveEmptyFoldersTakeTheFoldersTheyEmptied) {
  rules::CompiledMatcher log_files{rules::CompiledMatcherKind::extension_in, {"log"}, 0, {}};
  struct Case {
    CleanupCategory category;
    bool remove_empty;
    bool folder_left;
  };
  for (const auto& c : {Case{CleanupCategory::custom, false, true}, Case{CleanupCategory::custom, true, false},
                        Case{CleanupCategory::application, false, false}}) {
    const auto logs = folder.path() / "logs";
    write_file(logs / "sub" / "deeper" / "a.log", 10);
    auto rule = fixture_rule("rule", {logs.native()}, log_files);
    rule.category = c.category;
    rule.remove_empty_directories = c.remove_empty;
    auto plan = fixture_plan({rule});
    auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, none));
    EXPECT_EQ(done.status, CleanupActionStatus::completed);
    EXPECT_FALSE(fs::exists(logs / "sub" / "deeper" / "a.log"));
    EXPECT_EQ(fs::exists(logs / "sub" / "deeper"), c.folder_left) << static_cast<int>(c.category) << c.remove_empty;
    // Matching everything, a user's rule still keeps its folders.
    write_file(logs / "sub" / "b.log", 10);
    rule.matcher = {};
    auto whole = fixture_plan({rule});
    (void)execute_cleanup_rule(whole.rules[0], 0, std::nullopt, context(whole, none));
    EXPECT_FALSE(fs::exists(logs / "sub" / "b.log"));
    EXPECT_EQ(fs::exists(logs / "sub"), c.folder_left);
    fs::remove_all(logs);
  }
}

TEST_F(RuleExecutionFixture, AHardLinkedFileIsExpectedOnceAndReleasedWithItsLastName) {
  const auto target = folder.path() / "target";
  write_file(target / "deps" / "lib.rlib", 1000);
  fs::create_directories(target / "debug");
  fs::create_hard_link(target / "deps" / "lib.rlib", target / "debug" / "lib.rlib");
  write_file(folder.path() / "kept.bin", 300);
  fs::create_hard_link(folder.path() / "kept.bin", target / "shared.bin");
  rules::CompiledMatcher any_file{rules::CompiledMatcherKind::extension_in, {"rlib", "bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.target", {target.native()}, any_file)});
  auto measured = measure_cleanup_rule_for_execution(plan, 0, nullptr, none);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->bytes, 1300U);
  EXPECT_EQ(measured->file_count, 2U);
  auto done = execute_cleanup_rule(plan.rules[0], 0, std::nullopt, context(plan, none));
  EXPECT_EQ(done.status, CleanupActionStatus::completed);
  EXPECT_EQ(done.affected_item_count, 3U);
  EXPECT_EQ(done.released_bytes, 1000U);  // "kept.bin" still holds the other 300
  EXPECT_TRUE(fs::exists(folder.path() / "kept.bin"));
}

struct ExecutionFixture : ::testing::Test {
  test_support::TempFolder folder{"quillmere-cleanup-run"};
  test_support::TempFolder runtime{"quillmere-cleanup-runtime"};
  FixtureServices fixture{runtime.path()};
  // The program's services over a history that takes nothing, as a full disk would.
  history::HistoryStore unwritable{history::application_history_options({}, fixture.area.area().time())};
  operations::AreaServices without_history{
      *fixture.coordinator,         unwritable, fixture.area.area().time(), {}, fixture.area.area().processes(),
      fixture.area.area().deleter()};
  bool merge_fails = false;
  std::vector<CleanupExecutionProgressEvent> events;

  CleanupExecutionServices services() {
    return CleanupExecutionServices{.cleanup = fixture.services};
  }
  const operations::AreaServices& area() const { return merge_fails ? without_history : fixture.area.area(); }

  // The deep cleanup records the history keeps, oldest first.
  std::vector<history::OperationRecord> merged() {
    auto records = fixture.area.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  std::expected<CleanupExecutionResult, shared::error::CoreError> run(CleanupRequest request, std::string id,
                                                                      std::vector<rules::CustomCleanupRule> rules_list,
                                                                      const CleanupExecutionServices& s) {
    return run_cleanup_execution(
        std::move(request), std::move(id), false, std::move(rules_list), false, {},
        [this](const auto& e) { events.push_back(e); }, s, area());
  }
};

TEST_F(ExecutionFixture, RequestsThatCannotRunAreRefusedBeforeAnythingChanges) {
  const auto logs = folder.path() / "logs";
  write_file(logs / "a.log", 10);
  const std::vector<rules::CustomCleanupRule> rules_list{custom_logs("logs", logs)};
  struct Case {
    CleanupRequest request;
    std::string id;
    std::string error;
    shared::error::CoreErrorCode code;
  };
  using C = shared::error::CoreErrorCode;
  const std::vector<Case> cases{
      {{{}, false, {}, {{"custom.logs", CleanupSourceSelectionMode::include, {"/x"}}}},
       "op",
       "at least one cleanup rule must be selected",
       C::InvalidInput},
      {{{"custom.logs"}, false, {}, {}}, " \t ", "deep cleanup operation id must not be empty", C::InvalidInput},
      {{{"custom.logs", "custom.logs"}, false, {}, {{"zzz", CleanupSourceSelectionMode::include, {}}}},
       "op",
       "the cleanup plan contains duplicate rules",
       C::InvalidInput},
      {{{"custom.logs", "app.unknown"}, false, {}, {}},
       "op",
       "the cleanup plan contains an unknown rule",
       C::InvalidInput},
      {{{"custom.logs"}, false, {}, {{"custom.logs", CleanupSourceSelectionMode::include, {(logs / "gone").native()}}}},
       "op",
       "a selected cleanup source is no longer available",
       C::InvalidInput},
  };
  const auto s = services();
  for (const auto& c : cases) {
    auto result = run(c.request, c.id, rules_list, s);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().diagnostic, c.error);
    EXPECT_EQ(result.error().code, c.code);
  }
  EXPECT_TRUE(fs::exists(logs / "a.log"));
  EXPECT_TRUE(merged().empty());
}

TEST_F(ExecutionFixture, DryRunMeasuresAndRealRunDeletesAndBothMergeHistory) {
  const auto logs = folder.path() / "logs";
  write_file(logs / "a.log", 10);
  write_file(logs / "sub" / "b.log", 20);
  write_file(logs / "keep.txt", 5);
  const std::vector<rules::CustomCleanupRule> rules_list{custom_logs("logs", logs)};
  const auto s = services();
  auto dry = run({{"custom.logs"}, true, {}, {}}, " deep-1 ", rules_list, s);
  ASSERT_TRUE(dry) << dry.error().diagnostic;
  EXPECT_TRUE(dry->dry_run);
  ASSERT_EQ(dry->actions.size(), 1U);
  EXPECT_EQ(dry->actions[0].status, CleanupActionStatus::previewed);
  EXPECT_EQ(dry->expected_bytes, 30U);
  EXPECT_EQ(events.front().stage, CleanupExecutionStage::validating);
  EXPECT_TRUE(fs::exists(logs / "a.log"));
  ASSERT_EQ(merged().size(), 1U);
  EXPECT_EQ(merged()[0].operation_id, " deep-1 ");
  EXPECT_TRUE(dry->history_saved);

  events.clear();
  auto real = run({{"custom.logs"}, false, {}, {}}, "deep-1", rules_list, s);
  ASSERT_TRUE(real) << real.error().diagnostic;
  EXPECT_EQ(events.front().stage, CleanupExecutionStage::cleaning);
  EXPECT_EQ(events.back().stage, CleanupExecutionStage::finalizing);
  EXPECT_EQ(real->released_bytes, 30U);
  EXPECT_EQ(real->actions[0].status, CleanupActionStatus::completed);
  EXPECT_FALSE(fs::exists(logs / "a.log"));
  EXPECT_FALSE(fs::exists(logs / "sub" / "b.log"));
  EXPECT_TRUE(fs::exists(logs / "keep.txt"));
  EXPECT_EQ(real->plan_id.rfind("plan-", 0), 0U);
  EXPECT_EQ(real->plan_hash.size(), 64U);
  ASSERT_EQ(merged().size(), 2U);
  EXPECT_TRUE(real->history_saved);

  merge_fails = true;
  write_file(logs / "c.log", 1);
  test_support::LogCapture log;
  auto unsaved = run({{"custom.logs"}, false, {}, {}}, "deep-2", rules_list, services());
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(unsaved->history_saved);
  EXPECT_EQ(unsaved->record.operation_id, "deep-2");
  // The failure names the run and the record it could not keep, by the id the history knows it by.
  const auto failed = log.events("cleanup_history_save_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_THAT(failed[0],
              ::testing::MatchesRegex("cleanup_history_save_failed operation_id=[0-9]+ run_id=deep-2 error=.+"));
}

// The start line counts the folders the user excluded as they were asked for, one nested in
// another included, and names the requested ids as a quoted list.
// The run's progress reads the program's monotonic clock: its throttle of item events and its
// elapsed time move when that clock moves, and only then.
TEST_F(ExecutionFixture, TheRunsProgressFollowsTheProgramsClock) {
  const auto logs = folder.path() / "logs";
  for (const char* name : {"a.log", "b.log", "c.log"}) write_file(logs / name, 10);
  const std::vector<rules::CustomCleanupRule> rules_list{custom_logs("logs", logs)};
  fixture.area.hold_monotonic_clock();
  std::vector<CleanupExecutionProgressEvent> seen;
  // An hour passes on the program's clock with every event: no item event is held back.
  const auto sink = [&](const CleanupExecutionProgressEvent& event) {
    seen.push_back(event);
    fixture.area.advance_monotonic_clock(std::chrono::hours(1));
  };
  auto ran = run_cleanup_execution({{"custom.logs"}, false, {}, {}}, "deep-clock", false, rules_list, false, {},
                                   sink, services(), area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  std::set<std::string> items;
  for (const auto& event : seen) {
    if (event.stage == CleanupExecutionStage::cleaning && event.current_item_path) items.insert(*event.current_item_path);
  }
  EXPECT_EQ(items.size(), 3U);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().elapsed_ms, (seen.size() - 1) * 3'600'000U);
}

TEST_F(ExecutionFixture, TheStartLineNamesTheRequestAndCountsTheExclusionsAsAsked) {
  const auto logs = folder.path() / "logs";
  write_file(logs / "a.log", 10);
  const auto kept = folder.path() / "kept";
  fs::create_directories(kept / "inner");
  test_support::LogCapture log;
  auto done =
      run_cleanup_execution({{"custom.logs"}, false, {}, {}}, "deep-3", false, {custom_logs("logs", logs)}, false,
                            {{kept.native(), (kept / "inner").native()}, nullptr}, {}, services(), area());
  ASSERT_TRUE(done) << done.error().diagnostic;
  const auto started = log.events("cleanup_started");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_THAT(started[0],
              ::testing::MatchesRegex("cleanup_started operation_id=[0-9]+ ownership_plan_id=[^ ]+ rule_count=1 "
                                      "custom_rule_count=1 include_standard_rules=false filesystem_rule_count=1 "
                                      "cleaner_rule_count=0 exclusion_count=2 measured_rule_count=0 "
                                      "validation_elapsed_ms=[0-9]+ rule_ids=\\[\"custom.logs\"\\] dry_run=false"));
}

TEST_F(ExecutionFixture, CancelDuringMeasurementFailsAndAfterItBlocksEveryRemainingRule) {
  const auto logs = folder.path() / "logs";
  write_file(logs / "a.log", 10);
  const std::vector<rules::CustomCleanupRule> rules_list{custom_logs("logs", logs),
                                                         custom_logs("more", folder.path() / "more")};
  write_file(folder.path() / "more" / "b.log", 10);
  auto* coordinator = fixture.coordinator;
  // Cancelled while measuring (a dry run measures every rule).
  auto s = services();
  auto cancelled_early = run_cleanup_execution(
      {{"custom.logs", "custom.more"}, true, {}, {}}, "deep", false, rules_list, false, {},
      [&](const CleanupExecutionProgressEvent& e) {
        if (e.stage == CleanupExecutionStage::validating && e.current_rule_id) {
          coordinator->cancel_operation_of_kind(shared::operations::OperationKind::cleanup);
        }
      },
      s, area());
  ASSERT_FALSE(cancelled_early);
  EXPECT_EQ(cancelled_early.error().code, shared::error::CoreErrorCode::OperationCancelled);
  EXPECT_TRUE(merged().empty());

  // Cancelled once the first rule ran: the rest are blocked, the history says so.
  auto cancelled_late = run_cleanup_execution(
      {{"custom.logs", "custom.more"}, false, {}, {}}, "deep", false, rules_list, false, {},
      [&](const CleanupExecutionProgressEvent& e) {
        if (e.completed_rule_count == 1)
          coordinator->cancel_operation_of_kind(shared::operations::OperationKind::cleanup);
      },
      s, area());
  ASSERT_TRUE(cancelled_late) << cancelled_late.error().diagnostic;
  ASSERT_EQ(cancelled_late->actions.size(), 2U);
  EXPECT_EQ(cancelled_late->actions[0].status, CleanupActionStatus::completed);
  EXPECT_EQ(cancelled_late->actions[1].status, CleanupActionStatus::blocked);
  EXPECT_EQ(cancelled_late->actions[1].reason_code, CleanupReasonCode::cancelled);
  EXPECT_EQ(cancelled_late->record.outcome, history::OperationOutcome::cancelled);
  EXPECT_TRUE(fs::exists(folder.path() / "more" / "b.log"));
}

// The scan keeps its own start: nothing written since the scan goes.
TEST_F(ExecutionFixture, AFileWrittenAfterTheReviewedScanBeganStays) {
  const auto logs = folder.path() / "logs";
  write_file(logs / "a.log", 1000);
  const std::vector<rules::CustomCleanupRule> rules_list{custom_logs("logs", logs)};
  // The scan began after a.log was written: a change time in the scan's own millisecond would
  // count as a change since the scan.
  let_the_writes_precede_the_scan(folder.path());
  auto scanned = scan_cleanup_candidates(CleanupScanScope{CustomScanScope{rules_list, false, std::nullopt}}, {}, {},
                                         *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  // The scan's start is kept to the millisecond: b.log is written once the file clock has left it.
  let_the_file_clock_pass(folder.path(), testing::file_system_time(folder.path()) + std::chrono::milliseconds(1));
  write_file(logs / "b.log", 5777);
  CleanupRequest request{{"custom.logs"}, false, {}, {}};
  auto result = run(request, "deep", rules_list, services());
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(result->released_bytes, 1000U);
  EXPECT_EQ(result->failed_item_count, 1U);
  EXPECT_FALSE(fs::exists(logs / "a.log"));
  EXPECT_TRUE(fs::exists(logs / "b.log"));
}

TEST_F(ExecutionFixture, ACleanerWhoseToolIsMissingIsAFailureNotACompletion) {
  fixture.registry.add(
      cleaners::make_conda_cache_cleaner([] { return std::optional<cleaners::ControlledExecutable>(); },
                                         platform::host::testing::ClockForTests{}.clock()));
  auto result = run_cleanup_execution(
      {{std::string(cleaners::kCondaCacheCleanerId)}, false, {}, {}}, "deep", false, {}, true, {},
      [](const CleanupExecutionProgressEvent&) {}, services(), area());
  ASSERT_TRUE(result) << result.error().diagnostic;
  ASSERT_EQ(result->actions.size(), 1U);
  EXPECT_EQ(result->actions[0].reason_code, CleanupReasonCode::requiredToolUnavailable);
  EXPECT_EQ(result->failed_item_count, 1U);
  EXPECT_EQ(result->record.outcome, history::OperationOutcome::completedWithWarnings);
}

}  // namespace
}  // namespace quillmere::core::cleanup

namespace quillmere::core::cleanup {
namespace {

// The rule a killed cleanup was removing a folder tree for, in one step that noted nothing as it
// went, is judged at the next start by the tree's place: gone (or finished by the deletion journal)
// counts every file and byte it held; a remainder there counts what is missing; the tree untouched
// leaves the rule not reached.
TEST(StoppedCleanupJudge, ATreeRemovedInOneStepCountsWhatIsGoneFromItsPlace) {
  test_support::TempFolder folder{"quillmere-stopped-cleanup"};
  const auto tree = folder.path() / "cache";
  struct Case {
    const char* name;
    int left;  // files of the three still at the tree's place; -1: nothing there
    bool finished_at_start;
    CleanupActionStatus status;
    std::uint64_t affected;
    std::uint64_t released;
  };
  const std::vector<Case> cases{
      {"finished by the journal", -1, true, CleanupActionStatus::cutShort, 3, 30},
      {"gone before the journal saw it", -1, false, CleanupActionStatus::cutShort, 3, 30},
      {"a remainder put back", 1, false, CleanupActionStatus::cutShort, 2, 20},
      {"never begun", 3, false, CleanupActionStatus::notReached, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    for (int i = 0; i < c.left; ++i) write_file(tree / "d" / ("f" + std::to_string(i)), 10);
    CleanupActionResult in_flight{"app.cache",
                                  CleanupActionKind::delete_,
                                  CleanupActionStatus::failed,
                                  CleanupReasonCode::executionFailed,
                                  30,
                                  0,
                                  0,
                                  1,
                                  {}};
    history::DeepCleanupOperationDetails details;
    details.cleanup = history::CleanupOperationDetails{{"app.cache"}, 30, {in_flight}};
    auto record = history::build_deep_cleanup_operation_record("deep", 1, 2, false, std::move(details));
    operations::StoppedItems stopped;
    stopped.checks = {R"({"ruleId":"app.cache"})"};
    stopped.removing = {{tree.native(), 3, 30, c.finished_at_start}};
    const auto judged = judge_stopped_cleanup(std::move(record), stopped);
    const auto& action = judged.details.deep_cleanup_details()->cleanup->actions.at(0);
    EXPECT_EQ(action.status, c.status);
    EXPECT_EQ(action.affected_item_count, c.affected);
    EXPECT_EQ(action.released_bytes, c.released);
    EXPECT_EQ(action.failed_item_count, 0U);
  }
}

}  // namespace
}  // namespace quillmere::core::cleanup
