#include "core/storage/large_files/large_file_session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/operations/refusals.h"
#include "core/operations/result_sessions.h"
#include "core/storage/deletion/selected_files_delete.h"

namespace quillmere::core::storage::large_files {
namespace {

namespace log = quillmere::base::log;
namespace ops = core::operations;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::paths::EntrySelectionFailure;

constexpr std::string_view kServiceTarget = "quillmere_core::storage::large_files::service";

enum class LargeFileRefusal : std::uint8_t {
  empty_selection,
  repeated_selection,
  session_expired,
  session_unavailable,
  unknown_file,
  ambiguous_file,
  unknown_open_file,
};

constexpr ops::RefusalTable<LargeFileRefusal, 7> kLargeFileRefusals{{{
    {LargeFileRefusal::empty_selection, "empty_selection", "at least one large file must be selected"},
    {LargeFileRefusal::repeated_selection, "duplicate_selection", "a large file was selected more than once"},
    {LargeFileRefusal::session_expired, "session_expired", kLargeFileSessionExpiredText},
    {LargeFileRefusal::session_unavailable, "session_unavailable", "the large-file result session is unavailable"},
    {LargeFileRefusal::unknown_file, "unknown_candidate", "a selected file is not part of the current scan"},
    {LargeFileRefusal::ambiguous_file, "ambiguous_candidate", kLargeFileAmbiguousPathText},
    {LargeFileRefusal::unknown_open_file, "unknown_candidate",
     "the selected file is not part of the current large-file scan"},
}}};

CoreError large_file_session_error(ops::SessionMiss miss) {
  return kLargeFileRefusals.error(miss == ops::SessionMiss::expired ? LargeFileRefusal::session_expired
                                                                    : LargeFileRefusal::session_unavailable);
}

// The visible files by key and by shown text.
ops::ListedEntryIndex listed_files(const LargeFileScanResult& session) {
  ops::ListedEntryIndex listed;
  for (const auto& entry : session.entries) listed.add(analysis::native_path_of(entry), entry.path);
  return listed;
}

}  // namespace

LargeFileScanResult build_large_file_result(std::vector<std::string> roots, std::uint64_t scanned_at_ms,
                                            LargeFileScanMode mode, std::uint64_t requested_minimum,
                                            std::uint64_t skipped_count, std::vector<analysis::LargeFileEntry> files) {
  std::ranges::sort(files, [](const analysis::LargeFileEntry& a, const analysis::LargeFileEntry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;  // plain bytes: case counts, a prefix comes first
  });
  LargeFileScanResult result;
  result.roots = std::move(roots);
  result.scanned_at_ms = scanned_at_ms;
  result.scan_mode = mode;
  result.skipped_count = skipped_count;
  result.minimum_bytes = std::max(requested_minimum, kLargeFileCandidateFloorBytes);
  for (const auto& file : files) {
    if (file.bytes < result.minimum_bytes) break;  // sorted: the rest are smaller
    result.total_bytes = saturating_add(result.total_bytes, file.bytes);
    result.total_count += 1;
    if (result.entries.size() < kLargeFileVisibleLimit) result.entries.push_back(file);
  }
  result.returned_count = result.entries.size();
  result.truncated = result.returned_count < result.total_count;
  result.all_entries = std::move(files);
  return result;
}

LargeFileScanResult create_large_file_result_session(LargeFileSessions& sessions, LargeFileScanResult result) {
  // A store left unusable keeps nothing: the answer then carries id 0, which names no session.
  auto kept = sessions.keep(result);
  return kept ? std::move(*kept) : result;
}

std::expected<LargeFileScanResult, CoreError> filter_large_file_results(LargeFileSessions& sessions,
                                                                        std::uint64_t source_scan_id,
                                                                        std::uint64_t requested_minimum,
                                                                        const platform::host::Clock& clock) {
  const auto started = clock.now();
  auto narrowed = sessions.with(source_scan_id, [&](const LargeFileScanResult& source) {
    auto result = build_large_file_result(source.roots, source.scanned_at_ms, source.scan_mode, requested_minimum,
                                          source.skipped_count, source.all_entries);
    result.skipped_entries = source.skipped_entries;
    return result;
  });
  if (!narrowed) return std::unexpected(large_file_session_error(narrowed.error()));
  auto registered = create_large_file_result_session(sessions, std::move(*narrowed));
  log::info(kServiceTarget, "large_file_filter_finished",
            {{"source_scan_id", source_scan_id},
             {"scan_id", registered.scan_id},
             {"mode", registered.scan_mode == LargeFileScanMode::quick ? "quick" : "complete"},
             {"minimum_bytes", registered.minimum_bytes},
             {"total_count", registered.total_count},
             {"returned_count", registered.returned_count},
             {"elapsed_ms", clock.elapsed_ms(started)}});
  return registered;
}

std::expected<LargeFileSelection, CoreError> validate_large_file_selection(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections) {
  if (selections.empty()) return std::unexpected(kLargeFileRefusals.invalid(LargeFileRefusal::empty_selection));
  // A key names one file; a text alone names whatever is shown with it.
  std::unordered_set<std::string_view> seen;
  for (const auto& selection : selections) {
    if (!seen.insert(selection.key ? std::string_view(*selection.key) : std::string_view(selection.display_path))
             .second) {
      return std::unexpected(kLargeFileRefusals.invalid(LargeFileRefusal::repeated_selection));
    }
  }
  auto chosen = sessions.with(
      scan_id, [&](const LargeFileScanResult& session) -> std::expected<LargeFileSelection, LargeFileRefusal> {
        const auto listed = listed_files(session);
        LargeFileSelection selection;
        std::unordered_set<std::size_t> taken;
        for (const auto& wanted : selections) {
          const auto index = listed.select(wanted);
          if (!index) {
            return std::unexpected(index.error() == EntrySelectionFailure::ambiguous ? LargeFileRefusal::ambiguous_file
                                                                                     : LargeFileRefusal::unknown_file);
          }
          // A key and a text can name the same file; it is deleted once or not at all.
          if (!taken.insert(*index).second) return std::unexpected(LargeFileRefusal::repeated_selection);
          const auto& entry = session.entries[*index];
          selection.candidates.push_back({analysis::native_path_of(entry), entry.logical_bytes, entry.modified_at_ms});
          selection.selected_bytes = saturating_add(selection.selected_bytes, entry.bytes);
        }
        return selection;
      });
  if (!chosen) return std::unexpected(large_file_session_error(chosen.error()));
  if (!*chosen) return std::unexpected(kLargeFileRefusals.invalid(chosen->error()));
  return std::move(**chosen);
}

std::expected<std::string, CoreError> resolve_open_large_file_entry(LargeFileSessions& sessions, std::uint64_t scan_id,
                                                                    const shared::paths::EntrySelection& selection) {
  auto opened =
      sessions.with(scan_id, [&](const LargeFileScanResult& session) -> std::expected<std::string, LargeFileRefusal> {
        const auto index = listed_files(session).select(selection);
        if (!index) {
          return std::unexpected(index.error() == EntrySelectionFailure::ambiguous
                                     ? LargeFileRefusal::ambiguous_file
                                     : LargeFileRefusal::unknown_open_file);
        }
        return analysis::native_path_of(session.entries[*index]);
      });
  if (!opened) return std::unexpected(large_file_session_error(opened.error()));
  if (!*opened) return std::unexpected(kLargeFileRefusals.invalid(opened->error()));
  return std::move(**opened);
}

std::expected<void, CoreError> remove_deleted_files_from_large_file_session(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<std::string>& removed_paths) {
  const std::unordered_set<std::string_view> removed(removed_paths.begin(), removed_paths.end());
  auto corrected = sessions.with(scan_id, [&](LargeFileScanResult& session) {
    std::uint64_t released = 0;
    for (const auto& entry : session.entries) {
      if (removed.contains(analysis::native_path_of(entry))) released = saturating_add(released, entry.bytes);
    }
    const auto is_removed = [&removed](const analysis::LargeFileEntry& e) {
      return removed.contains(analysis::native_path_of(e));
    };
    std::erase_if(session.entries, is_removed);
    std::erase_if(session.all_entries, is_removed);
    session.total_bytes = session.total_bytes > released ? session.total_bytes - released : 0;
    session.total_count = session.total_count > removed.size() ? session.total_count - removed.size() : 0;
    session.returned_count = session.entries.size();
    session.truncated = session.returned_count < session.total_count;
    return true;
  });
  if (!corrected) return std::unexpected(large_file_session_error(corrected.error()));
  return {};
}

std::expected<history::PermanentDeleteResult, CoreError> delete_large_files(
    LargeFileSessions& sessions, std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections,
    const filesystem::permanent_delete::SelectedFilesDeleteContext& context, const operations::AreaServices& area) {
  auto selection = validate_large_file_selection(sessions, scan_id, selections);
  if (!selection) return std::unexpected(std::move(selection.error()));
  filesystem::permanent_delete::SelectedFilesBatch batch;
  batch.scan_id = scan_id;
  batch.candidates = std::move(selection->candidates);
  batch.selected_allocated_bytes = selection->selected_bytes;
  batch.kind = history::FileCleanupKind::large_files;
  batch.update_session = [&sessions, scan_id](const std::vector<std::string>& removed) {
    return remove_deleted_files_from_large_file_session(sessions, scan_id, removed);
  };
  return filesystem::permanent_delete::delete_selected_files(batch, context, area);
}

}  // namespace quillmere::core::storage::large_files
