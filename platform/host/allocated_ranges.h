#pragma once

// Whether a file has any data on disk at all, asked of the file system rather than read (a file of
// holes only reads as zeros without holding any).

#include <cstdint>
#include <expected>

#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

enum class AllocatedRangeState : std::uint8_t { NoAllocatedData, HasAllocatedData, Indeterminate };

// Whether the open file has any allocated data within its first `length`
// bytes. Length 0 has none; a negative length, or a file system that cannot
// say, is Indeterminate.
[[nodiscard]] std::expected<AllocatedRangeState, error::PlatformError> query_file_allocated_ranges(
    NativeDescriptor file, std::int64_t length);

}  // namespace quillmere::platform::host
