#pragma once

// Carrying out a cleanup the user reviewed: the request is validated again,
// the rules are loaded and planned afresh, narrowed rules are measured again,
// then every selected rule and special cleaner runs in a fixed order and the
// outcome is merged into the history under the deep cleanup's id.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/cleanup_scan.h"
#include "core/cleanup/custom_sessions.h"
#include "core/cleanup/execution_progress.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/operation_record.h"
#include "core/operations/area_services.h"
#include "core/operations/operation_notes.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::cleanup {

// What the execution works with beyond the program's services (the operation, the history its
// record is merged into and the clock come from `AreaServices`: its progress throttle and the
// rules' look at what runs take the program's steady clock, never the machine's).
struct CleanupExecutionServices {
  CleanupServices cleanup;
  // Test seam handed to every rule's walk.
  std::function<void(const std::filesystem::path&)> before_entry_delete{};
};

struct CleanupExclusionInputs {
  std::vector<std::string> excluded_paths;
  std::shared_ptr<const CustomEmptyDirectories> empty_directories;
};

[[nodiscard]] std::expected<CleanupExecutionResult, shared::error::CoreError> run_cleanup_execution(
    CleanupRequest request, std::string deep_cleanup_operation_id, bool volume_scoped,
    std::vector<rules::CustomCleanupRule> custom_rules, bool include_standard_rules, CleanupExclusionInputs exclusions,
    const CleanupProgressSink& progress, const CleanupExecutionServices& services,
    const operations::AreaServices& area);

// Settles, at the next start, the rule a cleanup the program was stopped in was running (the
// checks its note kept name it): not reached when it had noted nothing removed, else cut short
// with what it noted; the record's figures follow.
[[nodiscard]] history::OperationRecord judge_stopped_cleanup(history::OperationRecord record,
                                                             const operations::StoppedItems& stopped);

// The command's entry: the scope decides how the execution runs.
[[nodiscard]] std::expected<CleanupExecutionResult, shared::error::CoreError> execute_cleanup(
    CleanupRequest request, const std::optional<CleanupScanScope>& scope, std::vector<std::string> excluded_paths,
    std::string deep_cleanup_operation_id, const CleanupProgressSink& progress,
    const CleanupExecutionServices& services, const operations::AreaServices& area);

}  // namespace quillmere::core::cleanup
