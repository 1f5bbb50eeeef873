#include "core/applications/uninstall/uninstall_execution.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/history/category_record_builders.h"
#include "core/history/history_store.h"
#include "platform/host/process.h"

namespace quillmere::core::applications::uninstall {

namespace {

using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;

constexpr std::string_view kUninstallServiceLog = "quillmere_core::applications::uninstall::service";

// What a batch's note keeps of the application whose uninstall the program may stop in: the
// native component a completed uninstall reports.
struct StoppedUninstall {
  std::string application_id;
  std::string component_id;
  std::uint64_t expected_bytes = 0;
};

// What a batch's note keeps of an uninstaller as it starts: the application it works on, and the
// process as it ran (see `history::UninstallerProcess`).
struct StartedUninstaller {
  std::string application_id;
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string executable;
};

constexpr std::array<std::string_view, 15> kUninstallReasonLogTexts{"application_unavailable",
                                                                    "application_running",
                                                                    "process_state_unavailable",
                                                                    "catalog_changed",
                                                                    "component_unavailable",
                                                                    "component_changed",
                                                                    "unsupported_executor",
                                                                    "execution_aborted",
                                                                    "external_uninstaller_continuing",
                                                                    "permanent_delete_failed",
                                                                    "recovery_required",
                                                                    "native_installer_failed",
                                                                    "removal_unconfirmed",
                                                                    "native_installer_failed_after_removal",
                                                                    "verification_failed"};

std::string_view uninstall_reason_log_text(std::optional<ApplicationUninstallFailureReason> reason) {
  return reason ? kUninstallReasonLogTexts[static_cast<std::size_t>(*reason)] : std::string_view("none");
}

std::optional<ApplicationUninstallFailureReason> uninstall_first_reason(const ApplicationUninstallPlanResult& result) {
  for (const auto& action : result.actions) {
    if (action.reason) return action.reason;
  }
  return std::nullopt;
}

bool uninstall_any_cancelled(const ApplicationUninstallPlanResult& result) {
  return std::ranges::any_of(result.actions,
                             [](const auto& a) { return a.status == ApplicationActionStatus::cancelled; });
}

ApplicationUninstallPlanResult uninstall_failed_run(const ApplicationUninstallPlan& plan,
                                                    std::optional<std::string> name,
                                                    ApplicationUninstallFailureReason reason) {
  auto result = failed_uninstall_plan_result(plan, std::move(name), reason);
  result.dry_run = false;
  return result;
}

const ApplicationUninstallCandidate* uninstall_find_candidate(
    const std::vector<ApplicationUninstallCandidate>& candidates, std::string_view application_id) {
  const auto it = std::ranges::find(candidates, application_id, &ApplicationUninstallCandidate::application_id);
  return it == candidates.end() ? nullptr : &*it;
}

CoreError uninstall_not_attempted(std::string text) {
  return shared::error::make_core_error(CoreErrorCode::OperationFailed, std::move(text));
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {
template <>
struct Record<core::applications::uninstall::StoppedUninstall> {
  using T = core::applications::uninstall::StoppedUninstall;
  static constexpr std::string_view name = "StoppedUninstall";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id),
                                            field("componentId", &T::component_id),
                                            field("expectedBytes", &T::expected_bytes));
};
template <>
struct Record<core::applications::uninstall::StartedUninstaller> {
  using T = core::applications::uninstall::StartedUninstaller;
  static constexpr std::string_view name = "StartedUninstaller";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id), field("pid", &T::pid),
                                            field("startTime", &T::start_time), field("executable", &T::executable));
};
}  // namespace quillmere::base::json

namespace quillmere::core::applications::uninstall {

UninstallCloseTarget build_uninstall_close_target(const ApplicationUninstallCandidate& candidate) {
  UninstallCloseTarget target;
  target.executable_paths = candidate.known_executable_paths;
  for (const std::string* key : {&candidate.name, &candidate.primary_identifier}) {
    if (!key->empty() && std::ranges::find(target.process_keys, *key) == target.process_keys.end()) {
      target.process_keys.push_back(*key);
    }
  }
  return target;
}

std::expected<UninstallExecutionEntry, std::string> resolve_uninstall_plan_against_catalog(
    const ApplicationUninstallPlan& plan, const ApplicationUninstallCatalog& catalog,
    const RegistrationStateQuery& query_state, std::uint64_t now_ms) {
  UninstallExecutionEntry entry;
  const ApplicationUninstallCandidate* candidate = uninstall_find_candidate(catalog.candidates, plan.application_id);
  if (candidate == nullptr) {
    entry.preflight =
        failed_uninstall_plan_result(plan, std::nullopt, ApplicationUninstallFailureReason::applicationUnavailable);
    return entry;
  }
  entry.close_target = build_uninstall_close_target(*candidate);
  switch (candidate->capability) {
    case ApplicationUninstallCapability::applicationRunning:
      entry.preflight =
          failed_uninstall_plan_result(plan, candidate->name, ApplicationUninstallFailureReason::applicationRunning);
      return entry;
    case ApplicationUninstallCapability::uninstallerRunning:
      entry.preflight = failed_uninstall_plan_result(plan, candidate->name,
                                                     ApplicationUninstallFailureReason::externalUninstallerContinuing);
      return entry;
    case ApplicationUninstallCapability::protectedApplication:
    case ApplicationUninstallCapability::viewOnly:
      entry.preflight =
          failed_uninstall_plan_result(plan, candidate->name, ApplicationUninstallFailureReason::unsupportedExecutor);
      return entry;
    case ApplicationUninstallCapability::ready:
    case ApplicationUninstallCapability::requiresElevation:
      break;
  }
  if (!catalog.catalog_revision)
    return std::unexpected(std::string("application uninstall catalog revision is unavailable"));
  auto inspection = inspect_native_uninstall_component(*candidate, *catalog.catalog_revision, query_state, now_ms);
  if (!inspection) {
    base::log::warn(kUninstallServiceLog, "application_uninstall_preflight_inspection_failed",
                    {{"error", inspection.error()}});
    entry.preflight =
        failed_uninstall_plan_result(plan, candidate->name, ApplicationUninstallFailureReason::componentUnavailable);
    return entry;
  }
  entry.preflight = preflight_application_uninstall_plan(plan, *inspection);
  entry.inspection = std::move(*inspection);
  return entry;
}

ApplicationUninstallPlanResult uninstall_planned_application(const ApplicationUninstallPlan& plan,
                                                             const UninstallExecutionEntry& entry,
                                                             const UninstallExecutionServices& services,
                                                             const std::stop_token& stop,
                                                             const UninstallerStarted& started) {
  using R = ApplicationUninstallFailureReason;
  const auto& preflight_name = entry.preflight.application_name;
  if (entry.preflight.failed_item_count > 0) {
    return uninstall_failed_run(plan, preflight_name,
                                uninstall_first_reason(entry.preflight).value_or(R::componentChanged));
  }
  if (!entry.inspection) return uninstall_failed_run(plan, preflight_name, R::componentUnavailable);
  const NativeComponentInspection& inspection = *entry.inspection;
  const auto& name = inspection.display_name;

  std::expected<bool, std::string> running =
      std::unexpected(std::string("application process identity is unavailable"));
  if (entry.close_target && services.target_running) running = services.target_running(*entry.close_target);
  if (!running) {
    base::log::warn(kUninstallServiceLog, "application_uninstall_process_recheck_failed", {{"error", running.error()}});
    return uninstall_failed_run(plan, name, R::processStateUnavailable);
  }
  if (*running) return uninstall_failed_run(plan, name, R::applicationRunning);

  const auto native = std::ranges::find(inspection.components, ApplicationUninstallComponentKind::nativeInstaller,
                                        &InspectedComponent::kind);
  if (native == inspection.components.end()) return uninstall_failed_run(plan, name, R::componentUnavailable);

  const NativeUninstallOutcome answer = services.run_native(inspection, plan.plan_id, stop, started);
  if (!answer) {
    base::log::warn(kUninstallServiceLog, "application_uninstall_native_execution_result_failed",
                    {{"application_id", plan.application_id},
                     {"plan_id", plan.plan_id},
                     {"reason", std::string(uninstall_reason_log_text(answer.error()))}});
    return uninstall_failed_run(plan, name, answer.error());
  }
  switch (*answer) {
    case NativeUninstallAnswer::user_cancelled:
      base::log::info(kUninstallServiceLog, "application_uninstall_native_execution_result_cancelled",
                      {{"reason", "native_user_cancelled"}});
      return cancelled_uninstall_plan_result(plan, name, std::nullopt);
    case NativeUninstallAnswer::detached:
      return cancelled_uninstall_plan_result(plan, name, R::externalUninstallerContinuing);
    case NativeUninstallAnswer::completed:
    case NativeUninstallAnswer::completed_restart_required:
      break;
  }
  ApplicationUninstallPlanResult result;
  result.plan_id = plan.plan_id;
  result.application_id = plan.application_id;
  result.application_name = name;
  result.expected_bytes = plan.expected_bytes;
  result.released_bytes = native->expected_bytes;
  result.affected_item_count = 1;
  result.released_bytes_is_estimate = true;
  result.restart_required = *answer == NativeUninstallAnswer::completed_restart_required;
  result.dry_run = false;
  result.actions.push_back({native->component_id, native->kind, ApplicationActionStatus::completed, std::nullopt,
                            native->expected_bytes, native->expected_bytes, std::nullopt});
  return result;
}

std::vector<std::string> uninstalled_application_ids(const ApplicationUninstallBatchResult& result) {
  using Kind = ApplicationUninstallComponentKind;
  std::vector<std::string> ids;
  if (result.dry_run) return ids;
  for (const auto& application : result.results) {
    const bool gone = std::ranges::any_of(application.actions, [](const ApplicationUninstallActionResult& action) {
      const bool removes = action.kind == Kind::applicationBinary || action.kind == Kind::nativeInstaller;
      return (removes && action.status == ApplicationActionStatus::completed) ||
             (action.kind == Kind::nativeInstaller && action.status == ApplicationActionStatus::failed &&
              action.reason == ApplicationUninstallFailureReason::componentUnavailable);
    });
    if (gone) ids.push_back(application.application_id);
  }
  return ids;
}

ApplicationUninstallBatchResult summarize_uninstall_batch_results(const ApplicationUninstallBatchPlan& batch,
                                                                  bool dry_run,
                                                                  std::vector<ApplicationUninstallPlanResult> results) {
  ApplicationUninstallBatchResult summary;
  summary.batch_id = batch.batch_id;
  summary.expected_bytes = batch.expected_bytes;
  summary.dry_run = dry_run;
  summary.selected_application_count = results.size();
  for (const auto& r : results) {
    summary.previewed_bytes = saturating_add(summary.previewed_bytes, r.previewed_bytes);
    summary.released_bytes = saturating_add(summary.released_bytes, r.released_bytes);
    summary.previewed_application_count += r.previewed_item_count > 0 ? 1 : 0;
    summary.affected_application_count += r.affected_item_count > 0 ? 1 : 0;
    summary.failed_application_count += r.failed_item_count > 0 ? 1 : 0;
    summary.previewed_item_count = saturating_add(summary.previewed_item_count, r.previewed_item_count);
    summary.affected_item_count = saturating_add(summary.affected_item_count, r.affected_item_count);
    summary.failed_item_count = saturating_add(summary.failed_item_count, r.failed_item_count);
    summary.released_bytes_is_estimate = summary.released_bytes_is_estimate || r.released_bytes_is_estimate;
    summary.restart_required = summary.restart_required || r.restart_required;
  }
  summary.results = std::move(results);
  return summary;
}

namespace {

enum class UninstallHistoryGap : std::uint8_t { result_count_mismatch, identity_missing };

// Pure, as the runner builds the record ahead of time for the run's note; the caller logs a gap.
std::expected<history::OperationRecord, UninstallHistoryGap> uninstall_history_record(
    std::uint64_t operation_id, std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
    const ApplicationUninstallBatchPlan& batch, const std::vector<ApplicationUninstallPlanResult>& results,
    const std::vector<ApplicationUninstallCandidate>& candidates) {
  if (batch.plans.size() != results.size()) return std::unexpected(UninstallHistoryGap::result_count_mismatch);
  std::vector<history::UninstallApplicationOutcome> outcomes;
  for (std::size_t i = 0; i < batch.plans.size(); ++i) {
    const auto& plan = batch.plans[i];
    const auto& result = results[i];
    const ApplicationUninstallCandidate* candidate = uninstall_find_candidate(candidates, plan.application_id);
    if (candidate == nullptr) {
      outcomes.clear();
      break;
    }
    history::UninstallApplicationOutcome outcome;
    auto& d = outcome.details;
    d.restart_required = result.restart_required;
    d.plan_id = plan.plan_id;
    d.application_id = plan.application_id;
    d.application_name = candidate->name;
    d.application_identifier = candidate->primary_identifier;
    d.application_version = candidate->version;
    d.application_publisher = candidate->publisher;
    d.application_platform = candidate->platform;
    d.installer_kind = candidate->installer_kind;
    for (const auto& item : plan.items) d.component_ids.push_back(item.component_id);
    d.actions = result.actions;
    outcome.affected_item_count = result.affected_item_count;
    outcome.failed_item_count = result.failed_item_count;
    outcome.released_bytes = result.released_bytes;
    outcome.released_bytes_is_estimate = result.released_bytes_is_estimate;
    outcomes.push_back(std::move(outcome));
  }
  if (outcomes.empty()) return std::unexpected(UninstallHistoryGap::identity_missing);
  return history::build_application_uninstall_operation_record(
      batch.batch_id, std::move(outcomes), batch.expected_bytes, operation_id, started_at_ms, finished_at_ms);
}

}  // namespace

std::optional<history::OperationRecord> build_uninstall_history_record(
    std::uint64_t operation_id, std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
    const ApplicationUninstallBatchPlan& batch, const std::vector<ApplicationUninstallPlanResult>& results,
    const std::vector<ApplicationUninstallCandidate>& candidates) {
  auto record = uninstall_history_record(operation_id, started_at_ms, finished_at_ms, batch, results, candidates);
  if (record) return std::move(*record);
  if (record.error() == UninstallHistoryGap::result_count_mismatch) {
    base::log::warn(
        kUninstallServiceLog, "application_uninstall_history_result_count_mismatch",
        {{"operation_id", operation_id}, {"plan_count", batch.plans.size()}, {"result_count", results.size()}});
  } else {
    base::log::warn(kUninstallServiceLog, "application_uninstall_history_identity_missing",
                    {{"operation_id", operation_id}});
  }
  return std::nullopt;
}

namespace {

// The picture of the run the page draws: unthrottled, one event per step.
class UninstallExecutionProgress {
 public:
  UninstallExecutionProgress(const UninstallBatchServices& services, std::size_t total,
                             const platform::host::Clock& clock)
      : services_(services), clock_(clock), started_(clock.now()) {
    event_.total_application_count = total;
  }

  void record(const ApplicationUninstallPlanResult& result) {
    const auto status = uninstall_any_cancelled(result) ? ApplicationUninstallOutcome::cancelled
                        : result.failed_item_count > 0  ? ApplicationUninstallOutcome::failed
                                                        : ApplicationUninstallOutcome::completed;
    event_.completed_applications.push_back({result.application_id, status, result.released_bytes});
    event_.completed_application_count =
        std::min(event_.total_application_count, event_.completed_application_count + 1);
    event_.affected_application_count += result.affected_item_count > 0 ? 1 : 0;
    event_.failed_application_count += result.failed_item_count > 0 ? 1 : 0;
    event_.released_bytes = saturating_add(event_.released_bytes, result.released_bytes);
  }

  void emit(ApplicationUninstallExecutionStage stage, std::optional<std::string> application_id) {
    if (!services_.progress) return;
    event_.stage = stage;
    event_.current_application_id = std::move(application_id);
    event_.elapsed_ms = clock_.elapsed_ms(started_);
    services_.progress(event_);
  }

 private:
  const UninstallBatchServices& services_;
  const platform::host::Clock& clock_;
  platform::host::MonotonicTime started_;
  ApplicationUninstallExecutionProgressEvent event_;
};

struct UninstallBatchRun {
  ApplicationUninstallCatalog catalog;
  std::vector<UninstallExecutionEntry> entries;
  std::vector<ApplicationUninstallPlanResult> results;
  std::optional<ApplicationUninstallBatchResult> summary;
  std::uint64_t operation_id = 0;
};

}  // namespace

std::expected<ApplicationUninstallBatchResult, CoreError> run_application_uninstall_batch(
    const ApplicationUninstallBatchPlan& batch, bool dry_run, const UninstallBatchServices& services,
    const operations::AreaServices& area) {
  if (auto verified = verify_application_uninstall_batch_plan(batch); !verified) {
    // A plan altered on its way back from the page: running it again would be refused again.
    return std::unexpected(shared::error::make_core_error(CoreErrorCode::InvalidInput, std::move(verified.error())));
  }
  const auto& clock = area.time();
  const auto started = clock.now();
  UninstallExecutionProgress progress(services, batch.plans.size(), clock);
  UninstallBatchRun run;
  std::vector<std::size_t> items(batch.plans.size());
  std::iota(items.begin(), items.end(), std::size_t{0});

  operations::OperationSteps<std::size_t, ApplicationUninstallPlanResult> steps;
  steps.kind = shared::operations::OperationKind::applications;
  steps.log_target = kUninstallServiceLog;
  steps.history_failed_event = "application_uninstall_history_save_failed";
  // Named by the run's operation, as the batch's other lines are, not by the record's id.
  steps.history_failed_fields = [](const operations::OperationFacts& facts, std::string_view, std::string error) {
    return std::vector<base::log::Field>{{"operation_id", facts.operation_id}, {"error", std::move(error)}};
  };
  steps.preflight = [&](const operations::OperationFacts& facts, std::span<const std::size_t>,
                        const std::stop_token& stop) -> std::expected<operations::PreflightVerdicts, CoreError> {
    run.operation_id = facts.operation_id;
    progress.emit(ApplicationUninstallExecutionStage::validating, std::nullopt);
    auto catalog = services.scan_catalog(facts.operation_id, stop);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (!catalog->catalog_actionable) {
      return std::unexpected(uninstall_not_attempted("application uninstall catalog is not actionable"));
    }
    run.catalog = std::move(*catalog);
    for (const auto& plan : batch.plans) {
      auto entry = resolve_uninstall_plan_against_catalog(plan, run.catalog, services.query_state, clock.unix_ms());
      if (!entry) return std::unexpected(uninstall_not_attempted(std::move(entry.error())));
      run.entries.push_back(std::move(*entry));
    }
    return operations::PreflightVerdicts(batch.plans.size());
  };
  steps.item_started = [&](const std::size_t& i) {
    if (!dry_run) progress.emit(ApplicationUninstallExecutionStage::uninstalling, batch.plans[i].application_id);
  };
  steps.apply = [&](const operations::ApplyCall<std::size_t>& call)
      -> std::expected<ApplicationUninstallPlanResult, operations::ItemFailure> {
    const std::size_t i = call.item();
    if (dry_run) return run.entries[i].preflight;
    // The uninstaller may outlive the program: noted as it starts, so that the next start can look
    // whether it still runs. One that ended before it could be looked at is not noted.
    const auto noted = [&note_process = call.note_process, &id = batch.plans[i].application_id](std::uint32_t pid) {
      const auto process = platform::host::running_process(pid);
      if (!process) return;
      if (auto text = base::json::write_json(StartedUninstaller{id, pid, process->identity.start_time,
                                                                process->executable})) {
        note_process(*text);
      }
    };
    return uninstall_planned_application(batch.plans[i], run.entries[i], services.execution, call.stop, noted);
  };
  // A dry run changes nothing, so a stop request does not cut its preview short.
  steps.cancelled = [&](const std::size_t& i) {
    if (dry_run) return run.entries[i].preflight;
    return cancelled_uninstall_plan_result(batch.plans[i], run.entries[i].preflight.application_name, std::nullopt);
  };
  steps.item_finished = [&](const std::size_t& i,
                            const std::expected<ApplicationUninstallPlanResult, operations::ItemFailure>& done) {
    if (!done) return;
    const auto& result = *done;
    if (!dry_run) {
      base::log::info(kUninstallServiceLog, "application_uninstall_item_finished",
                      {{"operation_id", run.operation_id},
                       {"application_id", result.application_id},
                       {"application_name", result.application_name
                                                ? "Some(" + base::log::debug_quoted(*result.application_name) + ")"
                                                : std::string("None")},
                       {"plan_id", result.plan_id},
                       {"dry_run", result.dry_run},
                       {"affected_count", result.affected_item_count},
                       {"failed_count", result.failed_item_count},
                       {"reason", std::string(uninstall_reason_log_text(uninstall_first_reason(result)))}});
    }
    progress.record(result);
    progress.emit(
        dry_run ? ApplicationUninstallExecutionStage::validating : ApplicationUninstallExecutionStage::uninstalling,
        batch.plans[i].application_id);
    run.results.push_back(result);
  };
  // An application the process stopped in may be half removed: it failed, cut short, unless the next
  // start finds its registration gone (`judge_stopped_uninstall`).
  steps.interrupted = [&](const std::size_t& i) {
    return failed_uninstall_plan_result(batch.plans[i], run.entries[i].preflight.application_name,
                                        ApplicationUninstallFailureReason::executionAborted);
  };
  steps.not_reached = [&](const std::size_t& i) {
    auto result = cancelled_uninstall_plan_result(batch.plans[i], run.entries[i].preflight.application_name,
                                                  std::nullopt);
    for (auto& action : result.actions) action.status = ApplicationActionStatus::notReached;
    return result;
  };
  steps.in_flight_check = [&](const std::size_t& i) {
    StoppedUninstall check{batch.plans[i].application_id, {}, 0};
    if (const auto& inspection = run.entries[i].inspection) {
      const auto native = std::ranges::find(inspection->components, ApplicationUninstallComponentKind::nativeInstaller,
                                            &InspectedComponent::kind);
      if (native != inspection->components.end()) {
        check.component_id = native->component_id;
        check.expected_bytes = native->expected_bytes;
      }
    }
    return base::json::write_json(check).value_or("{}");
  };
  // A batch whose record cannot be built (its catalog entry is gone) keeps none.
  if (!dry_run) {
    steps.history = [&](const operations::OperationFacts& facts, std::span<const std::size_t>,
                        const operations::OperationOutcome<ApplicationUninstallPlanResult>& outcome)
        -> std::optional<history::OperationRecord> {
      std::vector<ApplicationUninstallPlanResult> results;
      for (const auto& item : outcome.items) {
        if (item && item->has_value()) results.push_back(**item);
      }
      auto record = uninstall_history_record(facts.operation_id, facts.started_at_ms, facts.finished_at_ms, batch,
                                             results, run.catalog.candidates);
      if (!record) return std::nullopt;
      return std::move(*record);
    };
  }
  steps.batch_line = [&](const operations::OperationFacts&, std::span<const std::size_t>,
                         const operations::OperationOutcome<ApplicationUninstallPlanResult>& outcome)
      -> std::optional<operations::BatchLine> {
    // Says once why a batch kept no record.
    if (!dry_run && !outcome.record) {
      (void)build_uninstall_history_record(run.operation_id, 0, 0, batch, run.results, run.catalog.candidates);
    }
    for (auto& result : run.results) result.history_saved = outcome.history_saved;
    run.summary = summarize_uninstall_batch_results(batch, dry_run, std::move(run.results));
    const auto& summary = *run.summary;
    progress.emit(ApplicationUninstallExecutionStage::finalizing, std::nullopt);
    std::uint64_t components = 0;
    for (const auto& plan : batch.plans) components += plan.items.size();
    const auto cancelled_count = std::ranges::count_if(summary.results, uninstall_any_cancelled);
    return operations::BatchLine{
        base::log::Level::Info,
        "application_uninstall_batch_finished",
        {{"operation_id", run.operation_id},
         {"dry_run", dry_run},
         {"application_count", summary.selected_application_count},
         {"affected_application_count", summary.affected_application_count},
         {"failed_application_count", summary.failed_application_count},
         {"cancelled_application_count", static_cast<std::uint64_t>(cancelled_count)},
         {"component_count", components},
         {"affected_count", summary.affected_item_count},
         {"failed_count", summary.failed_item_count},
         {"expected_bytes", summary.expected_bytes},
         {"released_bytes", summary.released_bytes},
         {"history_saved", outcome.history_saved},
         {"elapsed_ms", clock.elapsed_ms(started)}}};
  };
  auto outcome = operations::run_operation<std::size_t, ApplicationUninstallPlanResult>(steps, items, area);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*run.summary);
}
namespace {

// The record's figures again from every application's actions, as the record's builder counts them.
void recount_uninstall_record(history::OperationRecord& record,
                              const history::ApplicationUninstallOperationDetails& details) {
  record.affected_item_count = 0;
  record.failed_item_count = 0;
  std::uint64_t released = 0;
  bool estimate = false;
  for (const auto& application : details.applications) {
    const auto has = [&](ApplicationActionStatus status) {
      return std::ranges::any_of(application.actions, [&](const auto& a) { return a.status == status; });
    };
    record.affected_item_count += has(ApplicationActionStatus::completed) ? 1 : 0;
    record.failed_item_count += has(ApplicationActionStatus::failed) ? 1 : 0;
    // A native uninstall's release is the estimate its registration gave.
    estimate = estimate || std::ranges::any_of(application.actions, [](const auto& a) {
                 return a.status == ApplicationActionStatus::completed &&
                        a.kind == ApplicationUninstallComponentKind::nativeInstaller;
               });
    for (const auto& action : application.actions) released = saturating_add(released, action.released_bytes);
  }
  record.released_bytes_is_estimate = estimate;
  record.released_bytes = estimate ? std::nullopt : std::optional(released);
}

// The native component's one action, as the application's uninstall ended (or goes on).
history::ApplicationUninstallActionResult native_action(std::string component_id, ApplicationActionStatus status,
                                                        std::uint64_t expected_bytes) {
  history::ApplicationUninstallActionResult action{std::move(component_id),
                                                   ApplicationUninstallComponentKind::nativeInstaller,
                                                   status,
                                                   std::nullopt,
                                                   expected_bytes,
                                                   0,
                                                   std::nullopt};
  if (status == ApplicationActionStatus::completed) action.released_bytes = expected_bytes;
  if (status == ApplicationActionStatus::failed) action.reason = ApplicationUninstallFailureReason::removalUnconfirmed;
  return action;
}

}  // namespace

bool uninstaller_still_runs(const platform::system_resources::ProcessView& processes,
                            const history::UninstallerProcess& uninstaller) {
  const auto runs = processes.still_runs({uninstaller.pid, uninstaller.start_time});
  return runs && *runs == uninstaller.executable;
}

UninstallerLookup uninstaller_lookup(const platform::system_resources::ProcessView& processes) {
  return [&processes](const history::UninstallerProcess& uninstaller) {
    return uninstaller_still_runs(processes, uninstaller);
  };
}

history::OperationRecord judge_stopped_uninstall(
    history::OperationRecord record, const operations::StoppedItems& stopped,
    const std::function<std::expected<ApplicationUninstallCatalog, CoreError>()>& scan_catalog,
    const UninstallerLookup& still_runs) {
  auto* details = std::get_if<3>(&record.details);
  if (details == nullptr || stopped.checks.empty()) return record;
  std::vector<StartedUninstaller> started;
  for (const auto& text : stopped.processes) {
    if (auto process = base::json::read_json<StartedUninstaller>(text)) started.push_back(std::move(*process));
  }
  std::vector<StoppedUninstall> checks;
  for (const auto& text : stopped.checks) {
    auto check = base::json::read_json<StoppedUninstall>(text);
    if (check && !check->component_id.empty()) checks.push_back(std::move(*check));
  }
  const auto application_of = [&](const std::string& id) {
    return std::ranges::find(details->applications, id,
                             &history::ApplicationUninstallApplicationDetails::application_id);
  };
  bool judged = false;
  // First the uninstallers that outlived the program: no scan can tell how they will end.
  std::vector<StoppedUninstall> ended;
  for (auto& check : checks) {
    const auto application = application_of(check.application_id);
    if (application == details->applications.end()) continue;
    const auto process = std::ranges::find_if(started, [&](const StartedUninstaller& p) {
      return p.application_id == check.application_id &&
             (!still_runs || still_runs({p.pid, p.start_time, p.executable}));
    });
    if (!still_runs || process == started.end()) {
      ended.push_back(std::move(check));
      continue;
    }
    auto action = native_action(check.component_id, ApplicationActionStatus::stillRunning, check.expected_bytes);
    action.uninstaller = history::UninstallerProcess{process->pid, process->start_time, process->executable};
    application->actions = {std::move(action)};
    judged = true;
  }
  if (!ended.empty() && scan_catalog) {
    // One scan; only a complete one shows a registration gone.
    const auto catalog = scan_catalog();
    if (catalog && catalog->catalog_actionable) {
      for (const auto& check : ended) {
        if (uninstall_find_candidate(catalog->candidates, check.application_id) != nullptr) continue;
        // Its uninstaller ended before the program stopped: the uninstall was done, as one that ran
        // to its end reports it.
        application_of(check.application_id)->actions = {
            native_action(check.component_id, ApplicationActionStatus::completed, check.expected_bytes)};
        judged = true;
      }
    }
  }
  if (!judged) return record;
  recount_uninstall_record(record, *details);
  return record;
}

std::set<std::string> settle_running_uninstalls(history::HistoryStore& history,
                                               const ApplicationUninstallCatalog& catalog,
                                               const UninstallerLookup& still_runs) {
  std::set<std::string> running;
  auto records = history.list_records();
  if (!records) {
    base::log::warn(kUninstallServiceLog, "application_uninstall_running_history_unreadable",
                    {{"error", records.error().diagnostic}});
    return running;
  }
  for (auto& record : *records) {
    auto* details = std::get_if<3>(&record.details);
    if (details == nullptr) continue;
    bool settled = false;
    for (auto& application : details->applications) {
      for (auto& action : application.actions) {
        if (action.status != ApplicationActionStatus::stillRunning || !action.uninstaller) continue;
        if (still_runs && still_runs(*action.uninstaller)) {
          running.insert(application.application_id);
          continue;
        }
        // Ended: only a complete scan tells whether its registration went with it.
        if (!catalog.catalog_actionable) continue;
        const bool registered = uninstall_find_candidate(catalog.candidates, application.application_id) != nullptr;
        action = native_action(std::move(action.component_id),
                               registered ? ApplicationActionStatus::failed : ApplicationActionStatus::completed,
                               action.expected_bytes);
        settled = true;
        base::log::info(kUninstallServiceLog, "application_uninstall_running_settled",
                        {{"operation_id", record.operation_id},
                         {"application_id", application.application_id},
                         {"status", registered ? "failed" : "completed"}});
      }
    }
    if (!settled) continue;
    recount_uninstall_record(record, *details);
    if (auto replaced = history.replace_record(record); !replaced) {
      base::log::warn(kUninstallServiceLog, "application_uninstall_running_history_save_failed",
                      {{"operation_id", record.operation_id}, {"error", replaced.error().diagnostic}});
    }
  }
  return running;
}

}  // namespace quillmere::core::applications::uninstall
