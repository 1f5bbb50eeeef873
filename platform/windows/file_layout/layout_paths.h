#pragma once

// Full paths for the directories of a file layout, climbed from the parent
// links the layout gives, and which directories a scan cannot see: anything
// below a reparse point, a remote placeholder or a reserved metadata record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/layout_reader.h"

namespace quillmere::platform::windows::file_layout {

inline constexpr std::string_view kFileLayoutTarget = "quillmere_platform::windows::file_layout";
inline constexpr std::size_t kLayoutParentChainLimit = 4'096;

// A directory's path, or nothing when the scan cannot see it.
using LayoutDirectoryPath = std::optional<std::string>;

// Answers of one scan, so that each directory is climbed once.
using FileLayoutPathCache = std::unordered_map<std::uint64_t, LayoutDirectoryPath>;

// Fails Invalid with "directory_parent_cycle", "directory_parent_chain_limit_exceeded"
// or "directory_parent_missing", or Cancelled. The cache holds the root's answer before the first call.
[[nodiscard]] std::expected<LayoutDirectoryPath, FileLayoutError> resolve_layout_directory_path(
    std::uint64_t directory, std::uint64_t root_reference, std::string_view root_path,
    const std::unordered_map<std::uint64_t, FileLayoutDirectoryRecord>& directories, FileLayoutPathCache& cache,
    const LayoutCancellationCheck& is_cancelled, const LayoutPathRules& rules);

// The text before the first ":" of a reason (the whole text without one).
[[nodiscard]] std::string_view layout_reason_of(std::string_view text);

}  // namespace quillmere::platform::windows::file_layout
