#include "core/cleanup/cleanup_execution.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/rule_execution.h"
#include "core/cleanup/rules/rule_set.h"
#include "core/history/history_store.h"
#include "core/history/record_builders.h"
#include "core/operations/operation_runner.h"
#include "platform/host/file_system.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;
namespace ops = core::operations;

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

// One target of a run: a filesystem rule of the plan or a special cleaner.
struct CleanupTarget {
  std::string id;
  // Empty for a special cleaner.
  std::optional<std::uint64_t> plan_index;
};

using CleanupOutcome = ops::OperationOutcome<CleanupActionResult>;

// The request checked, the rules loaded and planned, the targets in the order
// they run (filesystem rules in plan order, then the special cleaners in
// theirs). Nothing here changes anything, so it is decided before the
// operation is taken.
struct PreparedCleanup {
  CleanupExclusionPolicy exclusions;
  ValidatedSourceSelections selections;
  rules::CleanupScanPlan plan;
  std::vector<std::string> planned;
  std::vector<std::string> special_ids;
  std::vector<CleanupTarget> targets;
  std::unique_ptr<rules::ApplicationInventory> inventory;
};

// What the request names, checked on its own: the exclusions, the rules (some, none twice) and
// their sources, and the deep cleanup the run belongs to.
struct CheckedRequest {
  CleanupExclusionPolicy exclusions;
  std::set<std::string> requested;
  ValidatedSourceSelections selections;
};

std::expected<CheckedRequest, CoreError> check_cleanup_request(const CleanupRequest& request,
                                                               std::string_view deep_cleanup_operation_id,
                                                               const CleanupExclusionInputs& exclusion_inputs) {
  // The user's exclusions protect every rule, catalog and custom alike.
  auto exclusions = resolve_cleanup_exclusions(exclusion_inputs.excluded_paths);
  if (!exclusions) return std::unexpected(exclusions.error());
  if (request.rule_ids.empty()) return invalid("at least one cleanup rule must be selected");
  if (base::text::trim_unicode_white_space(deep_cleanup_operation_id).empty()) {
    return invalid("deep cleanup operation id must not be empty");
  }
  std::set<std::string> requested(request.rule_ids.begin(), request.rule_ids.end());
  if (requested.size() != request.rule_ids.size()) return invalid("the cleanup plan contains duplicate rules");
  auto selections = validate_cleanup_source_selections(request.rule_ids, request.source_selections);
  if (!selections) return std::unexpected(std::move(selections.error()));
  return CheckedRequest{std::move(*exclusions), std::move(requested), std::move(*selections)};
}

// The requested ids that no loaded rule has, each a special cleaner; an id neither names is refused.
std::expected<std::vector<std::string>, CoreError> special_cleaner_ids(
    const CleanupRequest& request, const std::vector<rules::CompiledCleanupRule>& loaded, bool include_standard_rules,
    const CleanupServices& services) {
  std::set<std::string> loaded_ids;
  for (const auto& rule : loaded) loaded_ids.insert(rule.id);
  std::vector<std::string> special_ids;
  for (const auto& id : request.rule_ids) {
    if (loaded_ids.contains(id)) continue;
    if (include_standard_rules && services.cleaners != nullptr && services.cleaners->contains(id)) {
      special_ids.push_back(id);
      continue;
    }
    return invalid("the cleanup plan contains an unknown rule");
  }
  return special_ids;
}

// Which loaded rules apply on this machine, judged as the scan judged them (one look at the running
// applications for the rules that need one).
std::vector<char> applicable_rules(const std::vector<rules::CompiledCleanupRule>& loaded,
                                   const rules::ApplicationInventory& inventory, const CleanupServices& services) {
  std::optional<shared::processes::RunningProcessIndex> applicability_snapshot;
  if (std::ranges::any_of(loaded, rules::applicability_requires_process_snapshot)) {
    if (auto captured = services.capture_processes()) {
      applicability_snapshot = std::move(*captured);
    } else {
      log::warn(kServiceLogTarget, "cleanup_applicability_process_snapshot_failed", {{"error", captured.error()}});
    }
  }
  std::optional<RunningProcessSnapshot> snapshot_view;
  if (applicability_snapshot) snapshot_view.emplace(*applicability_snapshot);
  std::vector<char> applicable;
  const auto probe_environment = walkable_rule_environment(services);
  for (const auto& rule : loaded) {
    applicable.push_back(rules::evaluate_rule_applicability(inventory, rule, snapshot_view ? &*snapshot_view : nullptr,
                                                            *probe_environment) !=
                         rules::RuleApplicability::not_applicable);
  }
  return applicable;
}

// The plan of the loaded rules, its ages judged as at the scan the user reviewed.
std::expected<rules::CleanupScanPlan, CoreError> plan_loaded_rules(std::vector<rules::CompiledCleanupRule> loaded,
                                                                   std::span<const char> applicable,
                                                                   const CleanupServices& services,
                                                                   const platform::host::Clock& clock) {
  std::unique_ptr<bool[]> flags(new bool[applicable.size() + 1]);
  for (std::size_t i = 0; i < applicable.size(); ++i) flags[i] = applicable[i] != 0;
  auto plan = rules::build_cleanup_scan_plan(std::move(loaded), std::span<const bool>(flags.get(), applicable.size()),
                                             {}, walkable_rule_platform(services));
  if (!plan) return failed(std::move(plan.error().diagnostic));
  // Ages are judged as at the scan the user reviewed, as that scan kept it: an entry that grew old
  // enough since was not shown. What the page says of its scan is never taken: a moment the page
  // sets later would offer what the user never saw.
  const auto recalled_ages_at = services.scan_recall ? services.scan_recall->ages_at() : std::nullopt;
  plan->ages_at = recalled_ages_at.value_or(
      platform::host::WallTime(std::chrono::milliseconds(clock.unix_ms())));
  return std::move(*plan);
}

std::expected<PreparedCleanup, CoreError> prepare_cleanup(const CleanupRequest& request,
                                                          std::string_view deep_cleanup_operation_id,
                                                          const std::vector<rules::CustomCleanupRule>& custom_rules,
                                                          bool include_standard_rules,
                                                          const CleanupExclusionInputs& exclusion_inputs,
                                                          const CleanupServices& services,
                                                          const platform::host::Clock& clock) {
  auto checked = check_cleanup_request(request, deep_cleanup_operation_id, exclusion_inputs);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto walkable = load_walkable_cleanup_rules(custom_rules, include_standard_rules, services, clock);
  if (!walkable) return cleanup_rules_refused(std::move(walkable.error()));
  auto& loaded = walkable->rules;
  auto special_ids = special_cleaner_ids(request, loaded, include_standard_rules, services);
  if (!special_ids) return std::unexpected(std::move(special_ids.error()));
  std::vector<std::string> planned;
  for (const auto& rule : loaded) {
    if (checked->requested.contains(rule.id)) planned.push_back(rule.id);
  }
  planned.insert(planned.end(), special_ids->begin(), special_ids->end());
  if (planned.size() != request.rule_ids.size()) {
    return failed("cleanup execution planning did not preserve every selected rule");
  }

  std::unique_ptr<rules::ApplicationInventory> inventory =
      include_standard_rules ? services.inventory() : std::make_unique<rules::InventoryFacts>();
  const auto applicable = applicable_rules(loaded, *inventory, services);
  auto plan = plan_loaded_rules(std::move(loaded), applicable, services, clock);
  if (!plan) return std::unexpected(std::move(plan.error()));

  std::vector<CleanupTarget> targets;
  for (std::uint64_t i = 0; i < plan->rules.size(); ++i) {
    if (checked->requested.contains(plan->rules[i].id)) targets.push_back({plan->rules[i].id, i});
  }
  for (auto& id : partition_special_cleaner_ids(*special_ids)) targets.push_back({std::move(id), std::nullopt});
  return PreparedCleanup{std::move(checked->exclusions),
                         std::move(checked->selections),
                         std::move(*plan),
                         std::move(planned),
                         std::move(*special_ids),
                         std::move(targets),
                         std::move(inventory)};
}

// The actions in the order of the result: the rules as planned, then the
// special cleaners in the order they were requested.
std::vector<CleanupActionResult> ordered_actions(std::span<const CleanupTarget> targets, const CleanupOutcome& outcome,
                                                 std::span<const std::string> special_ids) {
  std::vector<CleanupActionResult> actions;
  std::vector<CleanupActionResult> cleaners;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& item = outcome.items[i];
    if (!item || !item->has_value()) continue;
    (targets[i].plan_index ? actions : cleaners).push_back(**item);
  }
  restore_special_cleaner_result_order(cleaners, special_ids);
  for (auto& action : cleaners) actions.push_back(std::move(action));
  return actions;
}

const char* cleanup_status_word(const CleanupExecutionResult& result) {
  const bool cancelled = std::ranges::any_of(
      result.actions, [](const auto& action) { return action.reason_code == CleanupReasonCode::cancelled; });
  if (cancelled) return "cancelled";
  return result.failed_item_count > 0 ? "completed_with_warnings" : "completed";
}

// One cleanup run: the request and what was read for it, what the preflight decided, and the steps
// the runner calls in turn, each a method.
class CleanupRun {
 public:
  using Done = std::expected<CleanupActionResult, ops::ItemFailure>;

  CleanupRun(CleanupRequest request, std::string deep_cleanup_operation_id, bool volume_scoped,
             std::vector<rules::CustomCleanupRule> custom_rules, bool include_standard_rules,
             CleanupExclusionInputs exclusion_inputs, const CleanupProgressSink& sink,
             const CleanupExecutionServices& given, const ops::AreaServices& area)
      : request_(std::move(request)),
        deep_cleanup_operation_id_(std::move(deep_cleanup_operation_id)),
        volume_scoped_(volume_scoped),
        custom_rules_(std::move(custom_rules)),
        include_standard_rules_(include_standard_rules),
        exclusion_inputs_(std::move(exclusion_inputs)),
        sink_(sink),
        given_(given),
        area_(area),
        services_(complete_cleanup_services(given.cleanup)),
        cleaner_context_{.deleter = area.deleter(), .clock = area.time()} {}
  CleanupRun(const CleanupRun&) = delete;
  CleanupRun& operator=(const CleanupRun&) = delete;

  std::expected<CleanupExecutionResult, CoreError> execute() {
    if (auto read = read_request(); !read) return std::unexpected(std::move(read.error()));
    begin_run();
    auto outcome = ops::run_operation(steps(), std::span<const CleanupTarget>(prepared_->targets), area_);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return answer(*outcome);
  }

 private:
  // The sources the page names and the rules the request selects, read against what this run finds
  // itself; nothing is taken or changed yet.
  std::expected<void, CoreError> read_request() {
    // The page names sources by the paths it was shown; each is only a key into
    // what this execution finds itself, and one that names no folder here
    // (empty) is refused with the other malformed paths.
    for (auto& selection : request_.source_selections) {
      for (auto& path : selection.paths) path = cleanup_path_from_page(services_, path).value_or(std::string());
    }
    auto prepared = prepare_cleanup(request_, deep_cleanup_operation_id_, custom_rules_, include_standard_rules_,
                                    exclusion_inputs_, services_, area_.time());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    prepared_.emplace(std::move(*prepared));
    return {};
  }

  // The progress and what every special cleaner is handed.
  void begin_run() {
    // The item being cleaned is named as the scan showed it.
    std::function<std::string(const std::string&)> page_path;
    if (services_.windows_paths != nullptr) {
      page_path = [this](const std::string& path) { return cleanup_path_for_page(services_, path); };
    }
    progress_.emplace(prepared_->planned, sink_, area_.time().steady(), std::move(page_path));
    result_.dry_run = request_.dry_run;
    cleaner_context_.inventory = prepared_->inventory.get();
    cleaner_context_.run_id = next_special_cleaner_run_id();
    cleaner_context_.project_roots = request_.project_roots;
    cleaner_context_.volume_scoped = volume_scoped_;
    cleaner_context_.dry_run = request_.dry_run;
    cleaner_context_.exclusions = prepared_->exclusions;
  }

  ops::OperationSteps<CleanupTarget, CleanupActionResult> steps() {
    ops::OperationSteps<CleanupTarget, CleanupActionResult> steps;
    steps.kind = shared::operations::OperationKind::cleanup;
    steps.log_target = kServiceLogTarget;
    steps.preflight = [this](const ops::OperationFacts& facts, std::span<const CleanupTarget> targets,
                             const std::stop_token& stop) { return preflight(facts, targets, stop); };
    steps.apply = [this](const ops::ApplyCall<CleanupTarget>& call) { return apply(call); };
    steps.cancelled = [this](const CleanupTarget& target) { return cancelled(target); };
    steps.interrupted = [this](const CleanupTarget& target) { return interrupted(target); };
    steps.not_reached = [this](const CleanupTarget& target) { return not_reached(target); };
    steps.in_flight_check = &in_flight_check;
    steps.item_started = [this](const CleanupTarget& target) { item_started(target); };
    steps.item_finished = [this](const CleanupTarget& target, const Done& done) { item_finished(target, done); };
    steps.settle = [this](const ops::OperationFacts&, std::span<const CleanupTarget> targets,
                          const CleanupOutcome& outcome) { return settle(targets, outcome); };
    steps.history = [this](const ops::OperationFacts& facts, std::span<const CleanupTarget> targets,
                           const CleanupOutcome& outcome) { return history_record(facts, targets, outcome); };
    steps.history_entry = ops::HistoryEntry::merged_into_deep_cleanup;
    steps.history_failed_event = "cleanup_history_save_failed";
    steps.history_failed_fields = [](const ops::OperationFacts& facts, std::string_view record_id, std::string error) {
      return std::vector<log::Field>{{"operation_id", facts.operation_id}, {"run_id", record_id}, {"error", error}};
    };
    steps.batch_line = [this](const ops::OperationFacts& facts, std::span<const CleanupTarget>,
                              const CleanupOutcome& outcome) { return batch_line(facts, outcome); };
    return steps;
  }

  // How many filesystem rules the run has, and how many of them are measured again before it.
  struct RuleCounts {
    std::uint64_t rules = 0;
    std::uint64_t measured = 0;
  };

  // Every rule the request names is measured again where the user narrowed
  // it (or for a preview), and the applications to close are looked at once,
  // all before the first rule runs.
  std::expected<ops::PreflightVerdicts, CoreError> preflight(const ops::OperationFacts& facts,
                                                             std::span<const CleanupTarget> targets,
                                                             const std::stop_token& stop) {
    log_exclusion_policy(facts);
    const auto validation_started = area_.time().now();
    // The measuring and deleting walks hold a descriptor per level of a deep tree.
    platform::host::raise_open_file_limit_once();
    const auto counts = count_rules(targets);
    progress_->emit(counts.measured > 0 ? CleanupExecutionStage::validating : CleanupExecutionStage::cleaning,
                    std::nullopt);
    if (auto measured = measure_narrowed_rules(targets, stop); !measured) return std::unexpected(measured.error());
    if (stop.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
    look_at_applications_to_close(targets);
    look_at_files_in_use();
    log_started(facts, counts, validation_started);
    result_.plan_id = "plan-" + std::to_string(facts.started_at_ms);
    result_.plan_hash = compute_cleanup_plan_hash(result_.plan_id, request_.rule_ids, request_.project_roots,
                                                  request_.source_selections, request_.dry_run);
    progress_->finish_validation(counts.measured > 0);
    recall_reviewed_at(facts);
    return ops::PreflightVerdicts(targets.size());
  }

  void log_exclusion_policy(const ops::OperationFacts& facts) const {
    if (exclusion_inputs_.excluded_paths.empty()) return;
    log::info(kServiceLogTarget, "cleanup_execution_exclusion_policy",
              {{"operation_id", facts.operation_id},
               {"scope", "allRules"},
               {"excluded_path_count", static_cast<std::uint64_t>(exclusion_inputs_.excluded_paths.size())}});
  }

  RuleCounts count_rules(std::span<const CleanupTarget> targets) const {
    RuleCounts counts;
    for (const auto& target : targets) {
      if (!target.plan_index) continue;
      ++counts.rules;
      if (measured_before_run(target)) ++counts.measured;
    }
    return counts;
  }

  [[nodiscard]] bool measured_before_run(const CleanupTarget& target) const {
    return request_.dry_run || cleanup_source_selection_for_rule(prepared_->selections, target.id) != nullptr;
  }

  // A rule that cannot be measured again refuses the whole run, as a stop does.
  std::expected<void, CoreError> measure_narrowed_rules(std::span<const CleanupTarget> targets,
                                                        const std::stop_token& stop) {
    for (const auto& target : targets) {
      if (!target.plan_index) continue;
      if (stop.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
      if (!measured_before_run(target)) continue;
      const auto* selection = cleanup_source_selection_for_rule(prepared_->selections, target.id);
      progress_->emit(CleanupExecutionStage::validating, target.id);
      auto measured =
          measure_cleanup_rule_for_execution(prepared_->plan, *target.plan_index, selection, prepared_->exclusions);
      if (!measured) return cleanup_rules_refused(std::move(measured.error()));
      progress_->count_validated(measured->file_count, measured->bytes);
      progress_->emit(CleanupExecutionStage::validating, target.id);
      measurements_[*target.plan_index] = *measured;
    }
    return {};
  }

  [[nodiscard]] bool closes_applications(const CleanupTarget& target) const {
    return target.plan_index && prepared_->plan.rules[*target.plan_index].requires_app_close;
  }

  // One look at the running applications for every rule that needs its own closed; without it,
  // each such rule fails alone.
  void look_at_applications_to_close(std::span<const CleanupTarget> targets) {
    if (!std::ranges::any_of(targets, [this](const CleanupTarget& target) { return closes_applications(target); })) {
      return;
    }
    auto captured = services_.capture_processes();
    if (captured) {
      close_snapshot_ = std::move(*captured);
      return;
    }
    close_snapshot_failed_ = true;
    for (const auto& target : targets) {
      if (!closes_applications(target)) continue;
      log::warn(kServiceLogTarget, "cleanup_rule_process_snapshot_failed",
                {{"rule_id", target.id}, {"error", captured.error()}});
    }
  }

  // One look at what the user's running programs hold, for every rule of the run: what they hold
  // stays. Without it no rule deletes anything, since any entry might be held.
  void look_at_files_in_use() {
    if (!services_.files_in_use) return;
    auto held = services_.files_in_use();
    if (held) {
      prepared_->exclusions.in_use = std::make_shared<FilesInUse>(std::move(*held));
      return;
    }
    files_in_use_failed_ = true;
    log::warn(kServiceLogTarget, "cleanup_files_in_use_unread", {{"error", held.error()}});
  }

  void log_started(const ops::OperationFacts& facts, const RuleCounts& counts,
                   platform::host::MonotonicTime validation_started) const {
    log::info(kServiceLogTarget, "cleanup_started",
              {{"operation_id", facts.operation_id},
               {"ownership_plan_id", prepared_->plan.digest},
               {"rule_count", static_cast<std::uint64_t>(request_.rule_ids.size())},
               {"custom_rule_count", static_cast<std::uint64_t>(custom_rules_.size())},
               {"include_standard_rules", include_standard_rules_},
               {"filesystem_rule_count", counts.rules},
               {"cleaner_rule_count", static_cast<std::uint64_t>(prepared_->special_ids.size())},
               {"exclusion_count", static_cast<std::uint64_t>(exclusion_inputs_.excluded_paths.size())},
               {"measured_rule_count", counts.measured},
               {"validation_elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    area_.time().now() - validation_started)
                                                    .count())},
               {"rule_ids", quoted_id_list(request_.rule_ids)},
               {"dry_run", request_.dry_run}});
  }

  // "Changed since the scan" counts from the start the scan kept itself (the latest this program
  // ran; the page's own figure is ignored); without one, at least nothing that appears while the
  // rules run is taken.
  void recall_reviewed_at(const ops::OperationFacts& facts) {
    auto recalled = services_.scan_recall ? services_.scan_recall->started_at_ms() : std::nullopt;
    const auto reviewed_at_ms = recalled.value_or(facts.started_at_ms);
    reviewed_at_ns_ = static_cast<std::int64_t>(std::min<std::uint64_t>(
                          reviewed_at_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000)) *
                      1'000'000;
  }

  std::optional<std::uint64_t> expected_of(const CleanupTarget& target) const {
    if (!target.plan_index) return std::nullopt;
    if (auto it = measurements_.find(*target.plan_index); it != measurements_.end()) return it->second.bytes;
    // What the user was shown; not what is left after entries changed since.
    if (services_.scan_recall) return services_.scan_recall->bytes_of(target.id);
    return std::nullopt;
  }

  // Every target yields one action, whatever became of it: a rule never fails as an item.
  Done apply(const ops::ApplyCall<CleanupTarget>& call) {
    const auto& target = call.item();
    return target.plan_index ? clean_rule(target, call.stop, call.note_removal) : run_cleaner(target, call.stop);
  }

  CleanupActionResult clean_rule(const CleanupTarget& target, const std::stop_token& stop,
                                 const ops::NoteRemoval& note_removal) {
    const auto& rule = prepared_->plan.rules[*target.plan_index];
    const auto expected = expected_of(target);
    if ((rule.requires_app_close && close_snapshot_failed_) || (files_in_use_failed_ && !request_.dry_run)) {
      return process_snapshot_failed_cleanup_action_result(rule.id, expected.value_or(0));
    }
    auto action = execute_cleanup_rule(rule, *target.plan_index, expected, rule_context(rule, stop, note_removal));
    for (auto& left : action.left_out_roots) left.path = cleanup_path_for_page(services_, left.path);
    return action;
  }

  // The empty directories a custom scan recorded for the rule, if it recorded any.
  const EmptyDirectoryMap* recorded_empty_directories(const std::string& rule_id) const {
    if (!exclusion_inputs_.empty_directories) return nullptr;
    const auto it = exclusion_inputs_.empty_directories->find(rule_id);
    return it == exclusion_inputs_.empty_directories->end() ? nullptr : &it->second;
  }

  RuleExecutionContext rule_context(const rules::CompiledCleanupRule& rule, const std::stop_token& stop,
                                    const ops::NoteRemoval& note_removal) {
    return RuleExecutionContext{
        prepared_->plan,
        rule.requires_app_close && close_snapshot_ ? &*close_snapshot_ : nullptr,
        stop,
        cleanup_source_selection_for_rule(prepared_->selections, rule.id),
        recorded_empty_directories(rule.id),
        request_.dry_run,
        prepared_->exclusions,
        services_.capture_processes,
        services_.root_checker.get(),
        [this, &note_removal, id = rule.id, noted_released = std::uint64_t{0}, noted_affected = std::uint64_t{0}](
            std::string_view path, std::uint64_t released, std::uint64_t affected) mutable {
          progress_->report_item(id, path, released, affected);
          // The rule's figures so far: each step that removed something is told to the run's note.
          if (affected > noted_affected || released > noted_released) {
            note_removal({std::string(path), released - std::min(released, noted_released)});
            noted_released = released;
            noted_affected = affected;
          }
        },
        area_.time().steady(),
        given_.before_entry_delete,
        reviewed_at_ns_,
        area_.deleter(),
        {},
        [&note_removal](std::string_view path, std::uint64_t files, std::uint64_t bytes) {
          note_removal({std::string(path), bytes, true, files});
        },
        cleanup_rules_home(services_)};
  }

  CleanupActionResult run_cleaner(const CleanupTarget& target, const std::stop_token& stop) {
    const auto& id = target.id;
    const auto cleaner = services_.cleaners->find(id);
    const auto* selection = cleanup_source_selection_for_rule(prepared_->selections, id);
    if (cleaner == nullptr) {
      log::error(kCleanersLogTarget, "cleanup_cleaner_execute_failed",
                 {{"reason", "registryInvariant"}, {"rule_id", id}});
      return cleaner_failed(id, CleanupActionKind::command, CleanupReasonCode::cleanerUnavailable);
    }
    if (selection != nullptr && !cleaner->accepts_source_selection()) {
      return cleaner_failed(id, cleaner->action_kind(), CleanupReasonCode::preflightFailed);
    }
    auto context = cleaner_context_;
    context.selection = selection;
    context.cancelled = [stop] { return stop.stop_requested(); };
    context.report_item = [this, id](std::string_view path, std::uint64_t affected, std::uint64_t released) {
      progress_->report_item(id, path, released, affected);
    };
    try {
      auto done = cleaner->execute(context);
      done.rule_id = id;
      return done;
    } catch (...) {
      return cleaner_failed(id, cleaner->action_kind(), CleanupReasonCode::executionFailed);
    }
  }

  CleanupActionResult cancelled(const CleanupTarget& target) const {
    if (target.plan_index) {
      return cancelled_cleanup_action_result(target.id, CleanupActionKind::delete_, expected_of(target).value_or(0));
    }
    const auto cleaner = services_.cleaners->find(target.id);
    if (cleaner == nullptr)
      return cleaner_failed(target.id, CleanupActionKind::command, CleanupReasonCode::cleanerUnavailable);
    return cancelled_cleanup_action_result(target.id, cleaner->action_kind(), 0);
  }

  // A rule the process stopped in may have deleted part of what it found: failed, unless the next
  // start's judge (`judge_stopped_cleanup`) settles it by what the rule noted it removed.
  CleanupActionResult interrupted(const CleanupTarget& target) const {
    auto action = cancelled(target);
    action.status = CleanupActionStatus::failed;
    action.reason_code = CleanupReasonCode::executionFailed;
    action.failed_item_count = 1;
    return action;
  }

  CleanupActionResult not_reached(const CleanupTarget& target) const {
    auto action = cancelled(target);
    action.status = CleanupActionStatus::notReached;
    action.reason_code.reset();
    action.failed_item_count = 0;
    return action;
  }

  // A filesystem rule notes each entry it removes; a special cleaner does not, and stays failed.
  static std::string in_flight_check(const CleanupTarget& target) {
    if (!target.plan_index) return std::string("{}");
    return nlohmann::json{{"ruleId", target.id}}.dump();
  }

  void item_started(const CleanupTarget& target) {
    progress_->start_rule();
    progress_->emit(CleanupExecutionStage::cleaning, target.id);
  }

  void item_finished(const CleanupTarget& target, const Done& done) {
    if (done) progress_->finish_rule(*done);
    progress_->emit(CleanupExecutionStage::cleaning, target.id);
  }

  // The answer's actions and figures, from what became of every target.
  std::expected<void, CoreError> settle(std::span<const CleanupTarget> targets, const CleanupOutcome& outcome) {
    result_.actions = ordered_actions(targets, outcome, prepared_->special_ids);
    for (const auto& action : result_.actions) {
      result_.expected_bytes = saturating_add(result_.expected_bytes, action.bytes_expected);
      result_.released_bytes = saturating_add(result_.released_bytes, action.released_bytes);
      result_.affected_item_count = saturating_add(result_.affected_item_count, action.affected_item_count);
      result_.failed_item_count =
          saturating_add(result_.failed_item_count, history::cleanup_action_failed_items(action));
    }
    progress_->emit(CleanupExecutionStage::finalizing, std::nullopt);
    return {};
  }

  // Each rule's action is the history's detail of it, under the deep cleanup's id; the record joins
  // the deep cleanup's own, kept under that id.
  std::optional<history::OperationRecord> history_record(const ops::OperationFacts& facts,
                                                         std::span<const CleanupTarget> targets,
                                                         const CleanupOutcome& outcome) const {
    auto actions = ordered_actions(targets, outcome, prepared_->special_ids);
    std::uint64_t expected = 0;
    for (const auto& action : actions) expected = saturating_add(expected, action.bytes_expected);
    history::DeepCleanupOperationDetails details;
    details.cleanup = history::CleanupOperationDetails{request_.rule_ids, expected, std::move(actions)};
    return history::build_deep_cleanup_operation_record(deep_cleanup_operation_id_, facts.started_at_ms,
                                                        facts.finished_at_ms, request_.dry_run, std::move(details));
  }

  std::optional<ops::BatchLine> batch_line(const ops::OperationFacts& facts, const CleanupOutcome& outcome) const {
    return ops::BatchLine{log::Level::Info,
                          "cleanup_finished",
                          {{"operation_id", facts.operation_id},
                           {"status", cleanup_status_word(result_)},
                           {"expected_bytes", result_.expected_bytes},
                           {"released_bytes", result_.released_bytes},
                           {"affected_item_count", result_.affected_item_count},
                           {"failed_item_count", result_.failed_item_count},
                           {"history_saved", outcome.history_saved},
                           {"elapsed_ms", facts.elapsed_ms}}};
  }

  // The answer carries the record the run ended with, not one noted ahead of time.
  CleanupExecutionResult answer(CleanupOutcome& outcome) {
    if (outcome.record) result_.record = std::move(*outcome.record);
    result_.history_saved = outcome.history_saved;
    return std::move(result_);
  }

  // What the request asks, and the services it runs with.
  CleanupRequest request_;
  std::string deep_cleanup_operation_id_;
  bool volume_scoped_;
  std::vector<rules::CustomCleanupRule> custom_rules_;
  bool include_standard_rules_;
  CleanupExclusionInputs exclusion_inputs_;
  const CleanupProgressSink& sink_;
  const CleanupExecutionServices& given_;
  const ops::AreaServices& area_;
  const CleanupServices services_;
  // Read from the request before the operation is taken.
  std::optional<PreparedCleanup> prepared_;
  std::optional<CleanupExecutionProgress> progress_;
  CleanerExecutionContext cleaner_context_;
  // Decided by the preflight, before the first rule runs.
  std::map<std::uint64_t, CleanupMeasurement> measurements_;
  std::optional<shared::processes::RunningProcessIndex> close_snapshot_;
  bool close_snapshot_failed_ = false;
  // What running programs hold could not be read: no rule deletes anything.
  bool files_in_use_failed_ = false;
  std::optional<std::int64_t> reviewed_at_ns_;
  CleanupExecutionResult result_;
};

}  // namespace

std::expected<CleanupExecutionResult, CoreError> run_cleanup_execution(
    CleanupRequest request, std::string deep_cleanup_operation_id, bool volume_scoped,
    std::vector<rules::CustomCleanupRule> custom_rules, bool include_standard_rules,
    CleanupExclusionInputs exclusion_inputs, const CleanupProgressSink& sink, const CleanupExecutionServices& given,
    const ops::AreaServices& area) {
  CleanupRun run(std::move(request), std::move(deep_cleanup_operation_id), volume_scoped, std::move(custom_rules),
                 include_standard_rules, std::move(exclusion_inputs), sink, given, area);
  return run.execute();
}

namespace {

// What went of the folder trees the rule was removing in one step when the process stopped: all of
// it when the deletion journal's recovery finished it at this start or nothing is left at its place;
// otherwise what the one look at its place finds missing (the journal put back what was left, or
// the step had not begun).
CleanupMeasurement gone_of_stopped_removals(std::span<const ops::StoppedRemoval> removing) {
  CleanupMeasurement gone;
  for (const auto& begun : removing) {
    const std::filesystem::path path(begun.native_path);
    const auto there = platform::host::symlink_status(path);
    const bool nothing_there = !there && there.error().kind == platform::error::IoErrorKind::NotFound;
    if (begun.finished_at_start || nothing_there) {
      gone.add({begun.bytes, begun.files, 0});
      continue;
    }
    const auto left = measure_cleanup_directory_tree(path, {}, {});
    gone.add(
        {begun.bytes - std::min(begun.bytes, left.bytes), begun.files - std::min(begun.files, left.file_count), 0});
  }
  return gone;
}

}  // namespace

history::OperationRecord judge_stopped_cleanup(history::OperationRecord record, const ops::StoppedItems& stopped) {
  const auto* held = record.details.deep_cleanup_details();
  if (held == nullptr || !held->cleanup) return record;
  auto details = *held;
  bool judged = false;
  std::optional<CleanupMeasurement> gone_whole;
  for (const auto& check : stopped.checks) {
    const auto read = nlohmann::json::parse(check, nullptr, false);
    if (!read.is_object() || !read.contains("ruleId") || !read.at("ruleId").is_string()) continue;
    const auto id = read.at("ruleId").get<std::string>();
    for (auto& action : details.cleanup->actions) {
      if (action.rule_id != id) continue;
      // The disk is looked at once, whatever the record holds.
      if (!gone_whole) gone_whole = gone_of_stopped_removals(stopped.removing);
      // Nothing noted removed and nothing of a tree it was removing whole gone: the rule had changed
      // nothing. Else it was cut short, having released what it noted and what went of those trees.
      const auto released = saturating_add(stopped.released_bytes, gone_whole->bytes);
      const auto affected = saturating_add(stopped.removed_count, gone_whole->file_count);
      const bool changed = stopped.removed_count > 0 || gone_whole->file_count > 0 || gone_whole->bytes > 0;
      action.status = changed ? CleanupActionStatus::cutShort : CleanupActionStatus::notReached;
      action.reason_code.reset();
      action.released_bytes = released;
      action.affected_item_count = affected;
      action.failed_item_count = 0;
      judged = true;
    }
  }
  if (!judged) return record;
  auto rebuilt = history::build_deep_cleanup_operation_record(
      std::move(record.operation_id), record.started_at_ms, record.finished_at_ms, record.dry_run, std::move(details));
  rebuilt.outcome = record.outcome;
  return rebuilt;
}

std::expected<CleanupExecutionResult, CoreError> execute_cleanup(
    CleanupRequest request, const std::optional<CleanupScanScope>& scope, std::vector<std::string> excluded_paths,
    std::string deep_cleanup_operation_id, const CleanupProgressSink& progress,
    const CleanupExecutionServices& services, const ops::AreaServices& area) {
  if (scope) {
    if (const auto* volumes = std::get_if<SelectedVolumesScanScope>(&*scope)) {
      auto resolved =
          resolve_selected_volume_scope(volumes->volume_mount_points, "cleanup", services.cleanup.list_volumes);
      if (!resolved) return std::unexpected(resolved.error());
      request.project_roots = std::move(*resolved);
      return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), true, {}, true,
                                   {std::move(excluded_paths), nullptr}, progress, services, area);
    }
    if (const auto* custom = std::get_if<CustomScanScope>(&*scope)) {
      if (!custom->scan_id) return failed("the custom cleanup result expired; scan again");
      auto session = resolve_custom_cleanup_session(*services.cleanup.custom_sessions, *custom->scan_id, custom->rules,
                                                    custom->include_standard_rules, excluded_paths, true);
      if (!session) return failed(session.error());
      return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), false,
                                   std::move(session->resolved_rules), custom->include_standard_rules,
                                   {std::move(excluded_paths), session->empty_directories}, progress, services, area);
    }
  }
  return run_cleanup_execution(std::move(request), std::move(deep_cleanup_operation_id), false, {}, true,
                               {std::move(excluded_paths), nullptr}, progress, services, area);
}

}  // namespace quillmere::core::cleanup
