#include "core/cleanup/cleanup_execution.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/rule_execution.h"
#include "core/cleanup/rules/rule_set.h"
#include "core/filesystem/unicode_trim.h"
#include "core/history/history_store.h"
#include "core/history/record_builders.h"
#include "core/shared/progress/unix_time.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

namespace {

std::unexpected<CoreError> invalid(std::string text) {
  return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, std::move(text)));
}
std::unexpected<CoreError> failed(std::string text) {
  return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(text)));
}

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + ids[i] + "\"";
  }
  return text + "]";
}

CleanupActionResult cleaner_failed(std::string id, CleanupActionKind kind, CleanupReasonCode reason) {
  return {std::move(id), kind, CleanupActionStatus::failed, reason, 0, 0, 0, 1, {}};
}

// Runs the requested special cleaners one after another; every id yields one result.
std::vector<CleanupActionResult> execute_special_cleaners(const std::vector<std::string>& ids,
                                                          const SpecialCleanerRegistry& registry,
                                                          const CleanerExecutionContext& base_context,
                                                          const ValidatedSourceSelections& selections,
                                                          std::stop_token cancellation,
                                                          CleanupExecutionProgress& progress) {
  std::vector<CleanupActionResult> results;
  for (const auto& id : partition_special_cleaner_ids(ids)) {
    progress.start_rule();
    progress.emit(CleanupExecutionStage::cleaning, id);
    auto cleaner = registry.find(id);
    const auto* selection = cleanup_source_selection_for_rule(selections, id);
    CleanupActionResult result;
    if (cleaner == nullptr) {
      log::error(kCleanersLogTarget, "cleanup_cleaner_execute_failed",
                 {{"reason", "registryInvariant"}, {"rule_id", id}});
      result = cleaner_failed(id, CleanupActionKind::command, CleanupReasonCode::cleanerUnavailable);
    } else if (cancellation.stop_requested()) {
      result = cancelled_cleanup_action_result(id, cleaner->action_kind(), 0);
    } else if (selection != nullptr && !cleaner->accepts_source_selection()) {
      result = cleaner_failed(id, cleaner->action_kind(), CleanupReasonCode::preflightFailed);
    } else {
      auto context = base_context;
      context.selection = selection;
      context.report_item = [&progress, id](std::string_view path, std::uint64_t affected, std::uint64_t released) {
        progress.report_item(id, path, released, affected);
      };
      try {
        result = cleaner->execute(context);
        result.rule_id = id;
      } catch (...) {
        result = cleaner_failed(id, cleaner->action_kind(), CleanupReasonCode::executionFailed);
      }
    }
    progress.finish_rule(result);
    progress.emit(CleanupExecutionStage::cleaning, id);
    results.push_back(std::move(result));
  }
  restore_special_cleaner_result_order(results, ids);
  return results;
}

}  // namespace

std::expected<CleanupExecutionResult, CoreError> run_cleanup_execution(
    CleanupRequest request, std::string deep_cleanup_operation_id, bool volume_scoped,
    std::vector<rules::CustomCleanupRule> custom_rules, bool include_standard_rules,
    CleanupExclusionInputs exclusion_inputs, const CleanupProgressSink& sink, const CleanupExecutionServices& given) {
  const auto services = complete_cleanup_services(given.cleanup);
  auto guard = services.coordinator->begin_operation(shared::operations::OperationKind::cleanup);
  if (!guard) return std::unexpected(guard.error());
  const auto operation_id = guard->operation_id();
  const auto cancellation = guard->cancellation_token();

  // The user's exclusions protect every rule, catalog and custom alike.
  auto exclusions = resolve_cleanup_exclusions(exclusion_inputs.excluded_paths);
  if (!exclusions) return std::unexpected(exclusions.error());
  if (!exclusion_inputs.excluded_paths.empty()) {
    log::info(kServiceLogTarget, "cleanup_execution_exclusion_policy",
              {{"operation_id", operation_id},
               {"scope", "allRules"},
               {"excluded_path_count", static_cast<std::uint64_t>(exclusion_inputs.excluded_paths.size())}});
  }
  if (request.rule_ids.empty()) return invalid("at least one cleanup rule must be selected");
  if (filesystem::trim_unicode_whitespace(deep_cleanup_operation_id).empty()) {
    return invalid("deep cleanup operation id must not be empty");
  }
  const auto started_at_ms = shared::progress::current_unix_time_millis();
  const auto started = std::chrono::steady_clock::now();
  const std::set<std::string> requested(request.rule_ids.begin(), request.rule_ids.end());
  if (requested.size() != request.rule_ids.size()) return invalid("the cleanup plan contains duplicate rules");
  auto selections = validate_cleanup_source_selections(request.rule_ids, request.source_selections);
  if (!selections) return failed(selections.error());

  auto loaded = rules::load_cleanup_rules(custom_rules, include_standard_rules, services.platform,
                                          *services.environment, *services.root_checker);
  if (!loaded) return failed(loaded.error());
  resolve_linked_cleanup_rule_roots(*loaded);
  std::set<std::string> loaded_ids;
  for (const auto& rule : *loaded) loaded_ids.insert(rule.id);
  std::vector<std::string> special_ids;
  for (const auto& id : request.rule_ids) {
    if (loaded_ids.contains(id)) continue;
    if (include_standard_rules && services.cleaners != nullptr && services.cleaners->contains(id)) {
      special_ids.push_back(id);
      continue;
    }
    return invalid("the cleanup plan contains an unknown rule");
  }
  std::vector<std::string> planned;
  for (const auto& rule : *loaded) {
    if (requested.contains(rule.id)) planned.push_back(rule.id);
  }
  planned.insert(planned.end(), special_ids.begin(), special_ids.end());
  if (planned.size() != request.rule_ids.size()) {
    return failed("cleanup execution planning did not preserve every selected rule");
  }
  CleanupExecutionProgress progress(planned, sink, given.clock);
  const auto validation_started = std::chrono::steady_clock::now();

  std::unique_ptr<rules::ApplicationInventory> inventory =
      include_standard_rules ? services.inventory() : std::make_unique<rules::InventoryFacts>();
  std::optional<shared::processes::RunningProcessIndex> applicability_snapshot;
  if (std::ranges::any_of(*loaded, rules::applicability_requires_process_snapshot)) {
    if (auto captured = services.capture_processes()) {
      applicability_snapshot = std::move(*captured);
    } else {
      log::warn(kServiceLogTarget, "cleanup_applicability_process_snapshot_failed", {{"error", captured.error()}});
    }
  }
  std::optional<RunningProcessSnapshot> snapshot_view;
  if (applicability_snapshot) snapshot_view.emplace(*applicability_snapshot);
  std::vector<char> applicable;
  for (const auto& rule : *loaded) {
    applicable.push_back(rules::evaluate_rule_applicability(*inventory, rule, snapshot_view ? &*snapshot_view : nullptr,
                                                            *services.environment) !=
                         rules::RuleApplicability::not_applicable);
  }
  std::unique_ptr<bool[]> flags(new bool[applicable.size() + 1]);
  for (std::size_t i = 0; i < applicable.size(); ++i) flags[i] = applicable[i] != 0;
  auto plan = rules::build_cleanup_scan_plan(std::move(*loaded), std::span<const bool>(flags.get(), applicable.size()),
                                             {}, services.platform);
  if (!plan) return failed(plan.error());

  std::vector<std::uint64_t> selected;
  for (std::uint64_t i = 0; i < plan->rules.size(); ++i) {
    if (requested.contains(plan->rules[i].id)) selected.push_back(i);
  }
  std::uint64_t measured_count = 0;
  for (auto index : selected) {
    if (request.dry_run || cleanup_source_selection_for_rule(*selections, plan->rules[index].id) != nullptr) {
      ++measured_count;
    }
  }
  progress.emit(measured_count > 0 ? CleanupExecutionStage::validating : CleanupExecutionStage::cleaning, std::nullopt);
  std::map<std::uint64_t, CleanupMeasurement> measurements;
  for (auto index : selected) {
    if (cancellation.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
    const auto& id = plan->rules[index].id;
    const auto* selection = cleanup_source_selection_for_rule(*selections, id);
    if (!request.dry_run && selection == nullptr) continue;
    progress.emit(CleanupExecutionStage::validating, id);
    auto measured = measure_cleanup_rule_for_execution(*plan, index, selection, *exclusions);
    if (!measured) return failed(measured.error());
    progress.count_validated(measured->file_count, measured->bytes);
    progress.emit(CleanupExecutionStage::validating, id);
    measurements[index] = *measured;
  }
  if (cancellation.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
  log::info(kServiceLogTarget, "cleanup_started",
            {{"operation_id", operation_id},
             {"ownership_plan_id", plan->digest},
             {"rule_count", static_cast<std::uint64_t>(request.rule_ids.size())},
             {"custom_rule_count", static_cast<std::uint64_t>(custom_rules.size())},
             {"include_standard_rules", include_standard_rules},
             {"filesystem_rule_count", static_cast<std::uint64_t>(selected.size())},
             {"cleaner_rule_count", static_cast<std::uint64_t>(special_ids.size())},
             {"exclusion_count", static_cast<std::uint64_t>(exclusions->protected_roots.size())},
             {"measured_rule_count", measured_count},
             {"validation_elapsed_ms", elapsed_since(validation_started)},
             {"rule_ids", quoted_id_list(request.rule_ids)},
             {"dry_run", request.dry_run}});
  CleanupExecutionResult result;
  result.plan_id = "plan-" + std::to_string(started_at_ms);
  result.plan_hash = compute_cleanup_plan_hash(result.plan_id, request.rule_ids, request.project_roots,
                                               request.source_selections, request.dry_run);
  result.dry_run = request.dry_run;
  progress.finish_validation(measured_count > 0);
  // The deletion walks hold a descriptor per level of a deep tree.
  platform::host::raise_open_file_limit_once();
  // Without the scan's start, at least nothing that appears while the rules run is taken.
  const auto reviewed_at_ms = request.scan_started_at_ms.value_or(started_at_ms);
  const auto reviewed_at_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  reviewed_at_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000)) *
                              1'000'000;

  for (auto index : selected) {
    const auto& rule = plan->rules[index];
    progress.start_rule();
    progress.emit(CleanupExecutionStage::cleaning, rule.id);
    std::optional<std::uint64_t> expected;
    if (auto it = measurements.find(index); it != measurements.end()) expected = it->second.bytes;
    CleanupActionResult action;
    if (cancellation.stop_requested()) {
      action = cancelled_cleanup_action_result(rule.id, CleanupActionKind::delete_, expected.value_or(0));
    } else {
      std::optional<shared::processes::RunningProcessIndex> rule_snapshot;
      bool snapshot_failed = false;
      if (rule.requires_app_close) {
        if (auto captured = services.capture_processes()) {
          rule_snapshot = std::move(*captured);
        } else {
          log::warn(kServiceLogTarget, "cleanup_rule_process_snapshot_failed",
                    {{"rule_id", rule.id}, {"error", captured.error()}});
          snapshot_failed = true;
        }
      }
      if (snapshot_failed) {
        action = process_snapshot_failed_cleanup_action_result(rule.id, expected.value_or(0));
      } else {
        const EmptyDirectoryMap* recorded = nullptr;
        if (exclusion_inputs.empty_directories) {
          if (auto it = exclusion_inputs.empty_directories->find(rule.id);
              it != exclusion_inputs.empty_directories->end()) {
            recorded = &it->second;
          }
        }
        RuleExecutionContext context{
            *plan,
            rule_snapshot ? &*rule_snapshot : nullptr,
            cancellation,
            cleanup_source_selection_for_rule(*selections, rule.id),
            recorded,
            request.dry_run,
            *exclusions,
            services.capture_processes,
            services.root_checker.get(),
            [&progress, id = rule.id](std::string_view path, std::uint64_t released, std::uint64_t affected) {
              progress.report_item(id, path, released, affected);
            },
            given.clock,
            given.before_entry_delete,
            reviewed_at_ns};
        action = execute_cleanup_rule(rule, index, expected, context);
      }
    }
    progress.finish_rule(action);
    progress.emit(CleanupExecutionStage::cleaning, rule.id);
    result.actions.push_back(std::move(action));
  }

  CleanerExecutionContext cleaner_context;
  cleaner_context.inventory = inventory.get();
  cleaner_context.run_id = next_special_cleaner_run_id();
  cleaner_context.project_roots = request.project_roots;
  cleaner_context.volume_scoped = volume_scoped;
  cleaner_context.dry_run = request.dry_run;
  cleaner_context.exclusions = *exclusions;
  cleaner_context.cancelled = [cancellation] { return cancellation.stop_requested(); };
  auto cleaner_results =
      execute_special_cleaners(special_ids, *services.cleaners, cleaner_context, *selections, cancellation, progress);
  for (auto& r : cleaner_results) result.actions.push_back(std::move(r));

  bool cancelled = false;
  for (const auto& action : result.actions) {
    result.expected_bytes = saturating_add(result.expected_bytes, action.bytes_expected);
    result.released_bytes = saturating_add(result.released_bytes, action.released_bytes);
    result.affected_item_count = saturating_add(result.affected_item_count, action.affected_item_count);
    result.failed_item_count = saturating_add(result.failed_item_count, action.failed_item_count);
    if (action.reason_code == CleanupReasonCode::cancelled) cancelled = true;
  }
  progress.emit(CleanupExecutionStage::finalizing, std::nullopt);

  history::DeepCleanupOperationDetails details;
  details.cleanup = history::CleanupOperationDetails{request.rule_ids, result.expected_bytes, result.actions};
  result.record = history::build_deep_cleanup_operation_record(deep_cleanup_operation_id, started_at_ms,
                                                               shared::progress::current_unix_time_millis(),
                                                               request.dry_run, std::move(details));
  auto merged = given.merge_history ? given.merge_history(result.record)
                                    : history::merge_deep_cleanup_history_record(result.record);
  result.history_saved = merged.has_value();
  if (!merged) {
    log::warn(
        kServiceLogTarget, "cleanup_history_save_failed",
        {{"operation_id", operation_id}, {"run_id", result.record.operation_id}, {"error", merged.error().diagnostic}});
  }
  const char* status_word = cancelled                      ? "cancelled"
                            : result.failed_item_count > 0 ? "completed_with_warnings"
                                                           : "completed";
  log::info(kServiceLogTarget, "cleanup_finished",
            {{"operation_id", operation_id},
             {"status", status_word},
             {"expected_bytes", result.expected_bytes},
             {"released_bytes", result.released_bytes},
             {"affected_item_count", result.affected_item_count},
             {"failed_item_count", result.failed_item_count},
             {"history_saved", result.history_saved},
             {"elapsed_ms", elapsed_since(started)}});
  guard->mark_completed();
  return result;
}

std::expected<CleanupExecutionResult, CoreError> execute_cleanup(CleanupRequest request,
                                                                 const std::optional<CleanupScanScope>& scope,
                                                                 std::vector<std::string> excluded_paths,
                                                                 std::string deep_cleanup_operation_id,
                                                                 const CleanupProgressSink& progress,
                                                                 const CleanupExecutionServices& services) {
  if (scope) {
    if (const auto* volumes = std::get_if<SelectedVolumesScanScope>(&*scope)) {
      auto resolved =
          resolve_selected_volume_scope(volumes->volume_mount_points, "cleanup", services.cleanup.list_volumes);
      if (!resolved) return std::unexpected(resolved.error());
      request.project_roots = std::move(*resolved);
      return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), true, {}, true,
                                   {std::move(excluded_paths), nullptr}, progress, services);
    }
    if (const auto* custom = std::get_if<CustomScanScope>(&*scope)) {
      if (!custom->scan_id) return failed("the custom cleanup result expired; scan again");
      auto session = resolve_custom_cleanup_session(*custom->scan_id, custom->rules, custom->include_standard_rules,
                                                    excluded_paths, true);
      if (!session) return failed(session.error());
      return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), false,
                                   std::move(session->resolved_rules), custom->include_standard_rules,
                                   {std::move(excluded_paths), session->empty_directories}, progress, services);
    }
  }
  return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), false, {}, true,
                               {std::move(excluded_paths), nullptr}, progress, services);
}

}  // namespace quillmere::core::cleanup
