#pragma once

// The folders a user wants left out of a storage scan: checked, reduced to the
// roots that matter for the scan root, and fingerprinted as a whole so that a
// cached scan made with other exclusions is not reused.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"

namespace quillmere::core::filesystem {

inline constexpr std::size_t kScanExclusionLimit = 50;

struct ResolvedScanExclusions {
  // Roots inside the scan root or containing it; none lies within another.
  std::vector<std::string> roots;
  std::uint64_t root_count = 0;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t requested_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t outside_count = 0;
};

[[nodiscard]] std::expected<ResolvedScanExclusions, shared::error::CoreError> resolve_storage_scan_exclusions(
    std::string_view scan_root, const std::vector<std::string>& requested_paths);

// Appends to `roots` every path lying strictly inside `root` (other scan roots
// that are scanned in their own turn); answers how many were appended.
std::uint64_t scan_exclusions_for_root(std::vector<std::string>& roots, std::string_view root,
                                       const std::vector<std::string>& paths);

[[nodiscard]] bool path_matches_any_scan_exclusion(const std::vector<std::string>& roots, std::string_view path);

}  // namespace quillmere::core::filesystem
