#pragma once

// The project-artifact scan: decides where to look, finds the folders that
// are projects of some rule (a marker scan per scope, walks, the folders the
// project root index remembers, the coding agent's checkouts), then locates,
// de-duplicates and measures the artifact directories of those projects on a
// few worker threads. The same scan serves the preview and, run again just
// before deletion, the execution.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/exclusions.h"
#include "core/cleanup/project_artifacts/artifact_checks.h"
#include "core/cleanup/project_artifacts/project_walk.h"
#include "core/cleanup/project_artifacts/tracked_content.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/shared/known_folders/known_folders.h"
#include "core/shared/toml/toml_documents.h"
#include "platform/host/volumes.h"

namespace quillmere::core::cleanup::project_artifacts {

using shared::toml::ProjectArtifactRuleSource;

inline constexpr std::size_t kMaximumProjectScanRoots = 32;
inline constexpr std::size_t kMaximumAutomaticProjectRoots = 10'000;
inline constexpr std::size_t kStandardProjectFolderLimit = 96;
inline constexpr std::size_t kCachedProjectLimit = 192;
inline constexpr std::size_t kMaximumMeasurementWorkers = 4;
inline constexpr std::size_t kMaximumProjectRelativeDepth = 64;

enum class ProjectRootMode : std::uint8_t { explicit_, standard, deep, selected_volumes };
[[nodiscard]] std::string_view project_root_mode_name(ProjectRootMode mode) noexcept;

struct ProjectScanRoots {
  std::vector<std::filesystem::path> exact_roots;
  std::vector<std::filesystem::path> recursive_roots;
};

// What the scan reads of the machine beyond the folders it walks; tests give their own.
struct ProjectScanServices {
  std::function<std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>()>
      known_user_directories{};
  std::function<std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError>()>
      list_volumes{};
  std::filesystem::path system_drive = "/";
  // The coding agent's checkouts below its home; an error text when they cannot be listed.
  std::function<std::expected<std::vector<std::filesystem::path>, std::string>(const std::filesystem::path& home,
                                                                               const ProbeCancelled& is_cancelled)>
      discover_codex_worktrees{};
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& folder,
                                                     const std::optional<std::filesystem::path>& home)>
      inspect_codex_worktree{};
  std::function<std::expected<std::vector<std::filesystem::path>, std::string>()> load_project_root_index{};
  std::function<std::expected<void, std::string>(const std::vector<std::filesystem::path>& roots)>
      save_project_root_index{};
  GitLocator locate_git = find_system_git;
  // 0: the machine's.
  std::size_t available_parallelism = 0;
  // The program's: Git's runs are timed on it.
  platform::host::Clock clock;
};

// The machine's own services over the program's project root index, on the program's clock.
[[nodiscard]] ProjectScanServices default_project_scan_services(std::shared_ptr<project_roots::ProjectRootIndex> index,
                                                               const platform::host::Clock& clock);

struct ProjectArtifactScanOptions {
  std::vector<std::string> roots;
  std::span<const ProjectArtifactRuleSource> rules;
  ProbeCancelled is_cancelled;
  ReportVisitedPath report_visited_path;
  ReportFileProgress report_file_progress;
  CleanupExclusionPolicy exclusions;
  std::optional<std::filesystem::path> codex_home;
  bool deep = false;
  const ProjectScanServices* services = nullptr;  // null: the machine's
};

struct ProjectArtifactCandidate {
  std::optional<std::int64_t> modified_at_ms;
  std::filesystem::path project_root;
  std::filesystem::path artifact_path;
  std::optional<std::filesystem::path> codex_checkout;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  // Not offered, and why: part of it left unmeasured, or what the checks found in it.
  std::optional<CleanupSourceBlockReason> held_back;
  std::string held_back_text{};
};

struct ProjectArtifactRuleScan {
  ProjectArtifactRuleSource rule;
  std::vector<ProjectArtifactCandidate> candidates;
};

struct ProjectArtifactScan {
  std::vector<ProjectArtifactRuleScan> rules;
  std::uint64_t elapsed_ms = 0;
  bool incomplete = false;
};

[[nodiscard]] std::expected<ProjectArtifactScan, std::string> scan_project_artifacts(
    const ProjectArtifactScanOptions& options);

// --- roots ---------------------------------------------------------------

// Plain, link-free folders in canonical form, shallower first; repeats dropped
// silently, and with `drop_nested` every root inside another kept root.
[[nodiscard]] std::vector<std::filesystem::path> validate_project_roots(std::span<const std::filesystem::path> roots,
                                                                        std::string_view source_label,
                                                                        bool drop_nested);
// The plain child folders (no link, no folder of another device), sorted by path. A folder that
// cannot be listed has none; a child that cannot be read (gone since the listing) is left out, so
// one vanished folder never hides its siblings. `admit` as for list_directory_entries.
[[nodiscard]] std::vector<std::filesystem::path> list_child_directories(const std::filesystem::path& folder,
                                                                        const filesystem::FolderNameCheck& admit = {});
[[nodiscard]] std::size_t path_component_count(const std::filesystem::path& path);

struct ProjectScanContext {
  ProbeCancelled is_cancelled;
  ReportVisitedPath report_visited_path;
  ReportFileProgress report_file_progress;
};

[[nodiscard]] std::expected<ProjectScanRoots, std::string> resolve_project_artifact_roots(
    std::span<const ProjectArtifactRuleSource> rules, std::span<const std::filesystem::path> selected_roots,
    ProjectRootMode mode, const ProjectScanContext& context, const CleanupExclusionPolicy& exclusions,
    const ProjectScanServices& services);

// --- the marker fast scan --------------------------------------------------

struct MarkerFastScanOutcome {
  enum class Kind : std::uint8_t { unavailable, cancelled, completed };
  Kind kind = Kind::unavailable;
  std::vector<std::filesystem::path> accepted;
  std::vector<std::filesystem::path> fallback;
};

[[nodiscard]] MarkerFastScanOutcome fast_scan_project_markers(const std::filesystem::path& scope,
                                                              std::span<const std::filesystem::path> roots,
                                                              std::span<const ProjectArtifactRuleSource> rules,
                                                              const ProjectScanContext& context,
                                                              const CleanupExclusionPolicy& exclusions,
                                                              const platform::host::Clock& clock);

// --- measurement --------------------------------------------------------------

struct ProjectArtifactLocation {
  std::filesystem::path project_root;
  std::filesystem::path artifact_path;
  std::uint64_t rule_index = 0;
};

// Measures the locations on up to four threads; a slot stays empty for a
// location no worker reached before cancellation.
[[nodiscard]] std::vector<std::optional<ArtifactDirectoryMeasurement>> measure_project_artifact_locations(
    std::span<const ProjectArtifactLocation> locations, const ProjectScanContext& context, const GitLocator& locate_git,
    const platform::host::Clock& clock, std::size_t available_parallelism);

// How many measurement threads a scan starts for `location_count` locations.
[[nodiscard]] std::size_t project_artifact_worker_count(std::size_t available_parallelism,
                                                        std::size_t location_count) noexcept;

}  // namespace quillmere::core::cleanup::project_artifacts
