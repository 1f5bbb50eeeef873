#include "core/history/record_builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/text/utf8_text.h"
#include "core/history/history_document.h"
#include "core/history/history_test_support.h"
#include "core/history/record_validation.h"
#include "core/history/records.h"

namespace quillmere::core::history {
namespace {

using testing::cleanup_action;
using ::testing::ElementsAre;
using testing::leftover_action;

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(DeepCleanupRecordBuilder, WithoutEitherHalfEverythingIsZeroAndCompleted) {
  const OperationRecord record = build_deep_cleanup_operation_record("deep", 5, 9, true, {});
  EXPECT_EQ(record.schema_version, 2u);
  EXPECT_EQ(record.category, OperationCategory::deepCleanup);
  EXPECT_EQ(record.operation_id, "deep");
  EXPECT_EQ(record.started_at_ms, 5u);
  EXPECT_EQ(record.finished_at_ms, 9u);
  EXPECT_TRUE(record.dry_run);
  EXPECT_EQ(record.selected_item_count, 0u);
  EXPECT_EQ(record.affected_item_count, 0u);
  EXPECT_EQ(record.failed_item_count, 0u);
  EXPECT_EQ(record.expected_bytes, 0u);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(record.released_bytes_is_estimate);
  EXPECT_EQ(record.outcome, OperationOutcome::completed);
  EXPECT_TRUE(validate_history_record(record));
}

TEST(DeepCleanupRecordBuilder, SumsBothHalves) {
  CleanupOperationDetails cleanup{{"a", "b"}, 300, {cleanup_action("a", 100, 3), cleanup_action("b", 50, 1, 2)}};
  ApplicationLeftoverOperationDetails leftovers{{"c1", "c2", "c3", "c4"},
                                                4000,
                                                {leftover_action("c1", ApplicationActionStatus::completed, 700),
                                                 leftover_action("c2", ApplicationActionStatus::failed),
                                                 leftover_action("c3", ApplicationActionStatus::previewed),
                                                 leftover_action("c4", ApplicationActionStatus::completed, 1)}};
  const OperationRecord record =
      build_deep_cleanup_operation_record("deep", 1, 2, false, {std::move(cleanup), std::move(leftovers)});
  EXPECT_EQ(record.selected_item_count, 6u);
  EXPECT_EQ(record.affected_item_count, 4u + 2u);  // rule items, then completed leftovers
  EXPECT_EQ(record.failed_item_count, 2u + 1u);
  EXPECT_EQ(record.expected_bytes, 4300u);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(851));
  EXPECT_EQ(record.outcome, OperationOutcome::completedWithWarnings);
}

TEST(DeepCleanupRecordBuilder, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<CleanupActionResult> cleanup;
    std::vector<ApplicationLeftoverActionResult> leftovers;
    OperationOutcome expected;
  };
  const std::vector<Case> cases = {
      {"cancelled rule wins over failures",
       {cleanup_action("a", 0, 0, 5), cleanup_action("b", 0, 0, 1, CleanupReasonCode::cancelled)},
       {},
       OperationOutcome::cancelled},
      {"cancelled leftover",
       {cleanup_action("a", 1, 1)},
       {leftover_action("c", ApplicationActionStatus::cancelled)},
       OperationOutcome::cancelled},
      {"previewed leftovers count nowhere",
       {},
       {leftover_action("c", ApplicationActionStatus::previewed),
        leftover_action("d", ApplicationActionStatus::previewed)},
       OperationOutcome::completed},
      {"a failed leftover warns",
       {},
       {leftover_action("c", ApplicationActionStatus::failed)},
       OperationOutcome::completedWithWarnings},
      {"another reason does not cancel",
       {cleanup_action("a", 0, 0, 1, CleanupReasonCode::itemsSkipped)},
       {},
       OperationOutcome::completedWithWarnings},
      // Held back by a running application or cleaned around a mount: skipped, not failed.
      {"a rule skipped while its application runs",
       {cleanup_action("a", 0, 0, 1, CleanupReasonCode::runningProcesses)},
       {},
       OperationOutcome::completed},
      {"a mount left in place",
       {cleanup_action("a", 10, 4, 1, CleanupReasonCode::mountedFileSystem)},
       {},
       OperationOutcome::completed},
      {"a skip beside a failure still warns",
       {cleanup_action("a", 0, 0, 1, CleanupReasonCode::runningProcesses), cleanup_action("b", 0, 0, 2)},
       {},
       OperationOutcome::completedWithWarnings},
  };
  for (const Case& c : cases) {
    DeepCleanupOperationDetails details;
    if (!c.cleanup.empty()) details.cleanup = CleanupOperationDetails{{}, 0, c.cleanup};
    if (!c.leftovers.empty()) details.application_leftovers = ApplicationLeftoverOperationDetails{{}, 0, c.leftovers};
    EXPECT_EQ(build_deep_cleanup_operation_record("d", 0, 0, false, std::move(details)).outcome, c.expected) << c.name;
  }
}

TEST(DeepCleanupRecordBuilder, SkippedItemsAreNotCountedAsFailed) {
  CleanupOperationDetails cleanup{{"chrome", "pip", "tmp"},
                                  0,
                                  {cleanup_action("chrome", 0, 0, 1, CleanupReasonCode::runningProcesses),
                                   cleanup_action("pip", 900, 12, 1, CleanupReasonCode::mountedFileSystem),
                                   cleanup_action("tmp", 5, 1, 2, CleanupReasonCode::itemsSkipped)}};
  const OperationRecord record = build_deep_cleanup_operation_record("d", 0, 0, false, {std::move(cleanup), {}});
  EXPECT_EQ(record.failed_item_count, 2u);
  EXPECT_EQ(record.affected_item_count, 13u);
  const auto& actions = record.details.deep_cleanup_details()->cleanup->actions;
  EXPECT_EQ(cleanup_action_skipped_items(actions[0]), 1u);
  EXPECT_EQ(cleanup_action_skipped_items(actions[1]), 1u);
  EXPECT_EQ(cleanup_action_skipped_items(actions[2]), 0u);
}

TEST(DeepCleanupRecordBuilder, JoinedByteTotalsSaturate) {
  CleanupOperationDetails cleanup{{}, kMax, {cleanup_action("a", kMax, 0)}};
  ApplicationLeftoverOperationDetails leftovers{{}, 1, {leftover_action("c", ApplicationActionStatus::completed, 1)}};
  const OperationRecord record =
      build_deep_cleanup_operation_record("d", 0, 0, false, {std::move(cleanup), std::move(leftovers)});
  EXPECT_EQ(record.expected_bytes, kMax);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(kMax));
}

const std::string kChanged = "the file changed after scanning";

std::vector<std::string> numbered_paths(int count) {
  std::vector<std::string> paths;
  for (int index = 0; index < count; ++index) paths.push_back("/data/f" + std::to_string(index));
  return paths;
}

PermanentDeleteResult all_removed_except(const std::vector<std::string>& selected, const std::vector<int>& failing) {
  PermanentDeleteResult result;
  for (std::size_t index = 0; index < selected.size(); ++index) {
    if (std::ranges::find(failing, static_cast<int>(index)) != failing.end()) {
      result.failed.push_back({selected[index], kChanged});
    } else {
      result.removed_paths.push_back(selected[index]);
      result.released_bytes += 10;
    }
  }
  return result;
}

TEST(FileCleanupRecordBuilder, KeepsFailedFirstAndCutsAt200) {
  const auto selected = numbered_paths(250);
  const PermanentDeleteResult deletion = all_removed_except(selected, {7, 100, 249});
  const OperationRecord record =
      build_file_cleanup_operation_record("large-1", FileCleanupKind::large_files, 1, 2, selected, 999, deletion);
  const auto& details = *record.details.file_cleanup_details();
  ASSERT_EQ(details.items.size(), 200u);
  EXPECT_THAT(std::vector(details.items.begin(), details.items.begin() + 4),
              ElementsAre(FileCleanupHistoryItem{"/data/f7", FileCleanupStatus::failed, std::nullopt, kChanged},
                          FileCleanupHistoryItem{"/data/f100", FileCleanupStatus::failed, std::nullopt, kChanged},
                          FileCleanupHistoryItem{"/data/f249", FileCleanupStatus::failed, std::nullopt, kChanged},
                          FileCleanupHistoryItem{"/data/f0", FileCleanupStatus::deleted}));
  EXPECT_EQ(details.items.back().path, "/data/f198");  // f0..f198 without f7 and f100: 197 deleted
  EXPECT_EQ(details.omitted_item_count, 50u);
  EXPECT_EQ(record.category, OperationCategory::largeFileCleanup);
  EXPECT_EQ(record.details.category(), OperationCategory::largeFileCleanup);
  EXPECT_EQ(record.selected_item_count, 250u);
  EXPECT_EQ(record.affected_item_count, 247u);
  EXPECT_EQ(record.failed_item_count, 3u);
  EXPECT_EQ(record.expected_bytes, 999u);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(2470));
  EXPECT_EQ(record.outcome, OperationOutcome::completedWithWarnings);
  EXPECT_TRUE(validate_history_record(record));
}

TEST(FileCleanupRecordBuilder, ExactlyTheLimitOmitsNothing) {
  const auto selected = numbered_paths(200);
  const OperationRecord record = build_file_cleanup_operation_record("dup-1", FileCleanupKind::duplicate_files, 1, 2,
                                                                     selected, 0, all_removed_except(selected, {}));
  EXPECT_EQ(record.details.category(), OperationCategory::duplicateFileCleanup);
  EXPECT_EQ(record.details.file_cleanup_details()->items.size(), 200u);
  EXPECT_EQ(record.details.file_cleanup_details()->omitted_item_count, 0u);
  EXPECT_EQ(record.outcome, OperationOutcome::completed);
  EXPECT_TRUE(validate_history_record(record));
}

TEST(FileCleanupRecordBuilder, FailureOutsideTheSelectionCountsButMakesNoItem) {
  PermanentDeleteResult deletion{{"/a"}, {{"/elsewhere", "gone"}}, 1};
  const OperationRecord record =
      build_file_cleanup_operation_record("l", FileCleanupKind::large_files, 0, 0, {"/a"}, 0, deletion);
  EXPECT_THAT(record.details.file_cleanup_details()->items,
              ElementsAre(FileCleanupHistoryItem{"/a", FileCleanupStatus::deleted}));
  EXPECT_EQ(record.failed_item_count, 1u);
  EXPECT_EQ(record.outcome, OperationOutcome::completedWithWarnings);
}

TEST(FileCleanupRecordBuilder, APathSelectedTwiceGivesTwoItems) {
  PermanentDeleteResult deletion{{"/a"}, {{"/a", "already deleted"}}, 1};
  const OperationRecord record =
      build_file_cleanup_operation_record("l", FileCleanupKind::large_files, 0, 0, {"/a", "/a"}, 0, deletion);
  EXPECT_THAT(record.details.file_cleanup_details()->items,
              ElementsAre(FileCleanupHistoryItem{"/a", FileCleanupStatus::failed, std::nullopt, "already deleted"},
                          FileCleanupHistoryItem{"/a", FileCleanupStatus::failed, std::nullopt, "already deleted"}));
  EXPECT_EQ(record.selected_item_count, 2u);
}

// A failed file keeps why, as the deletion said it, cut at a character's start; a file reported
// neither way has no reason to give.
TEST(FileCleanupRecordBuilder, AFailedFileKeepsItsReasonBounded) {
  std::string long_reason;
  while (long_reason.size() < 3 * kFileCleanupReasonBytes) long_reason += "\u00e9t\u00e9 ";
  PermanentDeleteResult deletion{{}, {{"/a", long_reason}, {"/b", std::string("bad \xff byte")}}, 0};
  const OperationRecord record =
      build_file_cleanup_operation_record("l", FileCleanupKind::large_files, 0, 0, {"/a", "/b", "/c"}, 0, deletion);
  const auto& items = record.details.file_cleanup_details()->items;
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].reason.has_value());
  EXPECT_LE(items[0].reason->size(), kFileCleanupReasonBytes);
  EXPECT_GT(items[0].reason->size(), kFileCleanupReasonBytes - 4);
  EXPECT_TRUE(base::text::is_valid_utf8(*items[0].reason));
  EXPECT_TRUE(long_reason.starts_with(*items[0].reason));
  EXPECT_EQ(items[1].reason, std::optional<std::string>("bad \uFFFD byte"));
  EXPECT_EQ(items[2].reason, std::nullopt);
  const auto text = base::json::write_json(record);
  ASSERT_TRUE(text);
  const auto read = base::json::read_json<OperationRecord>(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->details.file_cleanup_details()->items, items);
}

// The deletion may stop early (a session update failing, a crash in a
// worker) and report a path neither way: it may still be on disk.
TEST(FileCleanupRecordBuilder, APathReportedNeitherRemovedNorFailedIsNotRecordedAsDeleted) {
  PermanentDeleteResult deletion{{"/a"}, {{"/b", "busy"}}, 5};
  const OperationRecord record =
      build_file_cleanup_operation_record("l", FileCleanupKind::large_files, 0, 0, {"/a", "/b", "/c"}, 0, deletion);
  EXPECT_THAT(record.details.file_cleanup_details()->items,
              ElementsAre(FileCleanupHistoryItem{"/b", FileCleanupStatus::failed, std::nullopt, "busy"},
                          FileCleanupHistoryItem{"/c", FileCleanupStatus::failed},
                          FileCleanupHistoryItem{"/a", FileCleanupStatus::deleted}));
  EXPECT_EQ(record.affected_item_count, 1u);
  EXPECT_EQ(record.failed_item_count, 2u);
  EXPECT_EQ(record.outcome, OperationOutcome::completedWithWarnings);
  EXPECT_TRUE(validate_history_record(record));
}

// A batch the program was stopped in: the files never reached come after the failed ones and
// before the deleted ones, so that a long batch's kept items show what is left, and they count
// neither as changed nor as failed.
TEST(FileCleanupRecordBuilder, FilesNotReachedFollowTheFailedAndCountAsNeither) {
  const auto selected = numbered_paths(250);
  PermanentDeleteResult deletion{{}, {{"/data/f3", "busy"}}, 30};
  for (int i = 0; i < 3; ++i) deletion.removed_paths.push_back(selected[i]);
  for (std::size_t i = 4; i < selected.size(); ++i) deletion.not_reached_paths.push_back(selected[i]);
  const OperationRecord record =
      build_file_cleanup_operation_record("dup-2", FileCleanupKind::duplicate_files, 1, 2, selected, 0, deletion);
  const auto& details = *record.details.file_cleanup_details();
  ASSERT_EQ(details.items.size(), 200u);
  EXPECT_EQ(details.items.front(), (FileCleanupHistoryItem{"/data/f3", FileCleanupStatus::failed, std::nullopt, "busy"}));
  EXPECT_EQ(details.items[1], (FileCleanupHistoryItem{"/data/f4", FileCleanupStatus::notReached}));
  EXPECT_EQ(details.items.back(), (FileCleanupHistoryItem{"/data/f202", FileCleanupStatus::notReached}));
  EXPECT_EQ(details.omitted_item_count, 50u);
  EXPECT_EQ(record.affected_item_count, 3u);
  EXPECT_EQ(record.failed_item_count, 1u);
  EXPECT_TRUE(validate_history_record(record));
  const auto text = base::json::write_json(record);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("status":"notReached")"), std::string::npos);
  const auto read = base::json::read_json<OperationRecord>(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
}

// A deleted name that is not UTF-8 is kept as it is shown, beside the key
// that names it exactly; the record still serializes whole.
TEST(FileCleanupRecordBuilder, ANameThatIsNotUtf8IsKeptAsShownWithItsKey) {
  PermanentDeleteResult deletion{{"/d/plain", "/d/bad-\xff"}, {}, 8};
  const OperationRecord record = build_file_cleanup_operation_record("d", FileCleanupKind::duplicate_files, 0, 0,
                                                                     {"/d/plain", "/d/bad-\xff"}, 8, deletion);
  EXPECT_THAT(record.details.file_cleanup_details()->items,
              ElementsAre(FileCleanupHistoryItem{"/d/plain", FileCleanupStatus::deleted, std::nullopt},
                          FileCleanupHistoryItem{"/d/bad-\xef\xbf\xbd", FileCleanupStatus::deleted, "/d/bad-%FF"}));
  const auto encoded = encode_operation_record(record);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().diagnostic;
  const auto decoded = decode_operation_record(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().diagnostic;
  EXPECT_EQ(decoded->details.file_cleanup_details()->items, record.details.file_cleanup_details()->items);
  EXPECT_THAT(*encoded, ::testing::Not(::testing::HasSubstr("\"key\":null")));
}

}  // namespace
}  // namespace quillmere::core::history
