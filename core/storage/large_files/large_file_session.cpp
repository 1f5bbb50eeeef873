#include "core/storage/large_files/large_file_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/filesystem/permanent_delete/selected_files_delete.h"

namespace quillmere::core::storage::large_files {
namespace {

namespace log = quillmere::base::log;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

constexpr std::string_view kServiceTarget = "quillmere_core::storage::large_files::service";

struct SessionStore {
  std::mutex mutex;
  std::deque<LargeFileScanResult> results;  // newest first
};

SessionStore& store() {
  static SessionStore instance;
  return instance;
}

std::atomic<std::uint64_t> next_scan_id{1};

CoreError failed(std::string_view text) { return make_core_error(CoreErrorCode::OperationFailed, std::string(text)); }

LargeFileScanResult* find_session(SessionStore& s, std::uint64_t scan_id) {
  const auto it = std::ranges::find(s.results, scan_id, &LargeFileScanResult::scan_id);
  return it == s.results.end() ? nullptr : &*it;
}

// The visible files by key and by display text, built once per request so a
// selection of thousands stays linear. Display texts of names that are not
// valid text can coincide; such a text alone names no single file, and the
// bytes of the one meant cannot be guessed, so only its key can name it.
class ListedLargeFiles {
 public:
  explicit ListedLargeFiles(const LargeFileScanResult& session) : session_(session) {
    for (std::size_t i = 0; i < session.entries.size(); ++i) {
      const auto& entry = session.entries[i];
      note(by_key_, shared::paths::encode_entry_key(analysis::native_path_of(entry)), i);
      note(by_display_, entry.path, i);
    }
  }

  [[nodiscard]] std::expected<std::size_t, CoreError> select(const shared::paths::EntrySelection& selection) const {
    const auto& index = selection.key ? by_key_ : by_display_;
    const auto it = index.find(selection.key ? *selection.key : selection.display_path);
    if (it == index.end()) return std::unexpected(failed("a selected file is not part of the current scan"));
    if (!it->second) return std::unexpected(failed(kLargeFileAmbiguousPathText));
    // A key sent with a text must be that file's key, not another's.
    if (selection.key && !selection.display_path.empty() &&
        session_.entries[*it->second].path != selection.display_path) {
      return std::unexpected(failed("a selected file is not part of the current scan"));
    }
    return *it->second;
  }

 private:
  using Index = std::unordered_map<std::string, std::optional<std::size_t>>;
  static void note(Index& index, std::string name, std::size_t position) {
    const auto [it, inserted] = index.emplace(std::move(name), position);
    if (!inserted) it->second.reset();
  }

  const LargeFileScanResult& session_;
  Index by_key_;
  Index by_display_;
};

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

LargeFileScanResult create_large_file_result_session(LargeFileScanResult result) {
  result.scan_id = next_scan_id.fetch_add(1);
  auto& s = store();
  const std::scoped_lock lock(s.mutex);
  s.results.push_front(result);
  while (s.results.size() > kLargeFileSessionLimit) s.results.pop_back();
  return result;
}

std::expected<LargeFileScanResult, CoreError> filter_large_file_results(std::uint64_t source_scan_id,
                                                                        std::uint64_t requested_minimum) {
  const auto started = std::chrono::steady_clock::now();
  LargeFileScanResult narrowed;
  {
    auto& s = store();
    const std::scoped_lock lock(s.mutex);
    const LargeFileScanResult* source = find_session(s, source_scan_id);
    if (source == nullptr) return std::unexpected(failed(kLargeFileSessionExpiredText));
    narrowed = build_large_file_result(source->roots, source->scanned_at_ms, source->scan_mode, requested_minimum,
                                       source->skipped_count, source->all_entries);
  }
  auto registered = create_large_file_result_session(std::move(narrowed));
  log::info(kServiceTarget, "large_file_filter_finished",
            {{"source_scan_id", source_scan_id},
             {"scan_id", registered.scan_id},
             {"mode", registered.scan_mode == LargeFileScanMode::quick ? "quick" : "complete"},
             {"minimum_bytes", registered.minimum_bytes},
             {"total_count", registered.total_count},
             {"returned_count", registered.returned_count},
             {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - started)
                                                           .count())}});
  return registered;
}

std::expected<LargeFileSelection, CoreError> validate_large_file_selection(
    std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections) {
  if (selections.empty()) return std::unexpected(failed("at least one large file must be selected"));
  // A key names one file; a text alone names whatever is shown with it.
  std::unordered_set<std::string_view> seen;
  for (const auto& selection : selections) {
    if (!seen.insert(selection.key ? std::string_view(*selection.key) : std::string_view(selection.display_path))
             .second) {
      return std::unexpected(failed("a large file was selected more than once"));
    }
  }
  auto& s = store();
  const std::scoped_lock lock(s.mutex);
  const LargeFileScanResult* session = find_session(s, scan_id);
  if (session == nullptr) return std::unexpected(failed(kLargeFileSessionExpiredText));
  const ListedLargeFiles listed(*session);
  LargeFileSelection selection;
  std::unordered_set<std::size_t> chosen;
  for (const auto& wanted : selections) {
    const auto index = listed.select(wanted);
    if (!index) return std::unexpected(index.error());
    // A key and a text can name the same file; it is deleted once or not at all.
    if (!chosen.insert(*index).second) return std::unexpected(failed("a large file was selected more than once"));
    const auto& entry = session->entries[*index];
    selection.candidates.push_back({analysis::native_path_of(entry), entry.logical_bytes,
                                    entry.modified_at_ms
                                        ? std::optional<std::int64_t>(static_cast<std::int64_t>(*entry.modified_at_ms))
                                        : std::nullopt});
    selection.selected_bytes = saturating_add(selection.selected_bytes, entry.bytes);
  }
  return selection;
}

std::expected<std::string, CoreError> resolve_open_large_file_entry(std::uint64_t scan_id,
                                                                    const shared::paths::EntrySelection& selection) {
  auto& s = store();
  const std::scoped_lock lock(s.mutex);
  const LargeFileScanResult* session = find_session(s, scan_id);
  if (session == nullptr) return std::unexpected(failed(kLargeFileSessionExpiredText));
  const auto index = ListedLargeFiles(*session).select(selection);
  if (!index) {
    if (index.error().diagnostic == kLargeFileAmbiguousPathText) return std::unexpected(index.error());
    return std::unexpected(failed("the selected file is not part of the current large-file scan"));
  }
  return analysis::native_path_of(session->entries[*index]);
}

std::expected<void, std::string> remove_deleted_files_from_large_file_session(
    std::uint64_t scan_id, const std::vector<std::string>& removed_paths) {
  const std::unordered_set<std::string_view> removed(removed_paths.begin(), removed_paths.end());
  auto& s = store();
  const std::scoped_lock lock(s.mutex);
  LargeFileScanResult* session = find_session(s, scan_id);
  if (session == nullptr) return std::unexpected(std::string(kLargeFileSessionExpiredText));
  std::uint64_t released = 0;
  for (const auto& entry : session->entries) {
    if (removed.contains(analysis::native_path_of(entry))) released = saturating_add(released, entry.bytes);
  }
  const auto is_removed = [&removed](const analysis::LargeFileEntry& e) {
    return removed.contains(analysis::native_path_of(e));
  };
  std::erase_if(session->entries, is_removed);
  std::erase_if(session->all_entries, is_removed);
  session->total_bytes = session->total_bytes > released ? session->total_bytes - released : 0;
  session->total_count = session->total_count > removed.size() ? session->total_count - removed.size() : 0;
  session->returned_count = session->entries.size();
  session->truncated = session->returned_count < session->total_count;
  return {};
}

std::expected<history::PermanentDeleteResult, CoreError> delete_large_files(
    std::uint64_t scan_id, const std::vector<shared::paths::EntrySelection>& selections,
    const filesystem::permanent_delete::SelectedFilesDeleteContext& context) {
  auto selection = validate_large_file_selection(scan_id, selections);
  if (!selection) return std::unexpected(std::move(selection.error()));
  filesystem::permanent_delete::SelectedFilesBatch batch;
  batch.scan_id = scan_id;
  batch.candidates = std::move(selection->candidates);
  batch.selected_allocated_bytes = selection->selected_bytes;
  batch.kind = history::FileCleanupKind::large_files;
  batch.update_session = [scan_id](const std::vector<std::string>& removed) {
    return remove_deleted_files_from_large_file_session(scan_id, removed);
  };
  return filesystem::permanent_delete::delete_selected_files(batch, context);
}

}  // namespace quillmere::core::storage::large_files
