#include "core/filesystem/permanent_delete/selected_files_delete.h"

#include <chrono>

#include <fmt/format.h>

#include "core/history/history_store.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"
#include "core/storage/index/analysis_cache.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
using shared::error::CoreError;

struct KindTexts {
  std::string_view log_target;
  std::string_view operation_prefix;
  std::string_view history_failed_event;
};

KindTexts texts_of(history::FileCleanupKind kind) {
  if (kind == history::FileCleanupKind::duplicate_files) {
    return {"quillmere_core::storage::duplicates::service", "duplicate-file-cleanup-",
            "duplicate_file_history_save_failed"};
  }
  return {"quillmere_core::storage::large_files::service", "large-file-cleanup-", "large_file_history_save_failed"};
}

constexpr std::size_t kPathSampleSize = 3;

std::uint64_t system_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::expected<history::PermanentDeleteResult, CoreError> delete_selected_files(
    const SelectedFilesBatch& batch, const SelectedFilesDeleteContext& context) {
  auto& coordinator =
      context.coordinator != nullptr ? *context.coordinator : shared::operations::process_operation_coordinator();
  auto& cache = context.cache != nullptr ? *context.cache : storage::index::analysis_index_cache();
  const auto now_ms = context.now_ms ? context.now_ms : std::function<std::uint64_t()>(system_now_ms);
  const KindTexts texts = texts_of(batch.kind);

  auto guard = coordinator.begin_operation(shared::operations::OperationKind::permanent_delete);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t started_at_ms = now_ms();

  history::PermanentDeleteResult result;
  std::vector<std::string> selected_paths;
  for (const PermanentDeleteCandidate& candidate : batch.candidates) {
    selected_paths.push_back(candidate.path);
    auto deleted = validate_file_for_permanent_delete(candidate, context.safety);
    if (!deleted) {
      result.failed.push_back({candidate.path, deleted.error().message});
      continue;
    }
    result.removed_paths.push_back(candidate.path);
    result.released_bytes = saturating_add(result.released_bytes, deleted->allocated_bytes);
    cache.remove_deleted_paths(deleted->canonical_path.native(), deleted->logical_bytes, deleted->allocated_bytes, 1,
                               false);
  }

  // The files are gone whatever happens to the session: the history and the
  // batch line are written before a session failure is reported.
  std::expected<void, std::string> session_updated;
  if (batch.update_session) session_updated = batch.update_session(result.removed_paths);

  const std::string operation_id = fmt::format("{}{}-{}", texts.operation_prefix, guard->operation_id(), now_ms());
  history::OperationRecord record = history::build_file_cleanup_operation_record(
      operation_id, batch.kind, started_at_ms, now_ms(), selected_paths, batch.selected_allocated_bytes, result);
  auto saved = context.save_history ? context.save_history(std::move(record))
                                    : history::append_history_record(std::move(record));
  if (!saved) {
    log::warn(texts.log_target, texts.history_failed_event,
              {{"operation_id", operation_id}, {"error", log::bounded_error_text(saved.error().diagnostic)}});
  }

  std::vector<std::string> sample;
  for (std::size_t i = 0; i < std::min(kPathSampleSize, selected_paths.size()); ++i) {
    sample.push_back(shared::paths::bounded_display_path(selected_paths[i]));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(texts.log_target, "permanent_delete_batch_finished",
            {{"operation_id", guard->operation_id()},
             {"scan_id", batch.scan_id},
             {"requested_count", batch.candidates.size()},
             {"path_sample", log::bounded_error_text(log::debug_quoted_list(sample))},
             {"selected_allocated_bytes", batch.selected_allocated_bytes},
             {"removed_count", result.removed_paths.size()},
             {"failed_count", result.failed.size()},
             {"released_allocated_bytes", result.released_bytes},
             {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});

  if (!session_updated) {
    auto error = shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, session_updated.error());
    // Files are gone: the page must not be told that nothing changed.
    if (!result.removed_paths.empty()) error.mutation_state = shared::error::MutationState::MayHaveChanged;
    return std::unexpected(std::move(error));
  }
  guard->mark_completed();
  return result;
}

}  // namespace quillmere::core::filesystem::permanent_delete
