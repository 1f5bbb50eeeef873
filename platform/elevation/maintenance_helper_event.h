#pragma once

// Events the elevated maintenance helper sends back to the application, and
// the record of how the task's privileged process ran that its final events carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

// JSON text of one message, its line feed not counted.
inline constexpr std::size_t kMaintenanceMessageTextLimit = 131071;
// Characters of a failure's diagnostic sent in a failed event.
inline constexpr std::size_t kMaintenanceDiagnosticLimit = 1024;

enum class SystemMaintenancePhase : std::uint8_t {
  preparing,
  waiting_for_authorization,
  repairing_component_image,
  checking_system_files,
  checking_startup_disk,
  checking_system_disk,
  rebuilding_search_index,
  refreshing_shell_caches,
  restarting_finder,
  restarting_audio_service,
  restarting_services,
  repairing_print_queue,
  synchronizing_time,
  rebuilding_performance_counters,
  resetting_store_cache,
  refreshing_network,
  rebuilding_app_associations,
  repairing_permissions,
  restoring_defaults,
  verifying,
};

enum class PrivilegedProcessFailureStage : std::uint8_t { preparation, launch, wait, exit_code_read, process_exit };

enum class MaintenanceStepStage : std::uint8_t { execute, verify };
enum class MaintenanceStepResult : std::uint8_t { started, succeeded, failed };
enum class MaintenanceStepAction : std::uint8_t { query, restart, start, request_scan, stop, run, write, remove };
enum class MaintenanceStepComponent : std::uint8_t {
  bits,
  cryptsvc,
  wuauserv,
  uso_client,
  w_search,
  spooler,
  audiosrv,
  w32_time,
  dism,
  sfc,
  lodctr,
  lodctr_wow,
  winmgmt,
  performance_data,
  disk_check,
  ipconfig,
  store_cache,
  search_setting,
  print_queue,
};
enum class MaintenanceServiceStatus : std::uint8_t {
  stopped,
  start_pending,
  stop_pending,
  running,
  continue_pending,
  pause_pending,
  paused
};
enum class MaintenanceServiceStartType : std::uint8_t { boot, system, automatic, manual, disabled };

// A platform error code in its helper-message spelling.
struct WireErrorCode {
  error::PlatformErrorCode value = error::PlatformErrorCode::OperationFailed;
  friend bool operator==(const WireErrorCode&, const WireErrorCode&) = default;
};

struct MaintenanceStepDiagnostic {
  std::uint8_t index = 0;
  MaintenanceStepStage stage = MaintenanceStepStage::execute;
  std::optional<std::int32_t> exit_code;
  std::uint64_t output_bytes = 0;
  std::optional<std::string> output_detail;
  MaintenanceStepComponent component = MaintenanceStepComponent::bits;
  MaintenanceStepAction action = MaintenanceStepAction::query;
  MaintenanceStepResult result = MaintenanceStepResult::started;
  std::optional<MaintenanceServiceStatus> before;
  std::optional<MaintenanceServiceStatus> after;
  std::optional<MaintenanceServiceStartType> startup;
  bool state_query_failed = false;
  std::optional<std::int32_t> native_error;
  std::optional<std::int32_t> hresult;
  std::optional<std::int32_t> root_hresult;
  std::optional<std::uint32_t> error_category;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const MaintenanceStepDiagnostic&, const MaintenanceStepDiagnostic&) = default;
};

struct PrivilegedProcessDiagnostics {
  std::uint32_t wait_status = 0;
  std::optional<std::uint32_t> wait_error_code;
  bool exit_code_read_succeeded = false;
  std::uint32_t exit_code = 0;
  bool progress_channel_enabled = false;
  bool progress_channel_authenticated = false;
  bool progress_channel_failed = false;
  std::optional<std::int32_t> progress_channel_error_code;
  bool progress_channel_setup_failed = false;
  std::optional<std::int32_t> progress_channel_setup_error_code;
  std::uint32_t progress_rejected_connection_count = 0;
  std::uint32_t progress_event_count = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<MaintenanceStepDiagnostic> steps;
  friend bool operator==(const PrivilegedProcessDiagnostics&, const PrivilegedProcessDiagnostics&) = default;
};

struct MaintenanceReadyEvent {
  std::string protocol;
  std::string token;
  friend bool operator==(const MaintenanceReadyEvent&, const MaintenanceReadyEvent&) = default;
};
struct MaintenancePongEvent {
  std::string protocol;
  std::uint64_t request_id = 0;
  friend bool operator==(const MaintenancePongEvent&, const MaintenancePongEvent&) = default;
};
struct MaintenanceProgressEvent {
  std::string protocol;
  std::uint64_t request_id = 0;
  SystemMaintenancePhase phase = SystemMaintenancePhase::preparing;
  std::optional<std::uint8_t> current_step;
  std::optional<std::uint8_t> total_steps;
  std::optional<std::uint8_t> percent;
  friend bool operator==(const MaintenanceProgressEvent&, const MaintenanceProgressEvent&) = default;
};
struct MaintenanceCompletedEvent {
  std::string protocol;
  std::uint64_t request_id = 0;
  bool requires_restart = false;
  PrivilegedProcessDiagnostics diagnostics;
  friend bool operator==(const MaintenanceCompletedEvent&, const MaintenanceCompletedEvent&) = default;
};
struct MaintenanceFailedEvent {
  std::string protocol;
  std::uint64_t request_id = 0;
  WireErrorCode error_code;
  bool mutation_possible = false;
  std::string diagnostic;
  PrivilegedProcessFailureStage failure_stage = PrivilegedProcessFailureStage::preparation;
  std::optional<std::int32_t> native_error_code;
  std::optional<PrivilegedProcessDiagnostics> diagnostics;
  friend bool operator==(const MaintenanceFailedEvent&, const MaintenanceFailedEvent&) = default;
};
struct SystemMaintenanceHelperEvent
    : std::variant<MaintenanceReadyEvent, MaintenancePongEvent, MaintenanceProgressEvent, MaintenanceCompletedEvent,
                   MaintenanceFailedEvent> {
  using variant::variant;
};

// One JSON line without its line feed; trailing white space is allowed.
[[nodiscard]] std::expected<SystemMaintenanceHelperEvent, base::json::ReadError>
deserialize_system_maintenance_helper_event(std::string_view line);

// The compact JSON text of an event, without the line feed; refused when it
// would not fit one line.
[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_system_maintenance_helper_event(
    const SystemMaintenanceHelperEvent& event);

// A failure's message as a failed event carries it.
[[nodiscard]] std::string failed_event_diagnostic(std::string_view message);

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

template <>
struct Codec<platform::elevation::WireErrorCode> {
  static bool decode(const Val& v, platform::elevation::WireErrorCode& out, ReadError& error);
  static void encode(JsonWriter& writer, const platform::elevation::WireErrorCode& code);
};

template <>
struct Enum<platform::elevation::SystemMaintenancePhase> {
  static constexpr std::string_view name = "SystemMaintenancePhase";
  static constexpr std::array<std::string_view, 20> names{"preparing",
                                                          "waitingForAuthorization",
                                                          "repairingComponentImage",
                                                          "checkingSystemFiles",
                                                          "checkingStartupDisk",
                                                          "checkingSystemDisk",
                                                          "rebuildingSearchIndex",
                                                          "refreshingShellCaches",
                                                          "restartingFinder",
                                                          "restartingAudioService",
                                                          "restartingServices",
                                                          "repairingPrintQueue",
                                                          "synchronizingTime",
                                                          "rebuildingPerformanceCounters",
                                                          "resettingStoreCache",
                                                          "refreshingNetwork",
                                                          "rebuildingAppAssociations",
                                                          "repairingPermissions",
                                                          "restoringDefaults",
                                                          "verifying"};
};
template <>
struct Enum<platform::elevation::PrivilegedProcessFailureStage> {
  static constexpr std::string_view name = "PrivilegedProcessFailureStage";
  static constexpr std::array<std::string_view, 5> names{"preparation", "launch", "wait", "exitCodeRead",
                                                         "processExit"};
};
template <>
struct Enum<platform::elevation::MaintenanceStepStage> {
  static constexpr std::string_view name = "MaintenanceStepStage";
  static constexpr std::array<std::string_view, 2> names{"Execute", "Verify"};
};
template <>
struct Enum<platform::elevation::MaintenanceStepResult> {
  static constexpr std::string_view name = "MaintenanceStepResult";
  static constexpr std::array<std::string_view, 3> names{"Started", "Succeeded", "Failed"};
};
template <>
struct Enum<platform::elevation::MaintenanceStepAction> {
  static constexpr std::string_view name = "MaintenanceStepAction";
  static constexpr std::array<std::string_view, 8> names{"Query", "Restart", "Start", "RequestScan",
                                                         "Stop",  "Run",     "Write", "Delete"};
};
template <>
struct Enum<platform::elevation::MaintenanceStepComponent> {
  static constexpr std::string_view name = "MaintenanceStepComponent";
  static constexpr std::array<std::string_view, 19> names{
      "bits",      "cryptsvc", "wuauserv",   "usoClient",     "WSearch",   "Spooler", "Audiosrv",
      "W32Time",   "Dism",     "Sfc",        "Lodctr",        "LodctrWow", "Winmgmt", "PerformanceData",
      "DiskCheck", "Ipconfig", "StoreCache", "SearchSetting", "PrintQueue"};
};
template <>
struct Enum<platform::elevation::MaintenanceServiceStatus> {
  static constexpr std::string_view name = "MaintenanceServiceStatus";
  static constexpr std::array<std::string_view, 7> names{"Stopped",         "StartPending", "StopPending", "Running",
                                                         "ContinuePending", "PausePending", "Paused"};
};
template <>
struct Enum<platform::elevation::MaintenanceServiceStartType> {
  static constexpr std::string_view name = "MaintenanceServiceStartType";
  static constexpr std::array<std::string_view, 5> names{"Boot", "System", "Automatic", "Manual", "Disabled"};
};

template <>
struct Record<platform::elevation::MaintenanceStepDiagnostic> {
  using R = platform::elevation::MaintenanceStepDiagnostic;
  static constexpr std::string_view name = "MaintenanceStepDiagnostic";
  static constexpr auto fields =
      field_list(field("index", &R::index), field("stage", &R::stage), field("exitCode", &R::exit_code),
                 field("outputBytes", &R::output_bytes), field("outputDetail", &R::output_detail),
                 field("component", &R::component), field("action", &R::action), field("result", &R::result),
                 field("before", &R::before), field("after", &R::after), field("startup", &R::startup),
                 field("stateQueryFailed", &R::state_query_failed), field("nativeError", &R::native_error),
                 field("hresult", &R::hresult), field("rootHresult", &R::root_hresult),
                 field("errorCategory", &R::error_category), field("elapsedMs", &R::elapsed_ms));
};
template <>
struct Record<platform::elevation::PrivilegedProcessDiagnostics> {
  using R = platform::elevation::PrivilegedProcessDiagnostics;
  static constexpr std::string_view name = "PrivilegedProcessDiagnostics";
  static constexpr auto fields =
      field_list(field("waitStatus", &R::wait_status), field("waitErrorCode", &R::wait_error_code),
                 field("exitCodeReadSucceeded", &R::exit_code_read_succeeded), field("exitCode", &R::exit_code),
                 field("progressChannelEnabled", &R::progress_channel_enabled),
                 field("progressChannelAuthenticated", &R::progress_channel_authenticated),
                 field("progressChannelFailed", &R::progress_channel_failed),
                 field("progressChannelErrorCode", &R::progress_channel_error_code),
                 field("progressChannelSetupFailed", &R::progress_channel_setup_failed),
                 field("progressChannelSetupErrorCode", &R::progress_channel_setup_error_code),
                 field("progressRejectedConnectionCount", &R::progress_rejected_connection_count),
                 field("progressEventCount", &R::progress_event_count), field("elapsedMs", &R::elapsed_ms),
                 field("steps", &R::steps));
  // Newer helpers may report more about the process; the record tolerates it.
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<platform::elevation::MaintenanceReadyEvent> {
  using R = platform::elevation::MaintenanceReadyEvent;
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields = field_list(field("protocol", &R::protocol), field("token", &R::token));
};
template <>
struct Record<platform::elevation::MaintenancePongEvent> {
  using R = platform::elevation::MaintenancePongEvent;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = field_list(field("protocol", &R::protocol), field("requestId", &R::request_id));
};
template <>
struct Record<platform::elevation::MaintenanceProgressEvent> {
  using R = platform::elevation::MaintenanceProgressEvent;
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = field_list(field("protocol", &R::protocol), field("requestId", &R::request_id),
                                            field("phase", &R::phase), field("currentStep", &R::current_step),
                                            field("totalSteps", &R::total_steps), field("percent", &R::percent));
};
template <>
struct Record<platform::elevation::MaintenanceCompletedEvent> {
  using R = platform::elevation::MaintenanceCompletedEvent;
  static constexpr std::string_view name = "Completed";
  static constexpr auto fields =
      field_list(field("protocol", &R::protocol), field("requestId", &R::request_id),
                 field("requiresRestart", &R::requires_restart), field("diagnostics", &R::diagnostics));
};
template <>
struct Record<platform::elevation::MaintenanceFailedEvent> {
  using R = platform::elevation::MaintenanceFailedEvent;
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields =
      field_list(field("protocol", &R::protocol), field("requestId", &R::request_id),
                 field("errorCode", &R::error_code), field("mutationPossible", &R::mutation_possible),
                 field("diagnostic", &R::diagnostic), field("failureStage", &R::failure_stage),
                 field("nativeErrorCode", &R::native_error_code), field("diagnostics", &R::diagnostics));
};
template <>
struct Union<platform::elevation::SystemMaintenanceHelperEvent> {
  static constexpr std::string_view name = "SystemMaintenanceHelperEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> names{"ready", "pong", "progress", "completed", "failed"};
};

}  // namespace quillmere::base::json
