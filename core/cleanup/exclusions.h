#pragma once

// The folders the user asked cleanup to leave alone, checked once and turned
// into protected roots every scan, measurement and deletion tests against. A
// single unusable path refuses the whole request, so nothing ever runs with a
// silently weaker exclusion list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "platform/host/file_status.h"

namespace quillmere::core::cleanup {

inline constexpr std::size_t kMaximumCleanupExclusions = 50;
inline constexpr std::string_view kExclusionsLogTarget = "quillmere_core::cleanup::exclusions";

// The files the user's running programs hold (open, mapped, or as their working folder), read
// once per scan and once per run from the program's view of what runs. An entry a rule would take
// that is one of them, or lies in a held folder, is left out: counted as skipped, and named with
// that reason (the first kMaximumInUseNamed of each rule).
class FilesInUse {
 public:
  static constexpr std::size_t kMaximumInUseNamed = 16;

  FilesInUse() = default;
  explicit FilesInUse(std::vector<platform::host::FileIdentity> files);

  [[nodiscard]] bool holds(const platform::host::FileIdentity& file) const;
  [[nodiscard]] bool empty() const noexcept { return files_.empty(); }
  // Notes that the rule of this index left `path` out because it is in use (walks note from
  // several threads at once).
  void note_left_out(std::uint64_t rule_index, std::string path);
  [[nodiscard]] std::vector<std::string> left_out(std::uint64_t rule_index) const;

 private:
  std::vector<platform::host::FileIdentity> files_;  // ascending by device, then inode
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::vector<std::string>> left_out_;
};

struct CleanupExclusionPolicy {
  // No root lies within another; a missing folder is kept as written, so it is
  // protected again should it come back.
  std::vector<std::filesystem::path> protected_roots;
  // What running programs hold; none when nothing was read (nothing is known to be held).
  std::shared_ptr<FilesInUse> in_use;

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
