#pragma once

// What a failed maintenance step means to the caller, and the log lines that
// report the steps of a finished elevated run.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/elevation/maintenance_helper_event.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kMaintenanceStepLogTarget =
    "quillmere_platform::system_maintenance_helper::step_diagnostics";

// The spelling log lines and failure texts use ("WindowsUpdate" for wuauserv ...).
[[nodiscard]] std::string_view maintenance_step_component_log_name(MaintenanceStepComponent component) noexcept;

// "maintenance step failed: component=... output_detail=...", with the code and
// failure reason the step's evidence gives; NotAttempted (callers set the state).
[[nodiscard]] error::PlatformError format_maintenance_step_failure(const MaintenanceStepDiagnostic& step);

// One "windows_maintenance_step_result" line per step, or one warning when there is none.
void log_maintenance_step_result(std::string_view session_id, std::string_view task_id, std::uint64_t request_id,
                                 std::span<const MaintenanceStepDiagnostic> steps);

}  // namespace quillmere::platform::elevation
