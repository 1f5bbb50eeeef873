#pragma once

// The memory figures the monitor shows, from one memory reading: totals with the used
// percentage, and the running processes grouped into the 30 applications that hold the most.

#include <cstdint>
#include <expected>

#include "core/shared/error/core_error.h"
#include "core/system_resources/readings.h"

namespace quillmere::core::system_resources {

inline constexpr std::size_t kSummaryApplications = 30;

// "memory capacity is unavailable" (OperationFailed) for a total of 0.
std::expected<MemoryUsage, shared::error::CoreError> memory_usage_from_snapshot(
    const sources::NativeMemorySnapshot& snapshot);

MemoryProcessSummary summarize_memory_applications(const std::vector<sources::ProcessMemory>& processes,
                                                   std::uint32_t own_pid);

}  // namespace quillmere::core::system_resources
