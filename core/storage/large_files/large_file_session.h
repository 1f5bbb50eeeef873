#pragma once

// The results of large-file scans, kept in memory as sessions under a scan id
// so that the page can narrow, open and delete what it was shown without
// scanning again. The eight newest results are kept; an older id has expired.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/skipped_entries.h"
#include "core/history/permanent_delete_result.h"
#include "core/operations/result_sessions.h"
#include "core/shared/error/core_error.h"
#include "core/shared/paths/entry_key.h"
#include "core/storage/large_files/large_file_scan.h"
#include "core/storage/records/analysis_records.h"
#include "platform/host/clock.h"

namespace quillmere::core::filesystem::permanent_delete {
struct SelectedFilesDeleteContext;
}
namespace quillmere::core::operations {
class AreaServices;
}

namespace quillmere::core::storage::large_files {

inline constexpr std::size_t kLargeFileVisibleLimit = 2000;
inline constexpr std::size_t kLargeFileSessionLimit = 8;

inline constexpr std::string_view kLargeFileSessionExpiredText = "the large-file result session expired; scan again";
inline constexpr std::string_view kLargeFileAmbiguousPathText = "the selected path names more than one listed file";

struct LargeFileScanResult {
  std::uint64_t scan_id = 0;
  std::vector<std::string> roots;
  std::uint64_t scanned_at_ms = 0;
  LargeFileScanMode scan_mode = LargeFileScanMode::complete;
  // The minimum in force, never below the candidate floor.
  std::uint64_t minimum_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_count = 0;
  std::uint64_t returned_count = 0;
  bool truncated = false;
  std::uint64_t skipped_count = 0;
  // The largest files at or above the minimum; only these can be selected.
  std::vector<analysis::LargeFileEntry> entries;
  // Every file the scan reported, sorted, whatever its size: the source of later filters.
  std::vector<analysis::LargeFileEntry> all_entries;
  // What the scan skipped and why (the first ones, by path), shown on demand.
  std::vector<filesystem::SkippedEntry> skipped_entries;
  bool operator==(const LargeFileScanResult&) const = default;
};

// The kept results of one program: the program builds one with its services and hands it to
// every command that reads a result, so a second program (a test's) keeps its own.
class LargeFileSessions : public operations::ResultSessionStore<LargeFileScanResult> {
 public:
  LargeFileSessions() : ResultSessionStore(kLargeFileSessionLimit, &LargeFileScanResult::scan_id) {}
};

// Sorted by size on disk descending, then by path bytes; narrowed to the
// effective minimum and cut to the visible limit. Scan id 0.
[[nodiscard]] LargeFileScanResult build_large_file_result(std::vector<std::string> roots, std::uint64_t scanned_at_ms,
                                                          LargeFileScanMode mode, std::uint64_t requested_minimum,
                                                          std::uint64_t skipped_count,
                                                          std::vector<analysis::LargeFileEntry> files);

// Gives the result a new scan id and keeps a copy; the ninth newest is dropped.
[[nodiscard]] LargeFileScanResult create_large_file_result_session(LargeFileSessions& sessions,
                                                                   LargeFileScanResult result);

// A new registered result from the kept one's full list; the source stays. `clock` (the
// program's) measures the elapsed time of its log line.
[[nodiscard]] std::expected<LargeFileScanResult, shared::error::CoreError> filter_large_file_results(
    LargeFileSessions& sessions, std::uint64_t source_scan_id, std::uint64_t requested_minimum,
    const platform::host::Clock& clock);

struct LargeFileSelection {
  std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> candidates;  // in selection order
  std::uint64_t selected_bytes = 0;
};
// Each selection must name one file of the visible list, once: by its key
// where the page sent one, else by its exact display text. Candidates carry
// the file's own path bytes.
[[nodiscard]] std::expected<LargeFileSelection, shared::error::CoreError> validate_large_file_selection(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections);

// The listed file's own path bytes, for opening; only files the session shows are answered.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> resolve_open_large_file_entry(
    LargeFileSessions& sessions, std::uint64_t scan_id, const shared::paths::EntrySelection& selection);

// Drops the removed files (by their own path bytes) from both lists and corrects the totals.
[[nodiscard]] std::expected<void, shared::error::CoreError> remove_deleted_files_from_large_file_session(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<std::string>& removed_paths);

// Deletes the selected files one by one, re-checked against what the scan saw,
// and records the batch in the history.
[[nodiscard]] std::expected<history::PermanentDeleteResult, shared::error::CoreError> delete_large_files(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections,
    const filesystem::permanent_delete::SelectedFilesDeleteContext& context, const operations::AreaServices& area);

}  // namespace quillmere::core::storage::large_files
