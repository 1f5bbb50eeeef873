#include "core/cleanup/codex_archived_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::cleaners {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::seconds;
using test_support::LogCapture;
using test_support::TempFolder;
using WallTime = platform::host::WallTime;

class CodexArchivedSessionsTest : public ::testing::Test {
 protected:
  CodexArchivedSessionsTest() { fs::create_directories(directory_); }

  // A file of `size` bytes last written `age` before `reference`.
  fs::path add(std::string_view name, std::size_t size, WallTime::duration age = days(40)) const {
    const auto path = directory_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    set_age(path, age);
    return path;
  }
  void set_age(const fs::path& path, WallTime::duration age) const {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(reference_ - age));
  }

  CleanerExecutionContext execution(bool dry_run = false) const {
    CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                    .clock = clock_.clock()};
    context.dry_run = dry_run;
    return context;
  }
  CleanupActionResult execute(const CleanerExecutionContext& context) const {
    return execute_codex_archived_sessions_cleaner(directory_, context);
  }
  CleanupRuleScanResult preview() const { return preview_codex_archived_sessions(directory_, {}, {}, clock_.clock()); }

  TempFolder folder_;
  fs::path directory_ = folder_.path() / "home" / ".codex" / "archived_sessions";
  // The program's clock stands still at whole seconds, so that file times set from it are exact
  // and a file exactly as old as the retention is counted to the moment the code reads.
  platform::host::testing::ClockForTests clock_;
  WallTime reference_ = clock_.wall_now();
};

TEST_F(CodexArchivedSessionsTest, TheDirectoryFollowsTheAgentHome) {
  const auto profile = [] {
    shared::known_folders::KnownUserDirectories known;
    known.user_profile = "/home/u";
    return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(known);
  };
  EXPECT_EQ(codex_archived_sessions_directory(std::nullopt, profile), fs::path("/home/u/.codex/archived_sessions"));
  EXPECT_EQ(codex_archived_sessions_directory("/data/agent", profile), fs::path("/data/agent/archived_sessions"));
  EXPECT_FALSE(codex_archived_sessions_directory("relative", profile).has_value());
}

TEST_F(CodexArchivedSessionsTest, FindsOldPlainJsonLinesFilesLargestFirst) {
  const auto old_small = add("b-old.jsonl", 10);
  const auto upper = add("UPPER.JSONL", 30);
  const auto exact = add("exact.jsonl", 10, days(30));
  const auto old_equal = add("a-old.jsonl", 10);
  add("young.jsonl", 10, days(30) - seconds(1));
  add("archive.jsonl.gz", 10);
  add(".jsonl", 10);
  add("notes.txt", 10);
  fs::create_directory(directory_ / "folder.jsonl");
  fs::create_symlink(old_small, directory_ / "link.jsonl");

  std::vector<fs::path> observed;
  const auto found = discover_codex_archived_sessions(directory_, reference_, {},
                                                      [&](const fs::path& path) { observed.push_back(path); });
  ASSERT_TRUE(found.has_value());
  std::vector<fs::path> paths;
  for (const auto& candidate : *found) paths.push_back(candidate.path);
  EXPECT_EQ(paths, (std::vector<fs::path>{upper, old_equal, old_small, exact}));
  EXPECT_EQ(observed.size(), 10U);
  const auto expected_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((reference_ - days(30)).time_since_epoch()).count();
  EXPECT_EQ(found->back().modified_at_ms, static_cast<std::uint64_t>(expected_ms));
  EXPECT_EQ(found->front().bytes, 30U);
}

TEST_F(CodexArchivedSessionsTest, PreviewStatesForAMissingLinkedOrUnknownDirectory) {
  LogCapture log;
  auto absent = preview_codex_archived_sessions(std::nullopt, {}, {}, clock_.clock());
  EXPECT_EQ(absent.status, ScanItemStatus::limited);
  EXPECT_TRUE(absent.available);
  EXPECT_FALSE(absent.selectable);

  fs::remove_all(directory_);
  auto missing = preview();
  EXPECT_EQ(missing.status, ScanItemStatus::not_applicable);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(execute(execution()).reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(execute_codex_archived_sessions_cleaner(std::nullopt, execution()).failed_item_count, 1U);

  // A link to a folder of old sessions, or a file in its place, is not read.
  const auto real = folder_.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "old.jsonl") << "x";
  fs::create_directory_symlink(real, directory_);
  for (int round = 0; round < 2; ++round) {
    const auto limited = preview();
    EXPECT_EQ(limited.status, ScanItemStatus::limited);
    EXPECT_TRUE(limited.sources.empty());
    const auto refused = execute(execution());
    EXPECT_EQ(refused.status, CleanupActionStatus::failed);
    EXPECT_EQ(refused.reason_code, CleanupReasonCode::preflightFailed);
    fs::remove(directory_);
    std::ofstream(directory_) << "a file";
  }
  EXPECT_EQ(log.events("codex_archived_sessions_preview_limited").size(), 2U);
  EXPECT_TRUE(fs::exists(real / "old.jsonl"));
}

TEST_F(CodexArchivedSessionsTest, PreviewCountsEverythingAndListsTheLargest256) {
  for (int i = 0; i < 300; ++i) add("s" + std::to_string(i) + ".jsonl", static_cast<std::size_t>(i + 1));
  add("recent.jsonl", 5000, days(1));
  const auto record = preview();
  EXPECT_EQ(record.status, ScanItemStatus::found);
  EXPECT_EQ(record.category, CleanupCategory::development);
  EXPECT_TRUE(record.selectable);
  EXPECT_EQ(record.source_count, 300U);
  EXPECT_EQ(record.file_count, 300U);
  EXPECT_EQ(record.bytes, 300U * 301U / 2U);
  ASSERT_EQ(record.sources.size(), 256U);
  EXPECT_TRUE(record.sources_truncated);
  EXPECT_EQ(record.sources.front().bytes, 300U);
  EXPECT_EQ(record.sources.back().bytes, 45U);
  EXPECT_EQ(record.sources.front().path, (directory_ / "s299.jsonl").string());

  fs::remove_all(directory_);
  fs::create_directories(directory_);
  const auto clean = preview();
  EXPECT_EQ(clean.status, ScanItemStatus::clean);
  EXPECT_FALSE(clean.selectable);
}

TEST_F(CodexArchivedSessionsTest, DryRunCountsAndARealRunDeletesTheOldFilesOnly) {
  const auto a = add("a.jsonl", 300);
  const auto b = add("b.jsonl", 200);
  const auto recent = add("recent.jsonl", 100, days(2));

  const auto previewed = execute(execution(true));
  EXPECT_EQ(previewed.status, CleanupActionStatus::previewed);
  EXPECT_EQ(previewed.bytes_expected, 500U);
  EXPECT_EQ(previewed.affected_item_count, 2U);
  EXPECT_TRUE(fs::exists(a));

  LogCapture log;
  const auto cleaned = execute(execution());
  EXPECT_EQ(cleaned.status, CleanupActionStatus::completed);
  EXPECT_EQ(cleaned.reason_code, std::nullopt);
  EXPECT_EQ(cleaned.released_bytes, 500U);
  EXPECT_EQ(cleaned.affected_item_count, 2U);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(log.events("codex_archived_sessions_clean_finished"),
            std::vector<std::string>{"codex_archived_sessions_clean_finished expected_bytes=500 released_bytes=500 "
                                     "affected_items=2 failed_items=0 cancelled=false"});

  // Nothing left: completed with zero counts.
  const auto empty = execute(execution());
  EXPECT_EQ(empty.status, CleanupActionStatus::completed);
  EXPECT_EQ(empty.bytes_expected, 0U);
}

TEST_F(CodexArchivedSessionsTest, AFileThatChangedBeforeItsTurnIsKeptAndCounted) {
  const auto a = add("a.jsonl", 300);
  const auto b = add("b.jsonl", 200);
  const auto listing_entries = 2;
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"grown", [&] { std::ofstream(b, std::ios::app) << "more"; }},
      {"rewritten with the same size", [&] { std::ofstream(b, std::ios::trunc) << std::string(200, 'y'); }},
      {"replaced by a folder",
       [&] {
         fs::remove(b);
         fs::create_directory(b);
       }},
  };
  for (const auto& test_case : cases) {
    add("a.jsonl", 300);
    fs::remove_all(b);
    add("b.jsonl", 200);
    int asked = 0;
    auto context = execution();
    // Asked once per listed entry during discovery, then before each file: change b just before a goes.
    context.cancelled = [&] {
      if (++asked == listing_entries + 1) test_case.change();
      return false;
    };
    const auto result = execute(context);
    EXPECT_EQ(result.status, CleanupActionStatus::partial) << test_case.name;
    EXPECT_EQ(result.reason_code, CleanupReasonCode::itemsSkipped) << test_case.name;
    EXPECT_EQ(result.affected_item_count, 1U) << test_case.name;
    EXPECT_EQ(result.failed_item_count, 1U) << test_case.name;
    EXPECT_FALSE(fs::exists(a)) << test_case.name;
    EXPECT_TRUE(fs::exists(b)) << test_case.name;
  }

  // Only a changed file: failed.
  fs::remove_all(b);
  add("b.jsonl", 200);
  int asked = 0;
  auto context = execution();
  context.cancelled = [&] {
    if (++asked == 2) std::ofstream(b, std::ios::app) << "more";
    return false;
  };
  const auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::itemsSkipped);
}

TEST_F(CodexArchivedSessionsTest, CancellationBeforeOrAfterSomeDeletions) {
  for (int i = 0; i < 4; ++i) add("s" + std::to_string(i) + ".jsonl", static_cast<std::size_t>(100 + i));
  const int listed = 4;

  auto context = execution();
  int asked = 0;
  context.cancelled = [&] { return ++asked > listed; };  // discovery runs, no file goes
  auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::blocked);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cancelled);
  EXPECT_EQ(result.affected_item_count, 0U);

  asked = 0;
  context.cancelled = [&] { return ++asked > listed + 2; };  // two files go
  result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cancelled);
  EXPECT_EQ(result.affected_item_count, 2U);
  EXPECT_EQ(result.released_bytes, 103U + 102U);
  EXPECT_EQ(result.bytes_expected, 103U + 102U + 101U + 100U);

  context.cancelled = [] { return true; };  // during discovery
  result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::blocked);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cancelled);
}

TEST_F(CodexArchivedSessionsTest, SelectionsNarrowTheRunAndAVanishedSourceStopsItBeforeAnyDeletion) {
  const auto a = add("a.jsonl", 300);
  const auto b = add("b.jsonl", 200);
  ValidatedSourceSelection only_b{{b.string()}, CleanupSourceSelectionMode::include};
  auto context = execution();
  context.selection = &only_b;
  auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.released_bytes, 200U);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // b is gone now: a selection still naming it refuses the whole run.
  ValidatedSourceSelection excluding_b{{b.string()}, CleanupSourceSelectionMode::exclude};
  context.selection = &excluding_b;
  result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(CodexArchivedSessionsTest, TheDirectoryIsCheckedAgainstTheExcludedFoldersBeforeDeleting) {
  const auto a = add("a.jsonl", 300);
  LogCapture log;
  auto context = execution();
  context.exclusions.protected_roots = {folder_.path() / "home"};
  const auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_TRUE(fs::exists(a));
  ASSERT_EQ(log.events("codex_archived_sessions_preflight_failed").size(), 1U);
  EXPECT_TRUE(log.events("codex_archived_sessions_preflight_failed")[0].starts_with(
      "codex_archived_sessions_preflight_failed reason=rootRefused"));
}

}  // namespace
}  // namespace quillmere::core::cleanup::cleaners
