#pragma once

// Running a prepared uninstall batch: every plan is resolved against a catalog
// scanned at the start of the run and its items are compared with a fresh
// inspection, so what runs is what the machine holds now (the plan's digest
// only shows the plan came back unaltered). Applications run one after the
// other on the operation runner; a failure of one is that application's result
// and the batch goes on; a cancelled batch gives cancelled results for the
// applications it did not reach and is still recorded in the history.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/applications/uninstall/uninstall_inspection.h"
#include "core/applications/uninstall/uninstall_preflight.h"
#include "core/history/history_store.h"
#include "core/operations/operation_runner.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::applications::uninstall {

// How the application's processes are recognised: by the executables the
// inventory knows, else only by name keys. Name keys serve to hold an
// uninstall back while the application seems to run, never to close anything.
struct UninstallCloseTarget {
  std::vector<std::string> executable_paths;
  std::vector<std::string> process_keys;
};
[[nodiscard]] UninstallCloseTarget build_uninstall_close_target(const ApplicationUninstallCandidate& candidate);

// What the native uninstaller's wait answered.
enum class NativeUninstallAnswer : std::uint8_t { completed, completed_restart_required, user_cancelled, detached };
using NativeUninstallOutcome = std::expected<NativeUninstallAnswer, ApplicationUninstallFailureReason>;

struct UninstallExecutionEntry {
  std::optional<NativeComponentInspection> inspection;
  ApplicationUninstallPlanResult preflight;
  std::optional<UninstallCloseTarget> close_target;
};

// The plan's application as the catalog shows it now, inspected again at `now_ms` (Unix ms).
[[nodiscard]] std::expected<UninstallExecutionEntry, std::string> resolve_uninstall_plan_against_catalog(
    const ApplicationUninstallPlan& plan, const ApplicationUninstallCatalog& catalog,
    const RegistrationStateQuery& query_state, std::uint64_t now_ms);

// Told the process id of an uninstaller the program started, once it runs and before the wait.
using UninstallerStarted = std::function<void(std::uint32_t pid)>;

struct UninstallExecutionServices {
  // Whether a process of the target runs now; a text when that cannot be told.
  std::function<std::expected<bool, std::string>(const UninstallCloseTarget&)> target_running;
  // Runs the native uninstall, telling `started` of an uninstaller it starts itself.
  std::function<NativeUninstallOutcome(const NativeComponentInspection&, const std::string& plan_id,
                                       const std::stop_token&, const UninstallerStarted& started)>
      run_native;
};

// Never fails: every problem becomes the application's failure reason.
[[nodiscard]] ApplicationUninstallPlanResult uninstall_planned_application(const ApplicationUninstallPlan& plan,
                                                                           const UninstallExecutionEntry& entry,
                                                                           const UninstallExecutionServices& services,
                                                                           const std::stop_token& stop,
                                                                           const UninstallerStarted& started = {});

struct ApplicationUninstallBatchResult {
  std::string batch_id;
  std::uint64_t expected_bytes = 0;
  std::uint64_t previewed_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t selected_application_count = 0;
  std::uint64_t previewed_application_count = 0;
  std::uint64_t affected_application_count = 0;
  std::uint64_t failed_application_count = 0;
  std::uint64_t previewed_item_count = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  bool released_bytes_is_estimate = false;
  bool restart_required = false;
  bool dry_run = true;
  std::vector<ApplicationUninstallPlanResult> results;
};

// The applications a run took off the machine: their binary was removed or their own uninstaller
// completed (or found its component already gone). None for a dry run.
[[nodiscard]] std::vector<std::string> uninstalled_application_ids(const ApplicationUninstallBatchResult& result);

[[nodiscard]] ApplicationUninstallBatchResult summarize_uninstall_batch_results(
    const ApplicationUninstallBatchPlan& batch, bool dry_run, std::vector<ApplicationUninstallPlanResult> results);

// None (and a warning) when plans and results differ in number or an
// application is missing from the catalog.
[[nodiscard]] std::optional<history::OperationRecord> build_uninstall_history_record(
    std::uint64_t operation_id, std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
    const ApplicationUninstallBatchPlan& batch, const std::vector<ApplicationUninstallPlanResult>& results,
    const std::vector<ApplicationUninstallCandidate>& candidates);

enum class ApplicationUninstallExecutionStage : std::uint8_t { validating, uninstalling, finalizing };
enum class ApplicationUninstallOutcome : std::uint8_t { completed, cancelled, failed };

struct ApplicationUninstallCompletedApplication {
  std::string application_id;
  ApplicationUninstallOutcome status = ApplicationUninstallOutcome::completed;
  std::uint64_t released_bytes = 0;
  friend bool operator==(const ApplicationUninstallCompletedApplication&,
                         const ApplicationUninstallCompletedApplication&) = default;
};

struct ApplicationUninstallExecutionProgressEvent {
  ApplicationUninstallExecutionStage stage = ApplicationUninstallExecutionStage::validating;
  std::optional<std::string> current_application_id;
  std::vector<ApplicationUninstallCompletedApplication> completed_applications;
  std::uint64_t completed_application_count = 0;
  std::uint64_t total_application_count = 0;
  std::uint64_t affected_application_count = 0;
  std::uint64_t failed_application_count = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

struct UninstallBatchServices {
  std::function<std::expected<ApplicationUninstallCatalog, shared::error::CoreError>(std::uint64_t operation_id,
                                                                                     const std::stop_token&)>
      scan_catalog;
  RegistrationStateQuery query_state;
  UninstallExecutionServices execution;
  std::function<void(const ApplicationUninstallExecutionProgressEvent&)> progress;
};

// Runs on the program's `area` services (the operation, the history and the clock).
[[nodiscard]] std::expected<ApplicationUninstallBatchResult, shared::error::CoreError> run_application_uninstall_batch(
    const ApplicationUninstallBatchPlan& batch, bool dry_run, const UninstallBatchServices& services,
    const operations::AreaServices& area);

// Whether the uninstaller still runs: the same process id, started at the same time, running the
// same file.
using UninstallerLookup = std::function<bool(const history::UninstallerProcess&)>;
// Whether the uninstaller still runs among the view's processes as they run now.
[[nodiscard]] bool uninstaller_still_runs(const platform::system_resources::ProcessView& processes,
                                          const history::UninstallerProcess& uninstaller);
// The lookup over the view (kept by reference: the view outlives the lookup, as the program's does).
[[nodiscard]] UninstallerLookup uninstaller_lookup(const platform::system_resources::ProcessView& processes);

// Settles the application of a batch the program stopped in (the check its note kept): one whose
// uninstaller (as the note kept it) still runs is still running, and is settled later
// (`settle_running_uninstalls`); else against one fresh catalog scan: an application no longer
// registered was uninstalled, its native component completed as a finished uninstall reports it;
// one still registered (or a scan that is not complete) leaves it failed, cut short. For the
// recovery at start (`operations::NoteRecovery::judges`).
[[nodiscard]] history::OperationRecord judge_stopped_uninstall(
    history::OperationRecord record, const operations::StoppedItems& stopped,
    const std::function<std::expected<ApplicationUninstallCatalog, shared::error::CoreError>()>& scan_catalog,
    const UninstallerLookup& still_runs);

// The later look at uninstalls recorded still running: each whose uninstaller has ended since is
// settled against `catalog` (a complete scan taken after it ended) and its record rewritten in
// `history`: the application gone, completed; still registered, failed (its removal unconfirmed).
// Answers the applications whose uninstaller still runs, which the catalog does not offer. A
// history that cannot be read or written is logged and leaves the records as they are.
[[nodiscard]] std::set<std::string> settle_running_uninstalls(history::HistoryStore& history,
                                                             const ApplicationUninstallCatalog& catalog,
                                                             const UninstallerLookup& still_runs);

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

template <>
struct Enum<core::applications::uninstall::ApplicationUninstallExecutionStage> {
  static constexpr std::string_view name = "ApplicationUninstallExecutionStage";
  static constexpr std::array<std::string_view, 3> names{"validating", "uninstalling", "finalizing"};
};
template <>
struct Enum<core::applications::uninstall::ApplicationUninstallOutcome> {
  static constexpr std::string_view name = "ApplicationUninstallOutcome";
  static constexpr std::array<std::string_view, 3> names{"completed", "cancelled", "failed"};
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCompletedApplication> {
  using T = core::applications::uninstall::ApplicationUninstallCompletedApplication;
  static constexpr std::string_view name = "ApplicationUninstallCompletedApplication";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id), field("status", &T::status),
                                            field("releasedBytes", &T::released_bytes));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallExecutionProgressEvent> {
  using T = core::applications::uninstall::ApplicationUninstallExecutionProgressEvent;
  static constexpr std::string_view name = "ApplicationUninstallExecutionProgressEvent";
  static constexpr auto fields = field_list(
      field("stage", &T::stage),
      field("currentApplicationId", &T::current_application_id),
      field("completedApplications", &T::completed_applications),
      field("completedApplicationCount", &T::completed_application_count),
      field("totalApplicationCount", &T::total_application_count),
      field("affectedApplicationCount", &T::affected_application_count),
      field("failedApplicationCount", &T::failed_application_count),
      field("releasedBytes", &T::released_bytes),
      field("elapsedMs", &T::elapsed_ms));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallBatchResult> {
  using T = core::applications::uninstall::ApplicationUninstallBatchResult;
  static constexpr std::string_view name = "ApplicationUninstallBatchResult";
  static constexpr auto fields = field_list(
      field("batchId", &T::batch_id),
      field("expectedBytes", &T::expected_bytes),
      field("previewedBytes", &T::previewed_bytes),
      field("releasedBytes", &T::released_bytes),
      field("selectedApplicationCount", &T::selected_application_count),
      field("previewedApplicationCount", &T::previewed_application_count),
      field("affectedApplicationCount", &T::affected_application_count),
      field("failedApplicationCount", &T::failed_application_count),
      field("previewedItemCount", &T::previewed_item_count),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      field("releasedBytesIsEstimate", &T::released_bytes_is_estimate),
      field("restartRequired", &T::restart_required),
      field("dryRun", &T::dry_run),
      field("results", &T::results));
};

}  // namespace quillmere::base::json
