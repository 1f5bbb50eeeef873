#pragma once

// Maintenance jobs: each accepted request becomes a job in the process's
// execution registry; at most two run at once, never two of the same task and
// never two that need elevation, each on a worker thread of its own. Every
// change of a job is handed to the job's update sink.
//
// The execution session (an operation that claims file mutation and the
// maintenance session exclusively) is opened outside the registry lock, so a
// request that has to wait for a running cleanup or catalog scan never holds
// up cancellations or runtime reads meanwhile. Each job's task runs on the
// operation runner as a part of the session's operation: the runner notes it
// before the task begins, re-checks it against the catalog the user reviewed,
// and its outcome is the job's result. The registry maps the page's execution
// id to that run and keeps the job record the page reads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/maintenance/maintenance_records.h"
#include "core/maintenance/task_catalog.h"
#include "core/operations/area_services.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/error/platform_error.h"
#include "platform/windows/system_maintenance/maintenance_tasks.h"

namespace quillmere::core::maintenance {

using platform::windows::system_maintenance::SystemMaintenanceProgress;

inline constexpr std::size_t kMaxRunningMaintenanceJobs = 2;
inline constexpr std::size_t kMaxFinishedMaintenanceJobs = 64;
inline constexpr std::size_t kMaxAuthorizationPromptCharacters = 240;

struct SystemMaintenanceTaskOutcome {
  std::string task_id;
  SystemMaintenanceMutationState mutation_state = SystemMaintenanceMutationState::changed;
  bool verified = false;
  bool requires_restart = false;
  SystemMaintenanceTaskStatus status = SystemMaintenanceTaskStatus::completed;
};

using MaintenanceTaskRunner = std::function<std::expected<SystemMaintenanceTaskOutcome, platform::error::PlatformError>(
    std::string_view task_id, const std::function<bool()>& cancelled, std::string_view authorization_prompt,
    const std::function<void(const SystemMaintenanceProgress&)>& progress)>;
using SystemMaintenanceJobSink = std::function<void(const SystemMaintenanceJob&)>;

class SystemMaintenanceExecutions {
 public:
  // `area` (the program's services: the coordinator and its note book) must outlive the executions.
  SystemMaintenanceExecutions(const operations::AreaServices& area, SystemMaintenanceCatalogSession& catalog,
                              MaintenanceTaskRunner runner);
  // Waits for the running workers.
  ~SystemMaintenanceExecutions();
  SystemMaintenanceExecutions(const SystemMaintenanceExecutions&) = delete;
  SystemMaintenanceExecutions& operator=(const SystemMaintenanceExecutions&) = delete;

  // The new job as it stands after the dispatcher ran (possibly running).
  [[nodiscard]] std::expected<SystemMaintenanceJob, shared::error::CoreError> enqueue(
      const SystemMaintenanceExecutionRequest& request, SystemMaintenanceJobSink sink);
  [[nodiscard]] std::expected<SystemMaintenanceJob, shared::error::CoreError> cancel(std::string_view execution_id);
  [[nodiscard]] std::expected<SystemMaintenanceRuntime, shared::error::CoreError> runtime() const;

  // Blocks until every worker started so far has ended (tests, shutdown).
  void wait_for_workers();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::core::maintenance
