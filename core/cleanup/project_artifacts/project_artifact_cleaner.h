#pragma once

// The project-artifact cleaner as the cleanup shows it: one entry per rule,
// with the measured artifact directories as sources the user may pick one by
// one, and an execution that scans afresh and checks each directory again,
// step by step, right before the deletion engine removes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/project_artifacts/project_scan.h"
#include "core/cleanup/special_cleaners.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::cleanup::project_artifacts {

// What the cleaner reads of the coding agent; tests give their own.
struct ProjectArtifactCleanerServices {
  ProjectScanServices scan;
  std::function<std::optional<std::filesystem::path>()> resolve_codex_home{};
  std::function<std::expected<std::vector<std::string>, std::string>()> running_codex_processes{};
  // The checkout's Git administrative folder while its two-way link holds.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& checkout)> read_checkout_gitdir{};
};

// This host's services; whether the coding agent runs is asked of the program's view `processes`.
[[nodiscard]] ProjectArtifactCleanerServices default_project_artifact_cleaner_services(
    std::shared_ptr<project_roots::ProjectRootIndex> index, platform::system_resources::ProcessView processes,
    const platform::host::Clock& clock);

struct ProjectArtifactPreviewRequest {
  std::vector<std::string> roots;
  bool deep = false;
  ProbeCancelled is_cancelled;
  ReportVisitedPath report_visited_path;
  ReportFileProgress report_file_progress;
  CleanupExclusionPolicy exclusions;
};

// One entry per rule, in catalog order; never fails.
[[nodiscard]] std::vector<CleanupRuleScanResult> preview_project_artifacts(
    std::span<const ProjectArtifactRuleSource> rules, const ProjectArtifactPreviewRequest& request,
    const ProjectArtifactCleanerServices& services);

// The entry of one rule scan before the worktree guard.
[[nodiscard]] CleanupRuleScanResult project_artifact_rule_entry(const ProjectArtifactRuleScan& scan,
                                                                bool scan_incomplete, std::uint64_t elapsed_ms);

[[nodiscard]] std::expected<ProjectArtifactScan, std::string> preflight_project_artifact_candidates(
    std::span<const ProjectArtifactRuleSource> rules, const std::vector<std::string>& roots, bool deep,
    const ProbeCancelled& is_cancelled, const CleanupExclusionPolicy& exclusions,
    const ProjectArtifactCleanerServices& services);

struct ProjectArtifactExecution {
  // Every removal, on the program's file system and noted in its journal.
  const filesystem::permanent_delete::Deleter& deleter;
  const ValidatedSourceSelection* selection = nullptr;
  bool dry_run = false;
  ProbeCancelled is_cancelled{};
  std::uint64_t operation_id = 0;
  CleanupExclusionPolicy exclusions{};
  std::function<void(std::string_view path, std::uint64_t affected, std::uint64_t released)> report_item{};
};

[[nodiscard]] CleanupActionResult execute_project_artifact_cleanup(const ProjectArtifactRuleScan& scan,
                                                                   const ProjectArtifactExecution& execution,
                                                                   const ProjectArtifactCleanerServices& services);

// One special cleaner per rule of the host's catalog; the cleaners of one
// scan (or one execution) share a single pass over the disk.
void register_project_artifact_cleaners(SpecialCleanerRegistry& registry,
                                        std::shared_ptr<const ProjectArtifactCleanerServices> services);
// The host's catalog with the machine's own services over the program's project root index and its
// view of what runs, on the program's clock.
void register_host_project_artifact_cleaners(SpecialCleanerRegistry& registry,
                                             std::shared_ptr<project_roots::ProjectRootIndex> index,
                                             const platform::system_resources::ProcessView& processes,
                                             const platform::host::Clock& clock);
// The same for a given rule list (tests).
void register_project_artifact_cleaners_for(SpecialCleanerRegistry& registry,
                                            std::vector<ProjectArtifactRuleSource> rules,
                                            std::shared_ptr<const ProjectArtifactCleanerServices> services);

}  // namespace quillmere::core::cleanup::project_artifacts
