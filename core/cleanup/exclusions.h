#pragma once

// The folders the user asked cleanup to leave alone, checked once and turned
// into protected roots every scan, measurement and deletion tests against. A
// single unusable path refuses the whole request, so nothing ever runs with a
// silently weaker exclusion list.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"

namespace quillmere::core::cleanup {

inline constexpr std::size_t kMaximumCleanupExclusions = 50;
inline constexpr std::string_view kExclusionsLogTarget = "quillmere_core::cleanup::exclusions";

struct CleanupExclusionPolicy {
  // No root lies within another; a missing folder is kept as written, so it is
  // protected again should it come back.
  std::vector<std::filesystem::path> protected_roots;

  [[nodiscard]] bool empty() const noexcept { return protected_roots.empty(); }
};

[[nodiscard]] std::expected<CleanupExclusionPolicy, shared::error::CoreError> resolve_cleanup_exclusions(
    std::span<const std::string> requested);
// The path is a protected root or lies inside one.
[[nodiscard]] bool cleanup_exclusion_policy_contains(const CleanupExclusionPolicy& policy,
                                                     const std::filesystem::path& path);
// As contains, or a protected root lies inside the path.
[[nodiscard]] bool cleanup_exclusion_policy_overlaps(const CleanupExclusionPolicy& policy,
                                                     const std::filesystem::path& path);

}  // namespace quillmere::core::cleanup
