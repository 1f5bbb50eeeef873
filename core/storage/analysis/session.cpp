#include "core/storage/analysis/session.h"

#include <algorithm>

#include "core/filesystem/path_relations.h"

namespace quillmere::core::storage::analysis {

using filesystem::path_is_within;
using filesystem::paths_equal;

namespace {

shared::error::CoreError session_failure(std::string_view text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(text));
}

shared::error::CoreError analysis_miss(operations::SessionMiss miss) {
  if (miss != operations::SessionMiss::expired) return session_failure(kAnalysisSessionUnavailable);
  // The page says the result is out of date instead of offering a retry that cannot succeed.
  auto ended = session_failure(kAnalysisSessionExpired);
  ended.reason = shared::error::CoreErrorReason::AnalysisResultEnded;
  return ended;
}

}  // namespace

std::expected<StorageAnalysisResult, shared::error::CoreError> AnalysisResultSessionStore::create(
    StorageAnalysisResult result) {
  const std::string root = native_root_of(result);
  auto kept = results_.keep(std::move(result),
                            [&](const StorageAnalysisResult& r) { return paths_equal(native_root_of(r), root); });
  if (!kept) return std::unexpected(analysis_miss(kept.error()));
  return std::move(*kept);
}

std::expected<AnalysisSessionItem, shared::error::CoreError> AnalysisResultSessionStore::resolve(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection) {
  auto item = results_.with(
      scan_id,
      [&](const StorageAnalysisResult& session) -> std::expected<AnalysisSessionItem, shared::error::CoreError> {
        const auto index = shared::paths::select_entry(
            session.entries, selection,
            [](const StorageAnalysisEntry& e) -> const std::string& { return native_path_of(e); },
            [](const StorageAnalysisEntry& e) -> const std::string& { return e.path; });
        if (!index) {
          // The result holds no such entry (a key of another path, say): sent again, it is refused again.
          return std::unexpected(shared::error::make_core_error(
              shared::error::CoreErrorCode::InvalidInput,
              std::string(index.error() == shared::paths::EntrySelectionFailure::ambiguous ? kAnalysisItemAmbiguous
                                                                                           : kAnalysisItemNotInSession)));
        }
        const StorageAnalysisEntry& entry = session.entries[*index];
        return AnalysisSessionItem{native_root_of(session), native_path_of(entry), entry.logical_bytes, entry.bytes,
                                   entry.file_count,        entry.is_directory,    entry.path};
      });
  if (!item) return std::unexpected(analysis_miss(item.error()));
  return std::move(*item);
}

std::expected<void, shared::error::CoreError> AnalysisResultSessionStore::remove_item(std::uint64_t scan_id,
                                                                                      std::string_view deleted_path,
                                                                                      std::uint64_t fallback_bytes) {
  auto root = results_.with(scan_id, [&](StorageAnalysisResult& session) {
    const auto matching = [&](const StorageAnalysisEntry& e) { return paths_equal(native_path_of(e), deleted_path); };
    const auto first = std::find_if(session.entries.begin(), session.entries.end(), matching);
    const std::uint64_t amount = first != session.entries.end() ? first->bytes : fallback_bytes;
    const std::uint64_t files = first != session.entries.end() ? first->file_count : 0;
    const auto removed = std::erase_if(session.entries, matching);
    session.file_count = session.file_count > files ? session.file_count - files : 0;
    session.child_count = session.child_count > removed ? session.child_count - removed : 0;
    session.total_bytes = session.total_bytes > amount ? session.total_bytes - amount : 0;
    return native_root_of(session);
  });
  if (!root) return std::unexpected(analysis_miss(root.error()));
  // Other results of the same folder, or that hold or lie inside the deleted item, now show what is gone.
  auto dropped = results_.drop_if([&](const StorageAnalysisResult& r) {
    if (r.scan_id == scan_id) return false;
    const std::string& other = native_root_of(r);
    return paths_equal(other, *root) || path_is_within(other, deleted_path) || path_is_within(deleted_path, other);
  });
  if (!dropped) return std::unexpected(analysis_miss(dropped.error()));
  return {};
}

std::optional<StorageAnalysisResult> AnalysisResultSessionStore::find(std::uint64_t scan_id) {
  auto found = results_.copy(scan_id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace quillmere::core::storage::analysis
