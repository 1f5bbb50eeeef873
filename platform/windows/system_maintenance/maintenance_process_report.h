#pragma once

// The report the application logs after each elevated maintenance task.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/elevation/maintenance_helper_event.h"

namespace quillmere::platform::windows::system_maintenance {

// The report of one task's elevated process: its steps' lines, then one line of what the process and
// its progress channel did. `stage` is written only for a failed task.
void log_maintenance_privileged_process_finished(std::string_view session_id, std::string_view task_id,
                                                 std::uint64_t request_id, bool completed,
                                                 std::optional<elevation::PrivilegedProcessFailureStage> stage,
                                                 const elevation::PrivilegedProcessDiagnostics& diagnostics);

}  // namespace quillmere::platform::windows::system_maintenance
