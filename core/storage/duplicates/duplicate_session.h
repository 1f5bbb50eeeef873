#pragma once

// The current duplicate result (one at a time, replaced only by a finished
// scan), read in pages, and the permanent deletion of copies chosen from it.
// A deletion always leaves at least one copy of every group: the selection
// may not take every entry of a group, and the copies it keeps are checked on
// disk first; a group whose kept copies are all gone or changed loses nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/history/operation_record.h"
#include "core/history/permanent_delete_result.h"
#include "core/operations/result_sessions.h"
#include "core/shared/error/core_error.h"
#include "core/shared/paths/entry_key.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_records.h"

namespace quillmere::core::operations {
class AreaServices;
}
namespace quillmere::core::shared::operations {
class OperationCoordinator;
}
namespace quillmere::core::storage::index {
class AnalysisIndexCache;
}

namespace quillmere::core::storage::duplicates {

inline constexpr std::uint64_t kScanAnswerGroupLimit = 40;
inline constexpr std::uint64_t kPageGroupLimit = 100;
inline constexpr std::string_view kSessionExpiredText = "the duplicate-file result session expired; scan again";
inline constexpr std::string_view kSessionUnavailableText = "the duplicate-file result session is unavailable";
inline constexpr std::string_view kAmbiguousSelectionText =
    "a selected file name stands for more than one scanned file";
inline constexpr std::string_view kUnknownSelectionText = "a selected file is not part of the current duplicate scan";
inline constexpr std::string_view kUnknownOpenItemText =
    "the selected item is not part of the current duplicate-file scan";
inline constexpr std::string_view kPageSizeZeroText = "the duplicate-file page size must be greater than zero";
inline constexpr std::string_view kPageOffsetText = "the duplicate-file page offset exceeds the current result";
inline constexpr std::string_view kUnpairedKeysText = "the entry keys do not pair one by one with the selected files";
inline constexpr std::string_view kKeptCopiesChangedText =
    "the kept copies of this duplicate group are gone or changed on disk; nothing of the group was deleted";

// The current result of one program (one at a time, kept under the id its scan gave it): the
// program builds one with its services, so a second program (a test's) keeps its own.
class DuplicateSessions : public operations::ResultSessionStore<DuplicateScanResult> {
 public:
  DuplicateSessions() : ResultSessionStore(1, &DuplicateScanResult::scan_id) {}
};

// The totals a scan's answer tells: the groups it carries are the first
// `returned_group_count` of the result, and `truncated` says more are paged.
[[nodiscard]] DuplicateScanTotals duplicate_answer_totals(const DuplicateScanResult& result);
// Keeps the finished scan as the current result. Its answer is written from
// the result before it is handed over: the answer may name nearly every file
// of the scan, and is never held as records beside the result.
void keep_duplicate_result_session(DuplicateSessions& sessions, DuplicateScanResult result);
// Keeps the finished scan as the current result; answers its first groups.
[[nodiscard]] DuplicateFileScanResult create_duplicate_result_session(DuplicateSessions& sessions,
                                                                      DuplicateScanResult result);
void clear_duplicate_result_session(DuplicateSessions& sessions);

// Checks a page request and, when it stands, gives `read` the kept result and
// the end of the page's groups (the page is [offset, end)) under the
// session's lock, so a page is written from the result without a copy.
using DuplicateGroupPageReader = std::function<void(const DuplicateScanResult&, std::uint64_t end)>;
[[nodiscard]] std::expected<void, shared::error::CoreError> read_duplicate_file_group_page(
    DuplicateSessions& sessions, std::uint64_t scan_id, std::uint64_t offset, std::uint64_t limit,
    const DuplicateGroupPageReader& read);

// A page or an entry is refused with OperationFailed and the text the page shows.
[[nodiscard]] std::expected<DuplicateFileGroupPage, shared::error::CoreError> get_duplicate_file_group_page(
    DuplicateSessions& sessions, std::uint64_t scan_id, std::uint64_t offset, std::uint64_t limit);

// The native path of a listed entry, for opening it: named by its key where
// the page sent one, else by its shown text, refused when that stands for
// more than one entry.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> resolve_open_duplicate_file_entry(
    DuplicateSessions& sessions, std::uint64_t scan_id, const shared::paths::EntrySelection& selection);

// What the deletion keeps in step beyond the program's services (the operation, the history and
// the clock come from `AreaServices`).
struct DuplicateDeleteContext {
  // The analyses' index of folder sizes, corrected for what is deleted; none when null.
  storage::index::AnalysisIndexCache* cache = nullptr;
  // The scans' digests, forgotten for what is deleted; none kept when null.
  DuplicateHashCache* hash_cache = nullptr;
};

// Each candidate names an entry by the text the page was shown or, with
// `entry_keys` (one per candidate, in order), by that entry's key. The
// result's paths are native.
[[nodiscard]] std::expected<history::PermanentDeleteResult, shared::error::CoreError> delete_duplicate_files(
    DuplicateSessions& sessions, std::uint64_t scan_id,
    std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> candidates,
    const DuplicateDeleteContext& context, const operations::AreaServices& area,
    const std::optional<std::vector<std::string>>& entry_keys = std::nullopt);

}  // namespace quillmere::core::storage::duplicates
