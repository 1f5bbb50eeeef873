#include "core/storage/large_files/large_file_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/deletion/selected_files_delete.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/allocated_file.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::large_files {
namespace {

namespace fs = std::filesystem;
using analysis::LargeFileEntry;

constexpr std::uint64_t kSessionFloor = kLargeFileCandidateFloorBytes;

LargeFileEntry entry(std::string path, std::uint64_t bytes) {
  const auto slash = path.rfind('/');
  return {path.substr(slash + 1), path, path.substr(0, slash), bytes, 1000, bytes};
}

std::vector<std::string> session_paths_of(const std::vector<LargeFileEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

LargeFileScanResult registered(LargeFileSessions& sessions, std::vector<LargeFileEntry> files,
                               std::uint64_t minimum = 0) {
  return create_large_file_result_session(
      sessions, build_large_file_result({"/data"}, 5, LargeFileScanMode::complete, minimum, 3, std::move(files)));
}

TEST(LargeFileResult, TheMinimumNeverFallsBelowTheFloorAndTheOrderIsSizeThenPathBytes) {
  const std::vector<LargeFileEntry> files = {entry("/d/b", kSessionFloor + 1), entry("/d/small", kSessionFloor - 1),
                                             entry("/d/B", kSessionFloor + 1), entry("/d/a", kSessionFloor + 5),
                                             entry("/d/floor", kSessionFloor)};
  struct Case {
    std::uint64_t requested;
    std::uint64_t effective;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {0, kSessionFloor, {"/d/a", "/d/B", "/d/b", "/d/floor"}},
      {kSessionFloor + 1, kSessionFloor + 1, {"/d/a", "/d/B", "/d/b"}},
      {kSessionFloor + 6, kSessionFloor + 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto result = build_large_file_result({"/d"}, 5, LargeFileScanMode::quick, c.requested, 2, files);
    EXPECT_EQ(result.minimum_bytes, c.effective);
    EXPECT_EQ(session_paths_of(result.entries), c.listed);
    EXPECT_EQ(result.total_count, c.listed.size());
    EXPECT_EQ(result.all_entries.size(), files.size());
    EXPECT_EQ(result.scan_id, 0u);
  }
}

TEST(LargeFileResult, TheVisibleListStopsAtTwoThousandButTheTotalsCountEveryFile) {
  for (const std::size_t count : {kLargeFileVisibleLimit, kLargeFileVisibleLimit + 1}) {
    SCOPED_TRACE(count);
    std::vector<LargeFileEntry> files;
    for (std::size_t i = 0; i < count; ++i) files.push_back(entry("/d/f" + std::to_string(i), kSessionFloor));
    const auto result = build_large_file_result({"/d"}, 0, LargeFileScanMode::complete, 0, 0, files);
    EXPECT_EQ(result.returned_count, kLargeFileVisibleLimit);
    EXPECT_EQ(result.entries.size(), kLargeFileVisibleLimit);
    EXPECT_EQ(result.total_count, count);
    EXPECT_EQ(result.total_bytes, count * kSessionFloor);
    EXPECT_EQ(result.truncated, count > kLargeFileVisibleLimit);
  }
}

TEST(LargeFileSessions, AFilterRegistersANewResultFromTheFullListAndTheNinthRegistrationExpiresTheOldest) {
  const platform::host::testing::ClockForTests clock_;
  LargeFileSessions sessions;
  const auto source = registered(sessions, {entry("/d/big", kSessionFloor * 3), entry("/d/mid", kSessionFloor * 2),
                                            entry("/d/low", kSessionFloor)});
  const auto raised = filter_large_file_results(sessions, source.scan_id, kSessionFloor * 2, clock_.clock());
  ASSERT_TRUE(raised.has_value());
  EXPECT_GT(raised->scan_id, source.scan_id);
  EXPECT_EQ(session_paths_of(raised->entries), (std::vector<std::string>{"/d/big", "/d/mid"}));
  EXPECT_EQ(raised->skipped_count, 3u);
  // Lowering again brings back what the raised filter hid.
  const auto lowered = filter_large_file_results(sessions, raised->scan_id, 0, clock_.clock());
  ASSERT_TRUE(lowered.has_value());
  EXPECT_EQ(lowered->entries, source.entries);

  // source, raised and lowered are three; six more leave the source the ninth newest.
  for (int i = 0; i < 6; ++i) (void)registered(sessions, {});
  EXPECT_TRUE(filter_large_file_results(sessions, raised->scan_id, 0, clock_.clock()).has_value());
  for (const auto& expired : {filter_large_file_results(sessions, source.scan_id, 0, clock_.clock()).error(),
                              validate_large_file_selection(sessions, source.scan_id, {"/d/big"}).error(),
                              resolve_open_large_file_entry(sessions, source.scan_id, "/d/big").error()}) {
    EXPECT_EQ(expired.code, shared::error::CoreErrorCode::OperationFailed);
    EXPECT_EQ(expired.diagnostic, kLargeFileSessionExpiredText);
  }
}

TEST(LargeFileSessions, OnlyListedPathsCanBeSelectedOrOpenedByTheirExactText) {
  LargeFileSessions sessions;
  const auto result = registered(
      sessions, {entry("/d/Big", kSessionFloor * 2), entry("/d/other", kSessionFloor), entry("/d/tiny", 10)});
  struct Case {
    std::vector<shared::paths::EntrySelection> paths;
    std::string error;
  };
  const Case cases[] = {
      {{}, "at least one large file must be selected"},
      {{"/d/Big", "/d/Big"}, "a large file was selected more than once"},
      {{"/d/big"}, "a selected file is not part of the current scan"},
      {{"/d/tiny"}, "a selected file is not part of the current scan"},  // below the minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto selection = validate_large_file_selection(sessions, result.scan_id, c.paths);
    ASSERT_FALSE(selection.has_value());
    EXPECT_EQ(selection.error().diagnostic, c.error);
  }
  const auto selection = validate_large_file_selection(sessions, result.scan_id, {"/d/other", "/d/Big"});
  ASSERT_TRUE(selection.has_value());
  ASSERT_EQ(selection->candidates.size(), 2u);
  EXPECT_EQ(selection->candidates[0].path, "/d/other");
  EXPECT_EQ(selection->candidates[1].expected_bytes, kSessionFloor * 2);
  EXPECT_EQ(selection->candidates[1].expected_modified_at_ms, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(selection->selected_bytes, kSessionFloor * 3);

  EXPECT_EQ(resolve_open_large_file_entry(sessions, result.scan_id, "/d/Big"), std::string("/d/Big"));
  for (const std::string refused : {"/d/big", "/d/tiny", "/etc/passwd"}) {
    const auto opened = resolve_open_large_file_entry(sessions, result.scan_id, refused);
    ASSERT_FALSE(opened.has_value()) << refused;
    EXPECT_EQ(opened.error().diagnostic, "the selected file is not part of the current large-file scan");
  }
}

class LargeFileDeletion : public ::testing::Test {
 protected:
  test_support::TempFolder runtime_{"quillmere-large-runtime"};
  test_support::TempFolder tree_{"quillmere-large-delete"};
  operations::testing::AreaServicesForTests area_{runtime_.path()};
  shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  platform::host::testing::ClockForTests clock_;
  index::AnalysisIndexCache cache_;
  filesystem::permanent_delete::SelectedFilesDeleteContext context_;
  LargeFileSessions sessions_;

  void SetUp() override { context_.cache = &cache_; }
  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  std::string make_large(std::string_view name) {
    const fs::path path = tree_.path() / name;
    EXPECT_TRUE(test_support::write_allocated_file(path, kSessionFloor, kSessionFloor)) << path;
    return path.string();
  }

  LargeFileScanResult scan_and_register() {
    LargeFileScanContext scan_context;
    scan_context.protection = shared::protected_paths::HostProtectionContext{};
    auto output = run_large_file_scan({tree_.path().string()}, 0, LargeFileScanMode::quick, {}, coordinator_,
                                      clock_.clock(), scan_context);
    EXPECT_TRUE(output.has_value()) << output.error().diagnostic;
    return create_large_file_result_session(
        sessions_,
        build_large_file_result(output->display_roots, output->scanned_at_ms, output->mode,
                                output->requested_minimum_bytes, output->skipped_count, std::move(output->candidates)));
  }
};

TEST_F(LargeFileDeletion, RemovesTheUnchangedFilesFailsTheChangedOneAndRecordsTheBatch) {
  const std::string a = make_large("a.bin");
  const std::string b = make_large("b.bin");
  const std::string changed = make_large("changed.bin");
  const auto result = scan_and_register();
  ASSERT_EQ(result.total_count, 3u);
  ASSERT_EQ(::truncate(changed.c_str(), static_cast<off_t>(kSessionFloor + 1)), 0);

  const auto deleted = delete_large_files(sessions_, result.scan_id, {a, changed, b}, context_, area_.area());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
  EXPECT_EQ(deleted->removed_paths, (std::vector<std::string>{a, b}));
  ASSERT_EQ(deleted->failed.size(), 1u);
  EXPECT_EQ(deleted->failed[0].path, changed);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(changed));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].category, history::OperationCategory::largeFileCleanup);

  // The session lost exactly the removed files, under the same id.
  const auto left = filter_large_file_results(sessions_, result.scan_id, 0, clock_.clock());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(session_paths_of(left->entries), std::vector<std::string>{changed});
  EXPECT_EQ(left->total_count, 1u);
  EXPECT_EQ(validate_large_file_selection(sessions_, result.scan_id, {a}).error().diagnostic,
            "a selected file is not part of the current scan");
}

TEST_F(LargeFileDeletion, ANameThatIsNotTextIsDeletedAndOpenedByItsOwnBytesNeverByADisplayLookalike) {
  // Latin-1 bytes: shown with U+FFFD, which is also what "\xfe" shows.
  const std::string single = make_large("caf\xe9.bin");
  const std::string twin_a = make_large("twin-\xfe");
  const std::string twin_b = make_large("twin-\xff");
  const auto result = scan_and_register();
  ASSERT_EQ(result.total_count, 3u);
  const std::string shown = (tree_.path() / "caf\xef\xbf\xbd.bin").string();
  const std::string twin_shown = (tree_.path() / "twin-\xef\xbf\xbd").string();

  EXPECT_EQ(resolve_open_large_file_entry(sessions_, result.scan_id, shown), single);
  EXPECT_EQ(resolve_open_large_file_entry(sessions_, result.scan_id, twin_shown).error().diagnostic,
            kLargeFileAmbiguousPathText);
  EXPECT_EQ(validate_large_file_selection(sessions_, result.scan_id, {twin_shown}).error().diagnostic,
            kLargeFileAmbiguousPathText);

  // The key the page was given names each twin; it must come with that twin's text, and once.
  using shared::paths::EntrySelection;
  const std::string key_a = (tree_.path() / "twin-%FE").string();
  EXPECT_EQ(resolve_open_large_file_entry(sessions_, result.scan_id, EntrySelection(twin_shown, key_a)), twin_a);
  EXPECT_EQ(resolve_open_large_file_entry(sessions_, result.scan_id,
                                          EntrySelection("", (tree_.path() / "twin-%FF").string())),
            twin_b);
  EXPECT_FALSE(resolve_open_large_file_entry(sessions_, result.scan_id, EntrySelection(shown, key_a)).has_value());
  // Its key and its text name the same file.
  const auto twice = validate_large_file_selection(
      sessions_, result.scan_id, {EntrySelection(shown, (tree_.path() / "caf%E9.bin").string()), shown});
  EXPECT_EQ(twice.error().diagnostic, "a large file was selected more than once");
  const auto by_key =
      validate_large_file_selection(sessions_, result.scan_id, {EntrySelection(twin_shown, key_a), shown});
  ASSERT_TRUE(by_key.has_value()) << by_key.error().diagnostic;
  ASSERT_EQ(by_key->candidates.size(), 2u);
  EXPECT_EQ(by_key->candidates[0].path, twin_a);
  EXPECT_EQ(by_key->candidates[1].path, single);

  test_support::LogCapture logs;
  const auto deleted = delete_large_files(sessions_, result.scan_id, {shown}, context_, area_.area());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
  EXPECT_TRUE(deleted->failed.empty());
  // The log shows the name as the page does.
  const auto finished = logs.events("permanent_delete_batch_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("path_sample=[\"" + shown + "\"]"), std::string::npos) << finished[0];
  EXPECT_FALSE(fs::exists(single));
  EXPECT_TRUE(fs::exists(twin_a));
  EXPECT_TRUE(fs::exists(twin_b));
  const auto left = filter_large_file_results(sessions_, result.scan_id, 0, clock_.clock());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->total_count, 2u);
}

TEST_F(LargeFileDeletion, ASessionThatExpiredWhileDeletingStillRecordsTheBatchAndSaysFilesChanged) {
  const std::string a = make_large("a.bin");
  const auto result = scan_and_register();
  auto selection = validate_large_file_selection(sessions_, result.scan_id, {a});
  ASSERT_TRUE(selection.has_value());
  filesystem::permanent_delete::SelectedFilesBatch batch;
  batch.scan_id = result.scan_id;
  batch.candidates = selection->candidates;
  batch.update_session = [&](const std::vector<std::string>& removed) {
    for (std::size_t i = 0; i < kLargeFileSessionLimit; ++i) (void)registered(sessions_, {});
    return remove_deleted_files_from_large_file_session(sessions_, result.scan_id, removed);
  };
  const auto deleted = filesystem::permanent_delete::delete_selected_files(batch, context_, area_.area());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().diagnostic, kLargeFileSessionExpiredText);
  EXPECT_EQ(deleted.error().mutation_state, shared::error::MutationState::MayHaveChanged);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(saved().size(), 1u);
}

}  // namespace
}  // namespace quillmere::core::storage::large_files
