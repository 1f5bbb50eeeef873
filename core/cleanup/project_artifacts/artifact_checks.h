#pragma once

// What is done to one artifact directory: the check that it is a real folder
// strictly inside its project, its measurement (size, files, latest change,
// the first repository or key-pair entry met, what could not be measured),
// and the guard that holds back the sources lying in the coding agent's
// checkouts while its desktop application may write into them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/project_artifacts/project_walk.h"

namespace quillmere::core::cleanup::project_artifacts {

using ReportFileProgress =
    std::function<void(const std::filesystem::path& path, std::uint64_t file_count, std::uint64_t byte_count)>;

inline constexpr std::uint64_t kArtifactProgressBatchFiles = 128;

struct ArtifactDirectoryMeasurement {
  std::optional<std::int64_t> latest_modification_ms;
  std::optional<std::string> protected_entry;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;
  // Measured whole but not to be offered, and why (set by the scan's checks after the measurement).
  std::optional<CleanupSourceBlockReason> held_back;
  // What the check that held it back answered, for the run that finds it held back.
  std::string held_back_text{};
};

// ".git" in any letter case, or a name ending in "-keypair.json" (also that name alone).
[[nodiscard]] bool is_repository_or_keypair_file_name(std::string_view name) noexcept;

// The candidate's canonical path when it is a plain directory reached without
// links and strictly inside the project folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_artifact_directory(
    const std::filesystem::path& project_folder, const std::filesystem::path& candidate);

// Never fails: what cannot be measured, and a cancellation, raise the skipped count.
[[nodiscard]] ArtifactDirectoryMeasurement aggregate_artifact_directory(const std::filesystem::path& artifact,
                                                                        const ProbeCancelled& is_cancelled,
                                                                        const ReportVisitedPath& report_visited_path,
                                                                        const ReportFileProgress& report_file_progress);
// The walk the measurement falls back to when the bulk aggregate fails.
[[nodiscard]] ArtifactDirectoryMeasurement walk_artifact_directory(const std::filesystem::path& artifact,
                                                                   const ProbeCancelled& is_cancelled,
                                                                   const ReportVisitedPath& report_visited_path,
                                                                   const ReportFileProgress& report_file_progress);

// What the guard needs of a candidate.
struct GuardedArtifact {
  std::filesystem::path artifact_path;
  std::optional<std::filesystem::path> codex_checkout;
};
// Absent: not inspected; an error: the inspection failed; else the running names.
using CodexProcessCheck = std::optional<std::expected<std::vector<std::string>, std::string>>;

void guard_codex_worktree_sources(CleanupRuleScanResult& entry, std::span<const GuardedArtifact> candidates,
                                  const CodexProcessCheck& process_check);

[[nodiscard]] CleanupActionResult new_failed_cleanup_action_result(std::string rule_id, CleanupReasonCode reason);

}  // namespace quillmere::core::cleanup::project_artifacts
