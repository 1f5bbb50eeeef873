#pragma once

// The process-control snapshot as this host builds it from /proc.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/processes/proc_processes.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::platform::system_resources {

// The owner class of each process is judged against this process's user and login session.
ProcessControlSnapshot process_control_records_from(const std::vector<linux::processes::ProcProcess>& processes,
                                                    std::uint32_t own_uid, std::optional<std::uint32_t> own_session);

}  // namespace quillmere::platform::system_resources
