#pragma once

// The other embedded TOML documents read through the same record reader:
// project-artifact rule files and toolchain pin files.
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

[[nodiscard]] std::expected<ProjectArtifactRuleSource, TomlReadError> parse_project_artifact_rule_source_toml(
    std::string_view text);
[[nodiscard]] std::expected<RustToolchainFile, TomlReadError> parse_rust_toolchain_file_toml(std::string_view text);

}  // namespace quillmere::core::shared::toml
