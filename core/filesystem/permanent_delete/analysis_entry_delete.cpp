#include "core/filesystem/permanent_delete/analysis_entry_delete.h"

#include <chrono>

#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::paths::bounded_display_path;

constexpr std::string_view kCommandLogTarget = "quillmere_lib::commands::permanent_delete";

}  // namespace

std::expected<AnalysisEntryDeleteResult, CoreError> permanently_delete_analysis_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context) {
  if (context.sessions == nullptr || context.cache == nullptr) {
    return std::unexpected(make_core_error(CoreErrorCode::OperationFailed,
                                           "the analysis result sessions and their index cache were not given"));
  }
  auto& sessions = *context.sessions;
  auto& cache = *context.cache;
  auto& coordinator =
      context.coordinator != nullptr ? *context.coordinator : shared::operations::process_operation_coordinator();

  auto item = sessions.resolve(scan_id, selection);
  if (!item) return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(item.error())));

  auto guard = coordinator.begin_operation(shared::operations::OperationKind::permanent_delete);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::uint64_t operation_id = guard->operation_id();
  const auto started = std::chrono::steady_clock::now();

  const AnalysisEntryDeleteRequest& request = *item;
  auto deleted = delete_analysis_directory_child(request, context.safety);
  if (!deleted) {
    const PermanentDeleteError& error = deleted.error();
    if (error.may_have_changed) {
      if (auto cleared = cache.clear(); !cleared) {
        log::error(kAnalysisServiceLogTarget, "analysis_partial_delete_cache_clear_failed",
                   {{"operation_id", operation_id},
                    {"scan_id", scan_id},
                    {"error", log::bounded_error_text(cleared.error())}});
      }
    }
    log::warn(kAnalysisServiceLogTarget, "analysis_permanent_delete_failed",
              {{"operation_id", operation_id},
               {"scan_id", scan_id},
               {"partial", error.may_have_changed},
               {"released_logical_bytes", error.removed_bytes},
               {"error", log::bounded_error_text(error.message)}});
    CoreError core = make_core_error(CoreErrorCode::OperationFailed, error.message);
    core.reason = error.reason;
    return std::unexpected(std::move(core));
  }

  cache.remove_deleted_paths(deleted->canonical_path.native(), deleted->logical_bytes, deleted->allocated_bytes,
                             deleted->file_count, item->is_directory);
  if (auto removed = sessions.remove_item(scan_id, deleted->canonical_path.native(), deleted->allocated_bytes);
      !removed) {
    return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(removed.error())));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kAnalysisServiceLogTarget, "analysis_permanent_delete_finished",
            {{"operation_id", operation_id},
             {"scan_id", scan_id},
             {"path", bounded_display_path(deleted->canonical_path)},
             {"entry_kind", item->is_directory ? "directory" : "file"},
             {"removed_logical_bytes", deleted->logical_bytes},
             {"released_allocated_bytes", deleted->allocated_bytes},
             {"file_count", deleted->file_count},
             {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  guard->mark_completed();
  return AnalysisEntryDeleteResult{item->display_path, deleted->allocated_bytes, deleted->file_count};
}

std::expected<AnalysisEntryDeleteResult, CoreError> delete_analysis_entry_permanently(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context) {
  auto result = permanently_delete_analysis_entry(scan_id, selection, context);
  if (!result) {
    log::warn(kCommandLogTarget, "analysis_permanent_delete_failed",
              {{"path", bounded_display_path(std::filesystem::path(selection.display_path))},
               {"error", log::bounded_error_text(result.error().diagnostic)}});
  }
  return result;
}

}  // namespace quillmere::core::filesystem::permanent_delete
