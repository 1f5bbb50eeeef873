#pragma once

// The other embedded TOML documents read through the same record reader:
// project-artifact rule files, toolchain pin files and the AI prompt sets.
// Each entry takes a whole document and returns its record or one reading
// error; the owners of these documents judge the values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/shared/toml/toml_read_error.h"

namespace quillmere::core::shared::toml {

struct ProjectMatchSource {
  std::vector<std::string> file_names_any;
  std::vector<std::string> file_suffixes_any;
  std::vector<std::string> relative_paths_all;
  std::vector<std::string> relative_paths_any;
  friend bool operator==(const ProjectMatchSource&, const ProjectMatchSource&) = default;
};

struct ProjectArtifactRelativeDirectory {
  std::string path;
  friend bool operator==(const ProjectArtifactRelativeDirectory&, const ProjectArtifactRelativeDirectory&) = default;
};
struct ProjectArtifactDescendantDirectory {
  std::string name;
  std::uint64_t max_depth = 0;
  friend bool operator==(const ProjectArtifactDescendantDirectory&,
                         const ProjectArtifactDescendantDirectory&) = default;
};
using ProjectArtifactSource = std::variant<ProjectArtifactRelativeDirectory, ProjectArtifactDescendantDirectory>;

struct ProjectVerificationSource {
  std::string lifecycle;
  std::vector<std::string> evidence;
  std::string verified_at;
  friend bool operator==(const ProjectVerificationSource&, const ProjectVerificationSource&) = default;
};

struct ProjectArtifactRuleSource {
  std::string id;
  std::uint32_t schema_version = 0;
  std::uint32_t rule_version = 0;
  std::vector<std::string> platforms;
  std::string category;
  std::string risk;
  bool default_selected = false;
  ProjectMatchSource match;
  std::vector<ProjectArtifactSource> artifacts;
  ProjectVerificationSource verification;
  friend bool operator==(const ProjectArtifactRuleSource&, const ProjectArtifactRuleSource&) = default;
};

struct RustToolchainSection {
  std::optional<std::string> channel;
};
struct RustToolchainFile {
  std::optional<RustToolchainSection> toolchain;
};

struct SystemPrompts {
  std::string shared, connection_test;
};
struct CleanupPrompts {
  std::string general, scan_results, remove_architecture;
};
struct PrivacyPrompts {
  std::string general, permission_required, unavailable, application_running, empty, windows_network_history, history,
      editor_history, current_clipboard, recent_items;
};
struct StartupPrompts {
  std::string general;
};
struct SystemOptimizationPrompts {
  std::string general, active, inactive, restore_defaults, apply_optimization, unavailable;
};
struct SystemMaintenancePrompts {
  std::string general, healthy, unavailable, system_integrity, update_services, print_queue, system_disk;
};

[[nodiscard]] std::expected<ProjectArtifactRuleSource, TomlReadError> parse_project_artifact_rule_source_toml(
    std::string_view text);
[[nodiscard]] std::expected<RustToolchainFile, TomlReadError> parse_rust_toolchain_file_toml(std::string_view text);
[[nodiscard]] std::expected<SystemPrompts, TomlReadError> parse_system_prompts_toml(std::string_view text);
[[nodiscard]] std::expected<CleanupPrompts, TomlReadError> parse_cleanup_prompts_toml(std::string_view text);
[[nodiscard]] std::expected<PrivacyPrompts, TomlReadError> parse_privacy_prompts_toml(std::string_view text);
[[nodiscard]] std::expected<StartupPrompts, TomlReadError> parse_startup_prompts_toml(std::string_view text);
[[nodiscard]] std::expected<SystemOptimizationPrompts, TomlReadError> parse_system_optimization_prompts_toml(
    std::string_view text);
[[nodiscard]] std::expected<SystemMaintenancePrompts, TomlReadError> parse_system_maintenance_prompts_toml(
    std::string_view text);

}  // namespace quillmere::core::shared::toml
