#include "core/maintenance/maintenance_jobs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <span>
#include <stop_token>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/history/operation_record.h"
#include "core/operations/operation_runner.h"
#include "core/operations/refusals.h"
#include "platform/error/bounded_text.h"

namespace quillmere::core::maintenance {

using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using JobStatus = SystemMaintenanceJobStatus;
using Mutation = SystemMaintenanceMutationState;
using platform::error::PlatformErrorCode;
namespace log = base::log;

// Named, not unnamed: a class the header declares holds some of these types, and a class
// with linkage cannot hold a member of a type without it.
namespace maintenance_job_parts {

constexpr std::uint8_t kElevationConflictKey = 0;

struct Job {
  SystemMaintenanceJob view;
  // The catalog item the request was accepted for: what the task is re-checked against when it runs.
  SystemMaintenanceTask reviewed;
  std::string prompt;
  std::vector<std::uint8_t> conflict_keys;
  bool requires_elevation = false;
  std::uint64_t sequence = 0;
  std::stop_source stop;
  SystemMaintenanceJobSink sink;
};

struct Update {
  SystemMaintenanceJobSink sink;
  SystemMaintenanceJob snapshot;
};

// One job's task as its run applies it: what the user reviewed, and the session it runs in.
struct WorkerStart {
  std::string execution_id;
  std::string scan_id;
  std::string task_id;
  SystemMaintenanceTask reviewed;
  std::string prompt;
  std::stop_source stop;
  std::uint64_t operation_id = 0;
  std::uint64_t sequence = 0;
};

// How a task's run ended: the result the job keeps and the one line the run writes of it.
struct TaskEnd {
  SystemMaintenanceTaskResult result;
  operations::BatchLine line;
};

// Why a task that was accepted is not run after all: its catalog item is no longer the one the
// user reviewed (the catalog's own refusals come from `kCatalogRefusals`).
enum class TaskRefusal : std::uint8_t { changed };
constexpr operations::RefusalTable<TaskRefusal, 1> kTaskRefusals{{{
    {TaskRefusal::changed, "changed", "system maintenance task is not executable"},
}}};

struct Dispatched {
  std::vector<Update> updates;
  std::vector<WorkerStart> starts;
};

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

bool is_active(JobStatus status) { return status == JobStatus::running || status == JobStatus::cancelling; }

CoreError refusal(CoreErrorCode code, std::string_view text) { return make_core_error(code, std::string(text)); }

// A worker's progress or end whose job the registry no longer holds: logged, never returned.
CoreError job_disappeared() { return refusal(CoreErrorCode::OperationFailed, "system maintenance job disappeared"); }

// The maintenance catalog is held until the next scan; it neither expires nor tracks a revision.
constexpr operations::RefusalTable<operations::CatalogRefusal, 4> kCatalogRefusals{{{
    {operations::CatalogRefusal::unknown, "unknown", "system maintenance catalog has not been scanned"},
    {operations::CatalogRefusal::replaced, "replaced", "system maintenance catalog session has expired"},
    {operations::CatalogRefusal::expired, "expired", "system maintenance catalog session has expired"},
    {operations::CatalogRefusal::stale, "stale", "system maintenance catalog session has expired"},
}}};

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count)
    at += std::max<std::size_t>(1, base::text::utf8_sequence_length(text, at));
  return count;
}

std::string optional_number(const std::optional<std::uint8_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

std::string optional_reason(const std::optional<SystemMaintenanceFailureReason>& reason) {
  return reason ? "Some(" + maintenance_log_name(*reason) + ")" : std::string("None");
}

std::optional<SystemMaintenanceFailureReason> reason_for_platform(platform::error::PlatformFailureReason reason) {
  using P = platform::error::PlatformFailureReason;
  using F = SystemMaintenanceFailureReason;
  switch (reason) {
    case P::ToolUnavailable:
      return F::tool_unavailable;
    case P::ServiceDisabled:
      return F::service_disabled;
    case P::ServiceUnavailable:
      return F::service_unavailable;
    case P::DependencyUnavailable:
      return F::dependency_unavailable;
    case P::ServiceBusy:
      return F::service_busy;
    case P::TimedOut:
      return F::timed_out;
    case P::VerificationFailed:
      return F::verification_failed;
    case P::VerificationPermissionDenied:
      return F::verification_permission_denied;
  }
  return std::nullopt;
}

TaskEnd fail_system_maintenance_task(std::uint64_t operation_id, std::string_view execution_id,
                                     std::string_view task_id, PlatformErrorCode code, Mutation mutation,
                                     std::optional<std::string> detail, std::uint64_t elapsed_ms) {
  SystemMaintenanceTaskResult result{std::string(task_id),
                                     SystemMaintenanceTaskStatus::failed,
                                     mutation,
                                     false,
                                     false,
                                     SystemMaintenanceFailureReason::platform_failure};
  switch (code) {
    case PlatformErrorCode::AccessDenied:
      result.failure_reason = SystemMaintenanceFailureReason::permission_denied;
      break;
    case PlatformErrorCode::UserCancelled:
      result.failure_reason = SystemMaintenanceFailureReason::user_cancelled;
      break;
    case PlatformErrorCode::Unsupported:
      result.failure_reason = SystemMaintenanceFailureReason::unsupported;
      break;
    default:
      break;
  }
  std::vector<log::Field> fields{{"operation_id", operation_id}, {"execution_id", execution_id}, {"task_id", task_id}};
  if (code == PlatformErrorCode::UserCancelled) {
    fields.insert(fields.end(), {{"mutation_state", maintenance_log_name(mutation)}, {"elapsed_ms", elapsed_ms}});
    return {std::move(result), {log::Level::Info, "system_maintenance_task_cancelled", std::move(fields)}};
  }
  fields.insert(fields.end(), {{"code", platform::error::platform_error_code_name(code)},
                               {"mutation_state", maintenance_log_name(mutation)},
                               {"error_detail", detail ? *detail : std::string("none")},
                               {"elapsed_ms", elapsed_ms}});
  return {std::move(result), {log::Level::Warn, "system_maintenance_task_failed", std::move(fields)}};
}

void write_line(const operations::BatchLine& line) {
  log::event(line.level, kMaintenanceLogTarget, line.event, line.fields);
}

// The platform's answer for the task, as the job's result and the run's line.
TaskEnd end_of_task(const WorkerStart& start,
                    const std::expected<SystemMaintenanceTaskOutcome, platform::error::PlatformError>& outcome,
                    std::uint64_t elapsed_ms) {
  if (!outcome) {
    const auto& error = outcome.error();
    TaskEnd end = fail_system_maintenance_task(
        start.operation_id, start.execution_id, start.task_id, error.code,
        error.mutation_state == platform::error::MutationState::MayHaveChanged ? Mutation::may_have_changed
                                                                               : Mutation::not_changed,
        platform::error::bounded_message_text(error.diagnostic), elapsed_ms);
    if (error.failure_reason) end.result.failure_reason = reason_for_platform(*error.failure_reason);
    return end;
  }
  if (outcome->task_id != start.task_id) {
    return fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                        PlatformErrorCode::InvalidData, Mutation::may_have_changed, std::nullopt,
                                        elapsed_ms);
  }
  if (outcome->verified) {
    SystemMaintenanceTaskResult result{start.task_id,           outcome->status, outcome->mutation_state, true,
                                       outcome->requires_restart, std::nullopt};
    std::vector<log::Field> fields{{"operation_id", start.operation_id},
                                   {"execution_id", start.execution_id},
                                   {"task_id", start.task_id},
                                   {"status", maintenance_log_name(result.status)},
                                   {"mutation_state", maintenance_log_name(result.mutation_state)},
                                   {"verified", true},
                                   {"restart_required", result.requires_restart},
                                   {"elapsed_ms", elapsed_ms}};
    return {std::move(result), {log::Level::Info, "system_maintenance_task_native_finished", std::move(fields)}};
  }
  SystemMaintenanceTaskResult result{
      start.task_id, SystemMaintenanceTaskStatus::failed, outcome->mutation_state,
      false,         outcome->requires_restart,           SystemMaintenanceFailureReason::verification_failed};
  std::vector<log::Field> fields{{"operation_id", start.operation_id},
                                 {"execution_id", start.execution_id},
                                 {"task_id", start.task_id},
                                 {"code", "VerificationFailed"},
                                 {"mutation_state", maintenance_log_name(result.mutation_state)},
                                 {"restart_required", result.requires_restart},
                                 {"elapsed_ms", elapsed_ms}};
  return {std::move(result), {log::Level::Warn, "system_maintenance_task_failed", std::move(fields)}};
}

// An unexpected failure while the task ran: it may have changed something.
TaskEnd panicked(const WorkerStart& start, std::uint64_t elapsed_ms) {
  log::error(kMaintenanceLogTarget, "system_maintenance_worker_panicked",
             {{"operation_id", start.operation_id},
              {"execution_id", start.execution_id},
              {"task_id", start.task_id},
              {"elapsed_ms", elapsed_ms}});
  return fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                      PlatformErrorCode::OperationFailed, Mutation::may_have_changed, std::nullopt,
                                      elapsed_ms);
}

// A task refused when it was about to run: nothing of it was touched.
TaskEnd end_of_refusal(const WorkerStart& start, const operations::ItemFailure& failure, std::uint64_t elapsed_ms) {
  return fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                      PlatformErrorCode::ItemChanged,
                                      failure.may_have_changed ? Mutation::may_have_changed : Mutation::not_changed,
                                      failure.text, elapsed_ms);
}

bool executable(const SystemMaintenanceTask& task) {
  return task.status == SystemMaintenanceStatus::recommended || task.status == SystemMaintenanceStatus::available;
}

}  // namespace maintenance_job_parts
using namespace maintenance_job_parts;

struct SystemMaintenanceExecutions::State : std::enable_shared_from_this<SystemMaintenanceExecutions::State> {
  const operations::AreaServices& area;
  shared::operations::OperationCoordinator& coordinator;
  SystemMaintenanceCatalogSession& catalog;
  MaintenanceTaskRunner runner;

  mutable std::mutex mutex;  // the registry: session, jobs, counter
  std::optional<shared::operations::OperationGuard> session;
  std::uint64_t session_operation_id = 0;
  std::vector<Job> jobs;
  std::uint64_t sequence = 0;

  // Held while a session operation is being opened, never together with `mutex` while waiting.
  std::mutex opening;

  std::mutex workers_mutex;
  std::condition_variable workers_done;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> workers;
  std::size_t running_workers = 0;

  State(const operations::AreaServices& a, SystemMaintenanceCatalogSession& s, MaintenanceTaskRunner r)
      : area(a), coordinator(a.coordinator()), catalog(s), runner(std::move(r)) {}

  Job* find(std::string_view execution_id) {
    for (Job& job : jobs) {
      if (job.view.execution_id == execution_id) return &job;
    }
    return nullptr;
  }

  void prune() {
    std::size_t finished = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.view.status == JobStatus::finished; }));
    for (auto it = jobs.begin(); finished > kMaxFinishedMaintenanceJobs && it != jobs.end();) {
      if (it->view.status == JobStatus::finished) {
        it = jobs.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
  }

  Dispatched dispatch() {
    Dispatched out;
    if (!session) return out;
    for (;;) {
      std::size_t active = 0;
      std::vector<std::uint8_t> busy_keys;
      for (const Job& job : jobs) {
        if (!is_active(job.view.status)) continue;
        ++active;
        busy_keys.insert(busy_keys.end(), job.conflict_keys.begin(), job.conflict_keys.end());
      }
      if (active >= kMaxRunningMaintenanceJobs) break;
      Job* picked = nullptr;
      for (Job& job : jobs) {
        if (job.view.status != JobStatus::queued) continue;
        const bool conflicts = std::any_of(job.conflict_keys.begin(), job.conflict_keys.end(), [&](std::uint8_t key) {
          return std::find(busy_keys.begin(), busy_keys.end(), key) != busy_keys.end();
        });
        if (!conflicts) {
          picked = &job;
          break;
        }
      }
      if (picked == nullptr) break;
      auto& view = picked->view;
      view.status = JobStatus::running;
      // An elevated recipe stopped part-way can leave a service stopped between its stop and
      // start steps: once it has started, only an unelevated job may be cancelled.
      view.cancelable = !picked->requires_elevation;
      view.started_at_ms = area.time().unix_ms();
      view.revision = saturating_increment(view.revision);
      log::info(
          kMaintenanceLogTarget, "system_maintenance_job_started",
          {{"operation_id", session_operation_id},
           {"execution_id", view.execution_id},
           {"task_id", view.task_id},
           {"revision", view.revision},
           {"queue_wait_ms", *view.started_at_ms > view.queued_at_ms ? *view.started_at_ms - view.queued_at_ms : 0},
           {"cancelable", view.cancelable}});
      out.updates.push_back({picked->sink, view});
      out.starts.push_back({view.execution_id, view.scan_id, view.task_id, picked->reviewed, picked->prompt,
                            picked->stop, session_operation_id, picked->sequence});
    }
    return out;
  }

  // Ends the session when every job has finished; answers the ended session's id.
  std::optional<std::uint64_t> end_session_if_idle() {
    if (!session) return std::nullopt;
    if (!std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.view.status == JobStatus::finished; })) {
      return std::nullopt;
    }
    session->mark_completed();
    session.reset();
    return session_operation_id;
  }

  static void deliver(const Update& update) {
    if (!update.sink) return;
    try {
      update.sink(update.snapshot);
    } catch (...) {
      log::error(kMaintenanceLogTarget, "system_maintenance_job_update_sink_panicked",
                 {{"execution_id", update.snapshot.execution_id},
                  {"task_id", update.snapshot.task_id},
                  {"revision", update.snapshot.revision},
                  {"state", maintenance_log_name(update.snapshot.status)}});
    }
  }

  void deliver_and_spawn(Dispatched dispatched) {
    for (const Update& update : dispatched.updates) deliver(update);
    for (WorkerStart& start : dispatched.starts) spawn(std::move(start));
  }

  static void log_session_end(std::optional<std::uint64_t> ended) {
    if (!ended) return;
    log::info(kMaintenanceLogTarget, "system_maintenance_execution_session_finished",
              {{"operation_id", *ended}, {"reason", "queue_empty"}});
  }

  void spawn(WorkerStart start) {
    std::optional<std::system_error> failure;
    {
      std::lock_guard lock(workers_mutex);
      // Threads that have ended are joined here, so the list holds only live ones and a few just done.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->first->load()) {
          it->second.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      ++running_workers;
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        workers.emplace_back(done, std::thread([self = shared_from_this(), start, done] {
                               self->run_worker(start);
                               std::lock_guard ended(self->workers_mutex);
                               --self->running_workers;
                               done->store(true);
                               self->workers_done.notify_all();
                             }));
      } catch (const std::system_error& error) {
        --running_workers;
        failure = error;
      }
    }
    if (!failure) return;
    log::error(kMaintenanceLogTarget, "system_maintenance_worker_start_failed",
               {{"operation_id", start.operation_id},
                {"execution_id", start.execution_id},
                {"task_id", start.task_id},
                {"error_kind", failure->code().message()},
                {"os_error_code", failure->code().value()}});
    TaskEnd end = fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                               PlatformErrorCode::OperationFailed, Mutation::not_changed, std::nullopt,
                                               0);
    write_line(end.line);
    finalize(start.execution_id, std::move(end.result));
  }

  void publish_progress(const WorkerStart& start, const SystemMaintenanceProgress& progress) {
    const bool steps_paired = progress.current_step.has_value() == progress.total_steps.has_value();
    const bool valid =
        (!progress.percent || *progress.percent <= 100) && steps_paired &&
        (!progress.current_step || (*progress.current_step >= 1 && *progress.current_step <= *progress.total_steps));
    // The value is dropped and the task goes on; only the error's code is told.
    const auto failed = [&](const CoreError& error) {
      log::warn(kMaintenanceLogTarget, "system_maintenance_progress_update_failed",
                {{"operation_id", start.operation_id},
                 {"execution_id", start.execution_id},
                 {"task_id", start.task_id},
                 {"code", shared::error::core_error_code_name(error.code)},
                 {"phase", maintenance_log_name(progress.phase)},
                 {"current_step", optional_number(progress.current_step)},
                 {"total_steps", optional_number(progress.total_steps)},
                 {"percent", optional_number(progress.percent)}});
    };
    if (!valid) return failed(refusal(CoreErrorCode::Platform, "system maintenance adapter returned invalid progress"));
    Update update;
    bool log_it = false;
    {
      std::lock_guard lock(mutex);
      Job* job = find(start.execution_id);
      if (job == nullptr) return failed(job_disappeared());
      if (!is_active(job->view.status)) return;
      const SystemMaintenanceJobProgress next{progress.phase, progress.current_step, progress.total_steps,
                                              progress.percent};
      const auto& previous = job->view.progress;
      if (previous && *previous == next) return;
      const auto tens = [](const std::optional<std::uint8_t>& p) {
        return p ? std::optional<int>(*p / 10) : std::nullopt;
      };
      log_it =
          !previous || previous->phase != next.phase ||
          (next.percent && (previous->percent ? tens(previous->percent) != tens(next.percent) : *next.percent >= 10));
      job->view.progress = next;
      job->view.revision = saturating_increment(job->view.revision);
      update = {job->sink, job->view};
    }
    if (log_it) {
      log::info(kMaintenanceLogTarget, "system_maintenance_task_progress",
                {{"operation_id", start.operation_id},
                 {"execution_id", start.execution_id},
                 {"task_id", start.task_id},
                 {"revision", update.snapshot.revision},
                 {"phase", maintenance_log_name(progress.phase)},
                 {"current_step", optional_number(progress.current_step)},
                 {"total_steps", optional_number(progress.total_steps)},
                 {"percent", optional_number(progress.percent)}});
    }
    deliver(update);
  }

  // The job's task as one run on the operation runner, a part of the session's operation: the
  // run is noted before the task begins (a process killed in it leaves its note for the next
  // start), re-checks the task against the catalog the user reviewed, and writes the task's line.
  void run_worker(const WorkerStart& start) {
    log::info(kMaintenanceLogTarget, "system_maintenance_task_started",
              {{"operation_id", start.operation_id}, {"execution_id", start.execution_id}, {"task_id", start.task_id}});
    const auto began = area.time().now();
    SystemMaintenanceTaskResult result;
    try {
      result = run_task(start);
    } catch (...) {
      // Whatever stopped the run may have stopped the task in the middle.
      TaskEnd end = panicked(start, area.time().elapsed_ms(began));
      write_line(end.line);
      result = std::move(end.result);
    }
    finalize(start.execution_id, std::move(result));
  }

  SystemMaintenanceTaskResult run_task(const WorkerStart& start) {
    operations::OperationSteps<WorkerStart, TaskEnd> steps;
    steps.kind = shared::operations::OperationKind::system_maintenance_execution;
    steps.log_target = kMaintenanceLogTarget;
    // The catalog the request was accepted from must still be the one held.
    steps.preflight = [this](const operations::OperationFacts&, std::span<const WorkerStart> runs,
                             const std::stop_token&) -> std::expected<operations::PreflightVerdicts, CoreError> {
      operations::PreflightVerdicts verdicts;
      for (const WorkerStart& run : runs) {
        const auto held = catalog.read(run.scan_id);
        if (held) {
          verdicts.emplace_back();
        } else {
          verdicts.emplace_back(
              operations::ItemFailure::because(held.error(), std::string(kCatalogRefusals.text(held.error()))));
        }
      }
      return verdicts;
    };
    steps.apply =
        [this](const operations::ApplyCall<WorkerStart>& call) -> std::expected<TaskEnd, operations::ItemFailure> {
      const auto& run = call.item();
      const auto& stop = call.stop;
      const auto held = catalog.read(run.scan_id);
      if (!held) {
        return std::unexpected(
            operations::ItemFailure::because(held.error(), std::string(kCatalogRefusals.text(held.error()))));
      }
      const auto item = std::find_if(held->items.begin(), held->items.end(),
                                     [&](const SystemMaintenanceTask& task) { return task.task_id == run.task_id; });
      if (item == held->items.end() || *item != run.reviewed || !executable(*item)) {
        return std::unexpected(operations::ItemFailure::because(
            TaskRefusal::changed, std::string(kTaskRefusals.text(TaskRefusal::changed))));
      }
      const auto began = area.time().now();
      try {
        auto outcome = runner(
            run.task_id, [stop] { return stop.stop_requested(); }, run.prompt,
            [this, &run](const SystemMaintenanceProgress& progress) { publish_progress(run, progress); });
        return end_of_task(run, outcome, area.time().elapsed_ms(began));
      } catch (...) {
        return panicked(run, area.time().elapsed_ms(began));
      }
    };
    // Stopped before the platform was called: nothing of the task was touched.
    steps.cancelled = [](const WorkerStart& run) {
      return fail_system_maintenance_task(run.operation_id, run.execution_id, run.task_id,
                                          PlatformErrorCode::UserCancelled, Mutation::not_changed, std::nullopt, 0);
    };
    // A maintenance run keeps no history record: its account is the job the page reads, held
    // until the process ends. The record is empty, so the note of a run the process was killed
    // in leaves nothing to save at the next start (which logs the note it found).
    steps.history = [](const operations::OperationFacts&, std::span<const WorkerStart>,
                       const operations::OperationOutcome<TaskEnd>&) -> std::optional<history::OperationRecord> {
      return std::nullopt;
    };
    steps.batch_line = [](const operations::OperationFacts& facts, std::span<const WorkerStart> runs,
                          const operations::OperationOutcome<TaskEnd>& outcome) -> std::optional<operations::BatchLine> {
      const auto& item = outcome.items.front();
      if (!item) return std::nullopt;
      if (*item) return (*item)->line;
      return end_of_refusal(runs.front(), item->error(), facts.elapsed_ms).line;
    };

    operations::RunOptions options;
    options.part_of = operations::PartOfOperation{start.operation_id, start.sequence, start.stop.get_token()};
    auto ran =
        operations::run_operation<WorkerStart, TaskEnd>(steps, std::span<const WorkerStart>(&start, 1), area, options);
    if (!ran) {
      // The run was refused as a whole before the task began.
      return fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                          PlatformErrorCode::OperationFailed, Mutation::not_changed,
                                          ran.error().diagnostic, 0)
          .result;
    }
    const auto& item = ran->items.front();
    if (!item) {
      return fail_system_maintenance_task(start.operation_id, start.execution_id, start.task_id,
                                          PlatformErrorCode::UserCancelled, Mutation::not_changed, std::nullopt, 0)
          .result;
    }
    if (*item) return (*item)->result;
    return end_of_refusal(start, item->error(), 0).result;
  }

  void finalize(const std::string& execution_id, SystemMaintenanceTaskResult result) {
    Update finished;
    Dispatched dispatched;
    std::optional<std::uint64_t> ended;
    {
      std::lock_guard lock(mutex);
      Job* job = find(execution_id);
      if (job == nullptr) {
        log::error(
            kMaintenanceLogTarget, "system_maintenance_job_finalize_failed",
            {{"execution_id", execution_id}, {"code", shared::error::core_error_code_name(job_disappeared().code)}});
        return;
      }
      auto& view = job->view;
      view.status = JobStatus::finished;
      view.cancelable = false;
      view.finished_at_ms = area.time().unix_ms();
      view.progress.reset();
      view.result = result;
      view.revision = saturating_increment(view.revision);
      finished = {job->sink, view};
      const std::uint64_t operation_id = session_operation_id;
      prune();
      dispatched = dispatch();
      ended = end_session_if_idle();
      log::info(kMaintenanceLogTarget, "system_maintenance_job_finished",
                {{"operation_id", operation_id},
                 {"execution_id", execution_id},
                 {"task_id", result.task_id},
                 {"revision", finished.snapshot.revision},
                 {"status", maintenance_log_name(result.status)},
                 {"failure_reason", optional_reason(result.failure_reason)},
                 {"mutation_state", maintenance_log_name(result.mutation_state)},
                 {"restart_required", result.requires_restart}});
    }
    log_session_end(ended);
    deliver(finished);
    deliver_and_spawn(std::move(dispatched));
  }
};

SystemMaintenanceExecutions::SystemMaintenanceExecutions(const operations::AreaServices& area,
                                                         SystemMaintenanceCatalogSession& catalog,
                                                         MaintenanceTaskRunner runner)
    : state_(std::make_shared<State>(area, catalog, std::move(runner))) {}

SystemMaintenanceExecutions::~SystemMaintenanceExecutions() {
  wait_for_workers();
  std::lock_guard lock(state_->workers_mutex);
  for (auto& [done, worker] : state_->workers) worker.join();
}

void SystemMaintenanceExecutions::wait_for_workers() {
  std::unique_lock lock(state_->workers_mutex);
  state_->workers_done.wait(lock, [this] { return state_->running_workers == 0; });
}

std::expected<SystemMaintenanceJob, CoreError> SystemMaintenanceExecutions::enqueue(
    const SystemMaintenanceExecutionRequest& request, SystemMaintenanceJobSink sink) {
  State& s = *state_;
  const std::string_view trimmed = base::text::trim_unicode_white_space(request.authorization_prompt);
  const SystemMaintenanceTaskDefinition* definition = find_system_maintenance_task_definition(request.task_id);
  if (request.scan_id.empty() || definition == nullptr || trimmed.empty() ||
      character_count(trimmed) > kMaxAuthorizationPromptCharacters ||
      trimmed.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(refusal(CoreErrorCode::InvalidInput, "system maintenance execution request is invalid"));
  }
  const auto catalog = s.catalog.read(request.scan_id);
  if (!catalog) return std::unexpected(refusal(CoreErrorCode::InvalidInput, kCatalogRefusals.text(catalog.error())));
  const auto item = std::find_if(catalog->items.begin(), catalog->items.end(),
                                 [&](const SystemMaintenanceTask& task) { return task.task_id == request.task_id; });
  if (item == catalog->items.end()) {
    return std::unexpected(refusal(CoreErrorCode::InvalidInput, "system maintenance task is unknown"));
  }
  if (!executable(*item)) {
    return std::unexpected(refusal(CoreErrorCode::InvalidInput, "system maintenance task is not executable"));
  }
  std::vector<std::uint8_t> keys{definition->conflict_key};
  if (item->requires_elevation) keys.push_back(kElevationConflictKey);

  const auto check_previous = [&]() -> std::expected<void, CoreError> {
    for (auto it = s.jobs.rbegin(); it != s.jobs.rend(); ++it) {
      const auto& view = it->view;
      if (view.scan_id != request.scan_id || view.task_id != request.task_id) continue;
      if (view.status != JobStatus::finished) {
        return std::unexpected(
            refusal(CoreErrorCode::OperationBusy, "the system maintenance task is already queued or running"));
      }
      if (view.result && view.result->status == SystemMaintenanceTaskStatus::failed &&
          view.result->mutation_state == Mutation::not_changed) {
        return {};
      }
      return std::unexpected(refusal(CoreErrorCode::InvalidInput,
                                     "the system maintenance catalog must refresh before rerunning this task"));
    }
    return {};
  };

  std::unique_lock registry(s.mutex);
  if (auto checked = check_previous(); !checked) return std::unexpected(checked.error());
  std::unique_lock<std::mutex> opening;
  if (!s.session) {
    // The session may have to wait for a running cleanup or scan: wait without the registry lock.
    registry.unlock();
    opening = std::unique_lock(s.opening);
    registry.lock();
    if (!s.session) {
      registry.unlock();
      auto guard = s.coordinator.begin_operation(shared::operations::OperationKind::system_maintenance_execution);
      registry.lock();
      if (!guard) return std::unexpected(guard.error());
      s.session.emplace(std::move(*guard));
      s.session_operation_id = s.session->operation_id();
    }
    opening.unlock();
    if (auto checked = check_previous(); !checked) {
      const auto ended = s.end_session_if_idle();
      registry.unlock();
      State::log_session_end(ended);
      return std::unexpected(checked.error());
    }
  }
  s.sequence = saturating_increment(s.sequence);
  Job job;
  job.view.execution_id =
      "system-maintenance-" + std::to_string(s.session_operation_id) + "-" + std::to_string(s.sequence);
  job.view.scan_id = request.scan_id;
  job.view.task_id = request.task_id;
  job.view.queued_at_ms = s.area.time().unix_ms();
  job.reviewed = *item;
  job.sequence = s.sequence;
  job.prompt = request.authorization_prompt;
  job.conflict_keys = std::move(keys);
  job.requires_elevation = item->requires_elevation;
  job.sink = std::move(sink);
  const std::string execution_id = job.view.execution_id;
  s.jobs.push_back(std::move(job));
  s.prune();
  const auto queued = static_cast<std::uint64_t>(
      std::count_if(s.jobs.begin(), s.jobs.end(), [](const Job& j) { return j.view.status == JobStatus::queued; }));
  log::info(kMaintenanceLogTarget, "system_maintenance_job_enqueued",
            {{"operation_id", s.session_operation_id},
             {"execution_id", execution_id},
             {"task_id", request.task_id},
             {"revision", 1},
             {"state", "Queued"},
             {"requires_elevation", item->requires_elevation},
             {"queue_depth", queued}});
  Dispatched dispatched = s.dispatch();
  const Job* added = s.find(execution_id);
  if (added == nullptr) {
    return std::unexpected(refusal(CoreErrorCode::OperationFailed, "system maintenance job registration failed"));
  }
  SystemMaintenanceJob snapshot = added->view;
  registry.unlock();
  s.deliver_and_spawn(std::move(dispatched));
  return snapshot;
}

std::expected<SystemMaintenanceJob, CoreError> SystemMaintenanceExecutions::cancel(std::string_view execution_id) {
  State& s = *state_;
  if (base::text::trim_unicode_white_space(execution_id).empty()) {
    return std::unexpected(refusal(CoreErrorCode::InvalidInput, "system maintenance execution identifier is required"));
  }
  Update update;
  Dispatched dispatched;
  std::optional<std::uint64_t> ended;
  {
    std::lock_guard lock(s.mutex);
    Job* job = s.find(execution_id);
    if (job == nullptr)
      return std::unexpected(refusal(CoreErrorCode::InvalidInput, "system maintenance job is unknown"));
    auto& view = job->view;
    switch (view.status) {
      case JobStatus::finished:
        return view;
      case JobStatus::cancelling:
        return std::unexpected(
            refusal(CoreErrorCode::InvalidInput, "the running maintenance task cannot be cancelled safely"));
      case JobStatus::running:
        if (!view.cancelable) {
          return std::unexpected(
              refusal(CoreErrorCode::InvalidInput, "the running maintenance task cannot be cancelled safely"));
        }
        job->stop.request_stop();
        view.status = JobStatus::cancelling;
        view.cancelable = false;
        break;
      case JobStatus::queued:
        view.status = JobStatus::finished;
        view.cancelable = false;
        view.finished_at_ms = s.area.time().unix_ms();
        view.result = SystemMaintenanceTaskResult{
            view.task_id, SystemMaintenanceTaskStatus::failed,           Mutation::not_changed, false,
            false,        SystemMaintenanceFailureReason::user_cancelled};
        break;
    }
    view.revision = saturating_increment(view.revision);
    update = {job->sink, view};
    log::info(kMaintenanceLogTarget, "system_maintenance_job_cancel_requested",
              {{"operation_id", s.session ? std::to_string(s.session_operation_id) : std::string("none")},
               {"execution_id", view.execution_id},
               {"task_id", view.task_id},
               {"revision", view.revision},
               {"state", maintenance_log_name(view.status)}});
    s.prune();
    dispatched = s.dispatch();
    ended = s.end_session_if_idle();
  }
  State::log_session_end(ended);
  State::deliver(update);
  s.deliver_and_spawn(std::move(dispatched));
  return update.snapshot;
}

std::expected<SystemMaintenanceRuntime, CoreError> SystemMaintenanceExecutions::runtime() const {
  SystemMaintenanceRuntime runtime;
  runtime.catalog = state_->catalog.latest();
  std::lock_guard lock(state_->mutex);
  for (const Job& job : state_->jobs) runtime.executions.push_back(job.view);
  return runtime;
}

}  // namespace quillmere::core::maintenance
