#pragma once

// The Windows side of system maintenance: whether each task can run on this
// machine, and running one task to its end. The Explorer cache task runs here
// in the process; the ten others go to the elevated maintenance helper, whose
// recipe does the work, and are verified here afterwards.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/controlled_command.h"
#include "platform/elevation/maintenance_helper_event.h"
#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::system_maintenance {

inline constexpr std::string_view kWindowsMaintenanceLogTarget = "quillmere_platform::windows::system_maintenance";

using elevation::SystemMaintenancePhase;

struct SystemMaintenanceProgress {
  SystemMaintenancePhase phase = SystemMaintenancePhase::preparing;
  std::optional<std::uint8_t> current_step;
  std::optional<std::uint8_t> total_steps;
  std::optional<std::uint8_t> percent;
  friend bool operator==(const SystemMaintenanceProgress&, const SystemMaintenanceProgress&) = default;
};
using MaintenanceProgressSink = std::function<void(const SystemMaintenanceProgress&)>;
using MaintenanceCancellation = std::function<bool()>;

enum class WindowsMaintenanceDiagnostic : std::uint8_t { tool_unavailable, component_unavailable, check_failed };

struct WindowsMaintenanceInspection {
  std::string task_id;
  bool requires_elevation = true;
  bool available = false;
  // Present exactly when the task is unavailable.
  std::optional<WindowsMaintenanceDiagnostic> diagnostic;
  friend bool operator==(const WindowsMaintenanceInspection&, const WindowsMaintenanceInspection&) = default;
};

struct WindowsMaintenanceOutcome {
  std::string task_id;
  bool changed = true;
  bool verified = false;
  bool requires_restart = false;
  // Search index and update components are started and finish on their own; the others complete.
  bool started_only = false;
  friend bool operator==(const WindowsMaintenanceOutcome&, const WindowsMaintenanceOutcome&) = default;
};

// The helper's success: the process record and whether the recipe asked for a restart.
struct SystemMaintenanceHelperOutcome {
  elevation::PrivilegedProcessDiagnostics diagnostics;
  bool requires_restart = false;
};
// Runs one elevated task through the helper, forwarding its progress.
using ElevatedMaintenanceRunner = std::function<std::expected<SystemMaintenanceHelperOutcome, error::PlatformError>(
    std::string_view task_id, const MaintenanceProgressSink& progress, const MaintenanceCancellation& cancelled)>;

// The eleven task ids in catalog order.
[[nodiscard]] std::span<const std::string_view> windows_maintenance_task_ids() noexcept;

// Fails with "system maintenance task identifier is unsupported" unless every id is known.
[[nodiscard]] std::expected<void, error::PlatformError> parse_windows_maintenance_task_id(
    std::span<const std::string> task_ids);

// The Windows directory (a Windows path text) and PowerShell below it.
[[nodiscard]] std::expected<std::string, error::PlatformError> windows_directory_path(const api::WindowsApi& windows);
[[nodiscard]] std::string windows_powershell_path(std::string_view windows_directory);

// Whether the tool at a Windows path can run here: its path names a file (links followed, not a
// directory) behind which this machine finds a program it starts. The inspection offers a task
// only when its tools pass, and the run starts them only then, so the two always agree.
[[nodiscard]] bool windows_maintenance_tool_runs(const api::WindowsApi& windows, std::string_view windows_path);

enum class MaintenanceCommandEffect : std::uint8_t { read_only, may_mutate };

// Runs a program of the Windows machine by its Windows path; its standard output when it exits with 0.
[[nodiscard]] std::expected<std::string, error::PlatformError> run_maintenance_command(
    const api::WindowsApi& windows, std::string_view executable, const std::vector<std::string>& arguments,
    const MaintenanceCancellation& cancelled, std::string_view command_id, MaintenanceCommandEffect effect);

[[nodiscard]] std::expected<bool, error::PlatformError> query_maintenance_service(
    const api::WindowsApi& windows, std::string_view windows_directory, std::string_view service_name,
    const MaintenanceCancellation& cancelled);
[[nodiscard]] std::expected<bool, error::PlatformError> maintenance_service_is_running(
    const api::WindowsApi& windows, std::string_view windows_directory, std::string_view service_name,
    const MaintenanceCancellation& cancelled);
[[nodiscard]] std::expected<bool, error::PlatformError> query_explorer_running(
    const api::WindowsApi& windows, std::string_view windows_directory, const MaintenanceCancellation& cancelled);

[[nodiscard]] std::expected<std::vector<WindowsMaintenanceInspection>, error::PlatformError>
inspect_windows_maintenance_tasks(const api::WindowsApi& windows, std::span<const std::string> task_ids,
                                  const MaintenanceCancellation& cancelled);

// `elevated` runs the ten elevated tasks; the prompt is accepted and not used here.
[[nodiscard]] std::expected<WindowsMaintenanceOutcome, error::PlatformError> run_windows_maintenance_task(
    const api::WindowsApi& windows, std::string_view task_id, const MaintenanceCancellation& cancelled,
    std::string_view authorization_prompt, const MaintenanceProgressSink& progress,
    const ElevatedMaintenanceRunner& elevated);

}  // namespace quillmere::platform::windows::system_maintenance
