#include "core/storage/deletion/selected_files_delete.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/operations/operation_runner.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
namespace ops = core::operations;
using shared::error::CoreError;

constexpr std::string_view kSelectedFilesLogTarget = "quillmere_core::storage::large_files::service";
constexpr std::size_t kPathSampleSize = 3;

using FileOutcome = ops::OperationOutcome<SelectedFileDeletion>;

std::string_view refusal_text(platform::host::RemovalRefusal refusal) {
  switch (refusal) {
    case platform::host::RemovalRefusal::other_users_entry:
      return "the file belongs to another user, and its folder does not let this user remove it";
    case platform::host::RemovalRefusal::no_permission:
      break;
  }
  return "this user may not change the folder the file is in";
}

history::PermanentDeleteResult result_of(std::span<const PermanentDeleteCandidate> candidates,
                                         const FileOutcome& outcome) {
  history::PermanentDeleteResult result;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& item = outcome.items[i];
    if (!item) continue;
    if (!item->has_value()) {
      result.failed.push_back(
          {candidates[i].path, item->error().text, item->error().area_reason<platform::host::RemovalRefusal>()});
      continue;
    }
    result.removed_paths.push_back(candidates[i].path);
    result.released_bytes = saturating_add(result.released_bytes, (*item)->allocated_bytes);
  }
  return result;
}

}  // namespace

std::expected<history::PermanentDeleteResult, CoreError> delete_selected_files(
    const SelectedFilesBatch& batch, const SelectedFilesDeleteContext& context, const ops::AreaServices& area) {
  ops::OperationSteps<PermanentDeleteCandidate, SelectedFileDeletion> steps;
  steps.kind = shared::operations::OperationKind::permanent_delete;
  steps.log_target = kSelectedFilesLogTarget;
  const auto user = context.user ? *context.user : platform::host::current_acting_user();
  steps.apply = [&](const ops::ApplyCall<PermanentDeleteCandidate>& call)
      -> std::expected<SelectedFileDeletion, ops::ItemFailure> {
    const auto& candidate = call.item();
    if (auto refusal = platform::host::entry_removal_refusal(std::filesystem::path(candidate.path), user);
        refusal && *refusal) {
      return std::unexpected(ops::ItemFailure::because(**refusal, std::string(refusal_text(**refusal))));
    }
    auto deleted = delete_selected_file_permanently(candidate, area.deleter());
    if (!deleted) {
      auto failure = ops::ItemFailure{deleted.error().message, deleted.error().reason, false};
      // The system refused what the folder's bits seemed to allow (an access list, a protected file).
      if (deleted.error().reason == shared::error::CoreErrorReason::AccessDeniedOrBusy) {
        failure = ops::ItemFailure::because(platform::host::RemovalRefusal::no_permission, deleted.error().message);
        failure.reason = deleted.error().reason;
      }
      return std::unexpected(std::move(failure));
    }
    if (context.cache != nullptr)
      context.cache->remove_deleted_paths(deleted->canonical_path.native(), deleted->logical_bytes,
                                          deleted->allocated_bytes, 1, false);
    return std::move(*deleted);
  };
  // The files are gone whatever happens to the session.
  steps.settle = [&](const ops::OperationFacts&, std::span<const PermanentDeleteCandidate> candidates,
                     const FileOutcome& outcome) -> std::expected<void, CoreError> {
    if (!batch.update_session) return {};
    auto updated = batch.update_session(result_of(candidates, outcome).removed_paths);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  };
  steps.history = [&](const ops::OperationFacts& facts, std::span<const PermanentDeleteCandidate> candidates,
                      const FileOutcome& outcome) {
    std::vector<std::string> selected_paths;
    for (const auto& candidate : candidates) {
      selected_paths.push_back(candidate.path);
    }
    return history::build_file_cleanup_operation_record(
        fmt::format("large-file-cleanup-{}-{}", facts.operation_id, facts.finished_at_ms), batch.kind,
        facts.started_at_ms, facts.finished_at_ms, selected_paths, batch.selected_allocated_bytes,
        result_of(candidates, outcome));
  };
  steps.history_failed_event = "large_file_history_save_failed";
  // A crash mid-batch still leaves the record of the files gone by then.
  steps.noted_files = [&](const ops::OperationFacts& facts, std::span<const PermanentDeleteCandidate> candidates) {
    ops::NotedFiles noted{fmt::format("large-file-cleanup-{}-{}", facts.operation_id, facts.started_at_ms),
                          batch.kind,
                          batch.selected_allocated_bytes,
                          {}};
    for (const auto& candidate : candidates) noted.requested.push_back(candidate.path);
    return noted;
  };
  steps.removed_file = [](const PermanentDeleteCandidate& candidate,
                          const SelectedFileDeletion& deleted) -> std::optional<ops::RemovedFile> {
    return ops::RemovedFile{candidate.path, deleted.allocated_bytes};
  };
  steps.batch_line = [&](const ops::OperationFacts& facts, std::span<const PermanentDeleteCandidate> candidates,
                         const FileOutcome& outcome) -> std::optional<ops::BatchLine> {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < std::min(kPathSampleSize, candidates.size()); ++i)
      sample.push_back(shared::paths::bounded_display_path(candidates[i].path));
    const auto result = result_of(candidates, outcome);
    return ops::BatchLine{base::log::Level::Info,
                          "permanent_delete_batch_finished",
                          {{"operation_id", facts.operation_id},
                           {"scan_id", batch.scan_id},
                           {"requested_count", candidates.size()},
                           {"path_sample", log::bounded_error_text(log::debug_quoted_list(sample))},
                           {"selected_allocated_bytes", batch.selected_allocated_bytes},
                           {"removed_count", result.removed_paths.size()},
                           {"failed_count", result.failed.size()},
                           {"released_allocated_bytes", result.released_bytes},
                           {"elapsed_ms", facts.elapsed_ms}}};
  };

  auto outcome = ops::run_operation(steps, std::span<const PermanentDeleteCandidate>(batch.candidates), area);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto result = result_of(batch.candidates, *outcome);
  result.history_saved = !outcome->record || outcome->history_saved;
  return result;
}

}  // namespace quillmere::core::filesystem::permanent_delete
