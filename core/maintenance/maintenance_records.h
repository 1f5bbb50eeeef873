#pragma once

// The records of system maintenance as the front end reads them: the task
// catalog a scan finds, the jobs that run one task each, their progress and
// outcome, the runtime picture that joins the two, and the request that runs
// a task. Every optional value is written as null, never left out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/shared/platforms/host_platform.h"
#include "platform/elevation/maintenance_helper_event.h"

namespace quillmere::core::maintenance {

using platform::elevation::SystemMaintenancePhase;

enum class SystemMaintenanceCategory : std::uint8_t { network, search_and_interface, system_repair };
enum class SystemMaintenanceRiskLevel : std::uint8_t { standard, caution };
enum class SystemMaintenanceStatus : std::uint8_t { healthy, recommended, available, unavailable };
enum class SystemMaintenanceDiagnostic : std::uint8_t {
  access_denied,
  application_running,
  check_failed,
  component_unavailable,
  tool_unavailable,
  unsupported_version,
};
using SystemMaintenancePlatform = core::shared::HostPlatform;
enum class SystemMaintenanceJobStatus : std::uint8_t { queued, running, cancelling, finished };
enum class SystemMaintenanceTaskStatus : std::uint8_t { completed, started, failed };
enum class SystemMaintenanceMutationState : std::uint8_t { not_changed, changed, may_have_changed };
enum class SystemMaintenanceFailureReason : std::uint8_t {
  permission_denied,
  unsupported,
  verification_failed,
  verification_permission_denied,
  tool_unavailable,
  service_disabled,
  service_unavailable,
  dependency_unavailable,
  service_busy,
  timed_out,
  platform_failure,
  user_cancelled,
};

struct SystemMaintenanceTask {
  std::string task_id;
  SystemMaintenanceCategory category = SystemMaintenanceCategory::system_repair;
  SystemMaintenanceRiskLevel risk_level = SystemMaintenanceRiskLevel::standard;
  SystemMaintenanceStatus status = SystemMaintenanceStatus::unavailable;
  bool requires_elevation = false;
  bool requires_restart = false;
  std::uint64_t estimated_duration_seconds = 0;
  std::optional<SystemMaintenanceDiagnostic> diagnostic;
  friend bool operator==(const SystemMaintenanceTask&, const SystemMaintenanceTask&) = default;
};

struct SystemMaintenanceSummary {
  std::uint64_t item_count = 0;
  std::uint64_t recommended_count = 0;
  std::uint64_t available_count = 0;
  std::uint64_t healthy_count = 0;
  std::uint64_t unavailable_count = 0;
  friend bool operator==(const SystemMaintenanceSummary&, const SystemMaintenanceSummary&) = default;
};

struct SystemMaintenanceCatalog {
  std::uint32_t schema_version = 1;
  std::string scan_id;
  SystemMaintenancePlatform platform = SystemMaintenancePlatform::windows;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<SystemMaintenanceTask> items;
  SystemMaintenanceSummary summary;
  friend bool operator==(const SystemMaintenanceCatalog&, const SystemMaintenanceCatalog&) = default;
};

struct SystemMaintenanceJobProgress {
  SystemMaintenancePhase phase = SystemMaintenancePhase::preparing;
  std::optional<std::uint8_t> current_step;
  std::optional<std::uint8_t> total_steps;
  std::optional<std::uint8_t> percent;
  friend bool operator==(const SystemMaintenanceJobProgress&, const SystemMaintenanceJobProgress&) = default;
};

struct SystemMaintenanceTaskResult {
  std::string task_id;
  SystemMaintenanceTaskStatus status = SystemMaintenanceTaskStatus::failed;
  SystemMaintenanceMutationState mutation_state = SystemMaintenanceMutationState::not_changed;
  bool verified = false;
  bool requires_restart = false;
  std::optional<SystemMaintenanceFailureReason> failure_reason;
  friend bool operator==(const SystemMaintenanceTaskResult&, const SystemMaintenanceTaskResult&) = default;
};

struct SystemMaintenanceJob {
  std::string execution_id;
  std::string scan_id;
  std::string task_id;
  std::uint64_t revision = 1;
  SystemMaintenanceJobStatus status = SystemMaintenanceJobStatus::queued;
  bool cancelable = true;
  std::uint64_t queued_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<SystemMaintenanceJobProgress> progress;
  std::optional<SystemMaintenanceTaskResult> result;
  friend bool operator==(const SystemMaintenanceJob&, const SystemMaintenanceJob&) = default;
};

struct SystemMaintenanceRuntime {
  std::optional<SystemMaintenanceCatalog> catalog;
  std::vector<SystemMaintenanceJob> executions;
  friend bool operator==(const SystemMaintenanceRuntime&, const SystemMaintenanceRuntime&) = default;
};

struct SystemMaintenanceExecutionRequest {
  std::string scan_id;
  std::string task_id;
  std::string authorization_prompt;
  friend bool operator==(const SystemMaintenanceExecutionRequest&, const SystemMaintenanceExecutionRequest&) = default;
};

// The log spelling of an enumeration value: its JSON name with a capital first letter.
template <class E>
[[nodiscard]] std::string maintenance_log_name(E value) {
  std::string name(base::json::Enum<E>::names[static_cast<std::size_t>(value)]);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace quillmere::core::maintenance

namespace quillmere::base::json {

template <>
struct Enum<core::maintenance::SystemMaintenanceCategory> {
  static constexpr std::string_view name = "SystemMaintenanceCategory";
  static constexpr std::array<std::string_view, 3> names{"network", "searchAndInterface", "systemRepair"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceRiskLevel> {
  static constexpr std::string_view name = "SystemMaintenanceRiskLevel";
  static constexpr std::array<std::string_view, 2> names{"standard", "caution"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceStatus> {
  static constexpr std::string_view name = "SystemMaintenanceStatus";
  static constexpr std::array<std::string_view, 4> names{"healthy", "recommended", "available", "unavailable"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceDiagnostic> {
  static constexpr std::string_view name = "SystemMaintenanceDiagnostic";
  static constexpr std::array<std::string_view, 6> names{"accessDenied",    "applicationRunning",
                                                         "checkFailed",     "componentUnavailable",
                                                         "toolUnavailable", "unsupportedVersion"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceJobStatus> {
  static constexpr std::string_view name = "SystemMaintenanceJobStatus";
  static constexpr std::array<std::string_view, 4> names{"queued", "running", "cancelling", "finished"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceTaskStatus> {
  static constexpr std::string_view name = "SystemMaintenanceTaskStatus";
  static constexpr std::array<std::string_view, 3> names{"completed", "started", "failed"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceMutationState> {
  static constexpr std::string_view name = "SystemMaintenanceMutationState";
  static constexpr std::array<std::string_view, 3> names{"notChanged", "changed", "mayHaveChanged"};
};
template <>
struct Enum<core::maintenance::SystemMaintenanceFailureReason> {
  static constexpr std::string_view name = "SystemMaintenanceFailureReason";
  static constexpr std::array<std::string_view, 12> names{
      "permissionDenied", "unsupported",     "verificationFailed", "verificationPermissionDenied",
      "toolUnavailable",  "serviceDisabled", "serviceUnavailable", "dependencyUnavailable",
      "serviceBusy",      "timedOut",        "platformFailure",    "userCancelled"};
};

template <>
struct Record<core::maintenance::SystemMaintenanceTask> {
  using R = core::maintenance::SystemMaintenanceTask;
  static constexpr std::string_view name = "SystemMaintenanceTask";
  static constexpr auto fields = field_list(
      field("taskId", &R::task_id),
      field("category", &R::category),
      field("riskLevel", &R::risk_level),
      field("status", &R::status),
      field("requiresElevation", &R::requires_elevation),
      field("requiresRestart", &R::requires_restart),
      field("estimatedDurationSeconds", &R::estimated_duration_seconds),
      field("diagnostic", &R::diagnostic));
};
template <>
struct Record<core::maintenance::SystemMaintenanceSummary> {
  using R = core::maintenance::SystemMaintenanceSummary;
  static constexpr std::string_view name = "SystemMaintenanceSummary";
  static constexpr auto fields = field_list(
      field("itemCount", &R::item_count),
      field("recommendedCount", &R::recommended_count),
      field("availableCount", &R::available_count),
      field("healthyCount", &R::healthy_count),
      field("unavailableCount", &R::unavailable_count));
};
template <>
struct Record<core::maintenance::SystemMaintenanceCatalog> {
  using R = core::maintenance::SystemMaintenanceCatalog;
  static constexpr std::string_view name = "SystemMaintenanceCatalog";
  static constexpr auto fields = field_list(
      field("schemaVersion", &R::schema_version),
      field("scanId", &R::scan_id),
      field("platform", &R::platform),
      field("scannedAtMs", &R::scanned_at_ms),
      field("elapsedMs", &R::elapsed_ms),
      field("items", &R::items),
      field("summary", &R::summary));
};
template <>
struct Record<core::maintenance::SystemMaintenanceJobProgress> {
  using R = core::maintenance::SystemMaintenanceJobProgress;
  static constexpr std::string_view name = "SystemMaintenanceJobProgress";
  static constexpr auto fields = field_list(
      field("phase", &R::phase),
      field("currentStep", &R::current_step),
      field("totalSteps", &R::total_steps),
      field("percent", &R::percent));
};
template <>
struct Record<core::maintenance::SystemMaintenanceTaskResult> {
  using R = core::maintenance::SystemMaintenanceTaskResult;
  static constexpr std::string_view name = "SystemMaintenanceTaskResult";
  static constexpr auto fields = field_list(
      field("taskId", &R::task_id),
      field("status", &R::status),
      field("mutationState", &R::mutation_state),
      field("verified", &R::verified),
      field("requiresRestart", &R::requires_restart),
      field("failureReason", &R::failure_reason));
};
template <>
struct Record<core::maintenance::SystemMaintenanceJob> {
  using R = core::maintenance::SystemMaintenanceJob;
  static constexpr std::string_view name = "SystemMaintenanceJob";
  static constexpr auto fields = field_list(
      field("executionId", &R::execution_id),
      field("scanId", &R::scan_id),
      field("taskId", &R::task_id),
      field("revision", &R::revision),
      field("status", &R::status),
      field("cancelable", &R::cancelable),
      field("queuedAtMs", &R::queued_at_ms),
      field("startedAtMs", &R::started_at_ms),
      field("finishedAtMs", &R::finished_at_ms),
      field("progress", &R::progress),
      field("result", &R::result));
};
template <>
struct Record<core::maintenance::SystemMaintenanceRuntime> {
  using R = core::maintenance::SystemMaintenanceRuntime;
  static constexpr std::string_view name = "SystemMaintenanceRuntime";
  static constexpr auto fields = field_list(field("catalog", &R::catalog), field("executions", &R::executions));
};
template <>
struct Record<core::maintenance::SystemMaintenanceExecutionRequest> {
  using R = core::maintenance::SystemMaintenanceExecutionRequest;
  static constexpr std::string_view name = "SystemMaintenanceExecutionRequest";
  static constexpr auto fields = field_list(
      field("scanId", &R::scan_id),
      field("taskId", &R::task_id),
      field("authorizationPrompt", &R::authorization_prompt));
};

}  // namespace quillmere::base::json
