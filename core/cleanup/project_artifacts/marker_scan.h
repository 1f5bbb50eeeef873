#pragma once

// Finds the files that mark software projects below one folder, as cheaply as a
// directory walk allows: it lists each folder once and never opens a file. It
// does not decide what a project is; each marker file goes to the caller.
//
// Never entered: links, folders on another device (a mount point plays the part
// of a reparse point: /proc, /sys and other volumes stay out), folders whose name
// begins with ".", folders the caller names as skipped (ASCII case ignored) and
// folders below the depth limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/toml/toml_documents.h"

namespace quillmere::core::cleanup::project_artifacts {

inline constexpr std::string_view kMarkerScanLogTarget = "quillmere_core::cleanup::project_artifacts::marker_scan";
inline constexpr std::string_view kMarkerScanStrategy = "host-directory-walk-project-markers-v1";
inline constexpr std::uint64_t kMarkerScanMaxDepth = 64;

// One fully listed folder: its direct file entries and direct folder entries examined.
struct MarkerDirectoryReport {
  std::filesystem::path path;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

struct ProjectMarkerScanRequest {
  std::filesystem::path root;
  std::vector<std::string> marker_names;
  std::vector<std::string> marker_suffixes;
  std::vector<std::string> skipped_directory_names;
  std::function<bool()> is_cancelled;
  std::function<void(const MarkerDirectoryReport&)> on_directory;
  std::uint64_t max_depth = kMarkerScanMaxDepth;
};

struct ProjectMarkerScanSummary {
  std::string strategy;
  std::uint64_t markers_reported = 0;
  std::uint64_t files_examined = 0;
  std::uint64_t directories_examined = 0;
};

// The root is gone (root_unavailable: nothing there to search), or is there but cannot be
// listed (enumeration_failed: a walk may still reach part of it); the marker handler's error.
enum class ProjectMarkerScanErrorKind : std::uint8_t {
  cancelled,
  root_unavailable,
  enumeration_failed,
  handler_failed
};

struct ProjectMarkerScanError {
  ProjectMarkerScanErrorKind kind = ProjectMarkerScanErrorKind::cancelled;
  // "unable to enumerate project scan root: <reason>", or the handler's own error text.
  std::string text;
};

// Receives the full path of each marker file; an error text ends the walk with it.
using MarkerHandler = std::function<std::optional<std::string>(const std::filesystem::path& marker)>;

// Walks depth-first. A folder that cannot be listed is skipped (entries already handed over
// stay handed over), except the root, whose failure ends the walk.
[[nodiscard]] std::expected<ProjectMarkerScanSummary, ProjectMarkerScanError> scan_project_markers(
    const ProjectMarkerScanRequest& request, const MarkerHandler& on_marker);

// The lists a project-artifact scan hands to the walk, each sorted by bytes without repeats.
[[nodiscard]] std::vector<std::string> collect_marker_file_names(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules);
[[nodiscard]] std::vector<std::string> collect_marker_file_suffixes(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules);
// The first component of every relative artifact path and the name of every descendant
// artifact, as written.
[[nodiscard]] std::vector<std::string> collect_artifact_directory_names(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules);
// The artifact directory names, the version-control folders and the system folders.
[[nodiscard]] std::vector<std::string> collect_excluded_folder_names(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules);

// Whether a folder is where a project is looked for: below the first of `roots` that holds it,
// no component begins with "." or is, ignoring ASCII case, a system folder or one of the
// artifact directory names. The root itself is a standard location; a folder outside every
// root is not.
[[nodiscard]] bool is_standard_project_location(const std::filesystem::path& folder,
                                                std::span<const std::filesystem::path> roots,
                                                std::span<const std::string> artifact_directory_names);

}  // namespace quillmere::core::cleanup::project_artifacts
