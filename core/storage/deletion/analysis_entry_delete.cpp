#include "core/storage/deletion/analysis_entry_delete.h"

#include <chrono>

#include "core/operations/operation_runner.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
namespace ops = core::operations;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::paths::bounded_display_path;

constexpr std::string_view kCommandLogTarget = "quillmere_lib::commands::permanent_delete";

std::unexpected<AnalysisEntryDeleteError> failed(CoreError error, std::optional<DeleteRefusal> refusal = std::nullopt) {
  return std::unexpected(AnalysisEntryDeleteError{std::move(error), refusal});
}

}  // namespace

std::expected<AnalysisEntryDeleteResult, AnalysisEntryDeleteError> permanently_delete_analysis_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context,
    const ops::AreaServices& area) {
  if (context.sessions == nullptr || context.cache == nullptr) {
    return failed(make_core_error(CoreErrorCode::OperationFailed,
                                  "the analysis result sessions and their index cache were not given"));
  }
  auto& sessions = *context.sessions;
  auto& cache = *context.cache;

  auto item = sessions.resolve(scan_id, selection);
  if (!item) return failed(std::move(item.error()));

  using EntryOutcome = ops::OperationOutcome<AnalysisEntryDeletion>;
  ops::OperationSteps<AnalysisEntryDeleteRequest, AnalysisEntryDeletion> steps;
  steps.kind = shared::operations::OperationKind::permanent_delete;
  steps.log_target = kAnalysisServiceLogTarget;
  std::optional<PermanentDeleteError> failure;
  steps.apply = [&](const ops::ApplyCall<AnalysisEntryDeleteRequest>& call)
      -> std::expected<AnalysisEntryDeletion, ops::ItemFailure> {
    auto deleted = delete_analysis_directory_child(call.item(), area.deleter());
    if (!deleted) {
      failure = deleted.error();
      return std::unexpected(ops::ItemFailure{failure->message, failure->reason, failure->may_have_changed});
    }
    return std::move(*deleted);
  };
  steps.settle = [&](const ops::OperationFacts& facts, std::span<const AnalysisEntryDeleteRequest>,
                     const EntryOutcome& outcome) -> std::expected<void, CoreError> {
    const auto& done = *outcome.items.front();
    if (!done) {
      // What the cache holds of the folder can no longer be told apart from what is gone.
      if (done.error().may_have_changed) {
        if (auto cleared = cache.clear(); !cleared) {
          log::error(kAnalysisServiceLogTarget, "analysis_partial_delete_cache_clear_failed",
                     {{"operation_id", facts.operation_id},
                      {"scan_id", scan_id},
                      {"error", log::bounded_error_text(cleared.error().diagnostic)}});
        }
      }
      return {};
    }
    cache.remove_deleted_paths(done->canonical_path.native(), done->logical_bytes, done->allocated_bytes,
                               done->file_count, item->is_directory);
    if (auto removed = sessions.remove_item(scan_id, done->canonical_path.native(), done->allocated_bytes); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return {};
  };
  steps.batch_line = [&](const ops::OperationFacts& facts, std::span<const AnalysisEntryDeleteRequest>,
                         const EntryOutcome& outcome) -> std::optional<ops::BatchLine> {
    const auto& done = *outcome.items.front();
    if (!done) {
      return ops::BatchLine{log::Level::Warn,
                            "analysis_permanent_delete_failed",
                            {{"operation_id", facts.operation_id},
                             {"scan_id", scan_id},
                             {"partial", failure->may_have_changed},
                             {"released_logical_bytes", failure->removed_bytes},
                             {"error", log::bounded_error_text(failure->message)}}};
    }
    return ops::BatchLine{log::Level::Info,
                          "analysis_permanent_delete_finished",
                          {{"operation_id", facts.operation_id},
                           {"scan_id", scan_id},
                           {"path", bounded_display_path(done->canonical_path)},
                           {"entry_kind", item->is_directory ? "directory" : "file"},
                           {"removed_logical_bytes", done->logical_bytes},
                           {"released_allocated_bytes", done->allocated_bytes},
                           {"file_count", done->file_count},
                           {"elapsed_ms", facts.elapsed_ms}}};
  };
  // One entry: its failure is the operation's.
  steps.verdict = [&](const EntryOutcome& outcome) -> std::optional<CoreError> {
    const auto& done = *outcome.items.front();
    if (done) return std::nullopt;
    CoreError core = make_core_error(CoreErrorCode::OperationFailed, done.error().text);
    core.reason = done.error().reason;
    return core;
  };

  auto outcome = ops::run_operation(steps, std::span<const AnalysisEntryDeleteRequest>(&*item, 1), area);
  if (!outcome) return failed(std::move(outcome.error()), failure ? failure->refusal : std::nullopt);
  const auto& done = **outcome->items.front();
  return AnalysisEntryDeleteResult{item->display_path, done.allocated_bytes, done.file_count};
}

std::expected<AnalysisEntryDeleteResult, AnalysisEntryDeleteError> delete_analysis_entry_permanently(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context,
    const ops::AreaServices& area) {
  auto result = permanently_delete_analysis_entry(scan_id, selection, context, area);
  if (!result) {
    log::warn(kCommandLogTarget, "analysis_permanent_delete_failed",
              {{"path", bounded_display_path(std::filesystem::path(selection.display_path))},
               {"error", log::bounded_error_text(result.error().diagnostic)}});
  }
  return result;
}

}  // namespace quillmere::core::filesystem::permanent_delete
