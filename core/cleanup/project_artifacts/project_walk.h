#pragma once

// Turns folders into project matches: a folder and a rule of which it is a
// project. The walk lists folders depth-first, tests each against every rule
// and never enters version-control folders, folders named like an artifact of
// any rule, links, or folders on another device.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/exclusions.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/toml/toml_documents.h"
#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/file_status.h"

namespace quillmere::core::cleanup::project_artifacts {

inline constexpr std::string_view kProjectArtifactsLogTarget = "quillmere_core::cleanup::cleaners::project_artifacts";
inline constexpr std::uint64_t kProjectWalkFolderLimit = 500'000;
inline constexpr std::size_t kProjectWalkMatchLimit = 50'000;
inline constexpr std::uint64_t kProjectWalkMaxDepth = 64;

using ProbeCancelled = std::function<bool()>;
using ReportVisitedPath = std::function<void(const std::filesystem::path&)>;

struct ProjectMatch {
  std::filesystem::path folder;
  std::uint64_t rule_index = 0;
  bool found_by_walk = true;
};

struct ProjectWalkOptions {
  std::uint64_t depth_limit = kProjectWalkMaxDepth;
  CleanupExclusionPolicy exclusions;
  bool skip_dot_folders = false;
  bool skip_system_folders = false;
};

struct ProjectWalkResult {
  std::vector<ProjectMatch> matches;
  bool stopped_early = false;
};

struct DirectoryEntries {
  std::vector<std::string> file_names;         // listing order
  std::vector<std::filesystem::path> folders;  // sorted
};

// A path lies within an excluded folder.
[[nodiscard]] bool project_path_excluded(const CleanupExclusionPolicy& exclusions, const std::filesystem::path& path);
// The path lies within an excluded folder, or an excluded folder lies within it.
[[nodiscard]] bool project_artifact_exclusion_overlap(const CleanupExclusionPolicy& exclusions,
                                                      const std::filesystem::path& path);

// "node_modules" equal to "NODE_MODULES": only ASCII letters fold.
[[nodiscard]] bool ascii_names_equal(std::string_view a, std::string_view b) noexcept;
// The artifact directory names of all rules, ASCII lower-cased for lookups.
[[nodiscard]] std::vector<std::string> artifact_name_keys(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules);

// What a listing does with an entry it lists but cannot read (it vanished meanwhile, say).
enum class UnreadableListedEntry : std::uint8_t {
  // The walk: the folder's listing fails with the entry's error.
  fails_listing,
  // The entry is left out and the others are listed.
  left_out,
};

// A folder's plain folders and regular files, by the kinds its listing gives (see
// filesystem::list_folder_names): no link, mount, pipe, socket or device. `admit` is asked for
// every name before anything is read about it (null admits all).
[[nodiscard]] std::expected<DirectoryEntries, platform::error::IoError> list_directory_entries(
    const std::filesystem::path& folder, UnreadableListedEntry unreadable = UnreadableListedEntry::fails_listing,
    const filesystem::FolderNameCheck& admit = {});
[[nodiscard]] std::filesystem::path join_relative_path(const std::filesystem::path& folder,
                                                       std::string_view relative_path);
[[nodiscard]] bool required_project_path_exists(const std::filesystem::path& folder, std::string_view relative_path);
// The rule's "all of" and "any of" relative paths, each present and not excluded.
[[nodiscard]] bool project_required_paths_present(const std::filesystem::path& folder,
                                                  const shared::toml::ProjectMatchSource& match,
                                                  const CleanupExclusionPolicy& exclusions);
[[nodiscard]] bool project_matches_rule(const std::filesystem::path& folder, std::span<const std::string> file_names,
                                        const shared::toml::ProjectMatchSource& match,
                                        const CleanupExclusionPolicy& exclusions);
void deduplicate_project_matches(std::vector<ProjectMatch>& matches);
// Milliseconds since 1970 of the last write, 0 when unreadable or earlier.
[[nodiscard]] std::uint64_t directory_modified_time_ms(const std::filesystem::path& path);

[[nodiscard]] ProjectWalkResult walk_project_roots(std::span<const std::filesystem::path> roots,
                                                   std::span<const shared::toml::ProjectArtifactRuleSource> rules,
                                                   const ProjectWalkOptions& options,
                                                   const ProbeCancelled& is_cancelled,
                                                   const ReportVisitedPath& report_visited_path);

}  // namespace quillmere::core::cleanup::project_artifacts
