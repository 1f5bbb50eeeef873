#include "core/history/record_builders.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text/utf8_text.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::core::history {
namespace {

// A native name that is not UTF-8 cannot be written into the history as it
// stands; it is kept as its shown form beside its key, never dropped.
FileCleanupHistoryItem file_cleanup_history_item(std::string path, FileCleanupStatus status) {
  if (base::text::is_valid_utf8(path)) return {std::move(path), status, std::nullopt};
  return {base::text::lossy_utf8(path), status, shared::paths::encode_entry_key(path)};
}

// A failure's text as the record keeps it: valid UTF-8, cut at a character's start.
std::string file_cleanup_reason(std::string_view message) {
  std::string text = base::text::lossy_utf8(message);
  if (text.size() <= kFileCleanupReasonBytes) return text;
  std::size_t end = kFileCleanupReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  text.resize(end);
  return text;
}

}  // namespace

OperationRecord new_operation_record(std::string operation_id, OperationCategory category, std::uint64_t started_at_ms,
                                     std::uint64_t finished_at_ms) {
  OperationRecord record;
  record.operation_id = std::move(operation_id);
  record.category = category;
  record.started_at_ms = started_at_ms;
  record.finished_at_ms = finished_at_ms;
  return record;
}

OperationRecord build_deep_cleanup_operation_record(std::string operation_id, std::uint64_t started_at_ms,
                                                    std::uint64_t finished_at_ms, bool dry_run,
                                                    DeepCleanupOperationDetails details) {
  std::uint64_t selected = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  std::uint64_t cleanup_expected = 0;
  std::uint64_t cleanup_released = 0;
  std::uint64_t leftover_expected = 0;
  std::uint64_t leftover_released = 0;
  bool cancelled = false;

  if (const auto& cleanup = details.cleanup) {
    selected += cleanup->selected_rule_ids.size();
    cleanup_expected = cleanup->expected_bytes;
    for (const CleanupActionResult& action : cleanup->actions) {
      affected += action.affected_item_count;
      failed += cleanup_action_failed_items(action);
      cleanup_released += action.released_bytes;
      cancelled = cancelled || action.reason_code == CleanupReasonCode::cancelled;
    }
  }
  if (const auto& leftovers = details.application_leftovers) {
    selected += leftovers->candidate_ids.size();
    leftover_expected = leftovers->expected_bytes;
    for (const ApplicationLeftoverActionResult& action : leftovers->actions) {
      leftover_released += action.released_bytes;
      switch (action.status) {
        case ApplicationActionStatus::completed:
          ++affected;
          break;
        case ApplicationActionStatus::failed:
          ++failed;
          break;
        case ApplicationActionStatus::cancelled:
          cancelled = true;
          break;
        case ApplicationActionStatus::previewed:
        case ApplicationActionStatus::notReached:
        case ApplicationActionStatus::stillRunning:
          break;
      }
    }
  }

  OperationRecord record =
      new_operation_record(std::move(operation_id), OperationCategory::deepCleanup, started_at_ms, finished_at_ms);
  record.outcome = operation_outcome(cancelled, failed);
  record.dry_run = dry_run;
  record.selected_item_count = selected;
  record.affected_item_count = affected;
  record.expected_bytes = saturating_add(cleanup_expected, leftover_expected);
  record.released_bytes = saturating_add(cleanup_released, leftover_released);
  record.released_bytes_is_estimate = false;
  record.failed_item_count = failed;
  record.details = OperationDetails::deep_cleanup(std::move(details));
  return record;
}

OperationRecord build_file_cleanup_operation_record(std::string operation_id, FileCleanupKind kind,
                                                    std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
                                                    std::vector<std::string> selected_paths,
                                                    std::uint64_t expected_bytes,
                                                    const PermanentDeleteResult& deletion) {
  const std::uint64_t selected_count = selected_paths.size();
  std::uint64_t unconfirmed = 0;
  std::vector<FileCleanupHistoryItem> items;
  {
    // The first failure of a path says why it stayed.
    std::unordered_map<std::string_view, std::string_view> failed_paths;
    failed_paths.reserve(deletion.failed.size());
    for (const PermanentDeleteFailure& failure : deletion.failed) failed_paths.emplace(failure.path, failure.message);
    std::unordered_set<std::string_view> removed_paths(deletion.removed_paths.begin(), deletion.removed_paths.end());
    const std::unordered_set<std::string_view> not_reached(deletion.not_reached_paths.begin(),
                                                           deletion.not_reached_paths.end());

    items.reserve(selected_paths.size());
    for (std::string& path : selected_paths) {
      FileCleanupStatus status = FileCleanupStatus::deleted;
      std::optional<std::string> reason;
      if (const auto failed = failed_paths.find(path); failed != failed_paths.end()) {
        status = FileCleanupStatus::failed;
        reason = file_cleanup_reason(failed->second);
      } else if (not_reached.contains(path)) {
        status = FileCleanupStatus::notReached;
      } else if (!removed_paths.contains(path)) {
        status = FileCleanupStatus::failed;
        ++unconfirmed;
      }
      items.push_back(file_cleanup_history_item(std::move(path), status));
      items.back().reason = std::move(reason);
    }
  }
  // What may need the user's attention first: the failed files, then those never reached.
  const auto rank = [](const FileCleanupHistoryItem& item) {
    return item.status == FileCleanupStatus::failed ? 0 : item.status == FileCleanupStatus::notReached ? 1 : 2;
  };
  std::ranges::stable_sort(items, {}, rank);
  if (items.size() > MAX_FILE_CLEANUP_HISTORY_ITEMS) items.resize(MAX_FILE_CLEANUP_HISTORY_ITEMS);

  const auto category = kind == FileCleanupKind::duplicate_files ? OperationCategory::duplicateFileCleanup
                                                                 : OperationCategory::largeFileCleanup;
  const std::uint64_t failed_count = saturating_add(deletion.failed.size(), unconfirmed);

  OperationRecord record = new_operation_record(std::move(operation_id), category, started_at_ms, finished_at_ms);
  record.outcome = operation_outcome(false, failed_count);
  record.selected_item_count = selected_count;
  record.affected_item_count = deletion.removed_paths.size();
  record.expected_bytes = expected_bytes;
  record.released_bytes = deletion.released_bytes;
  record.failed_item_count = failed_count;
  const std::uint64_t omitted = selected_count - items.size();
  record.details = OperationDetails::file_cleanup(category, {std::move(items), omitted});
  return record;
}

}  // namespace quillmere::core::history
