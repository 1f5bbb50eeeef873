#pragma once

// Project-artifact rules: one TOML file per kind of software project, naming the
// files that mark such a project and the folders its tools rebuild on demand.
// The files are compiled into the program; loading is all or nothing, so a
// single bad file leaves the cleaner without any project rules and one message
// that names the file.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/embedded_documents.h"
#include "core/cleanup/rules/declarative_schema.h"
#include "core/shared/toml/toml_documents.h"

namespace quillmere::core::cleanup::project_artifacts {

using rules::SourcePlatform;
using shared::toml::ProjectArtifactDescendantDirectory;
using shared::toml::ProjectArtifactRelativeDirectory;
using shared::toml::ProjectArtifactRuleSource;
using shared::toml::ProjectArtifactSource;
using shared::toml::ProjectMatchSource;

// Largest depth a descendant-directory search may be given.
inline constexpr std::uint64_t kMaxDescendantDepth = 64;

// Reads and checks every file in list order and returns the rules ordered by id
// (byte order), or the first failure as "<file name>: <reason>".
[[nodiscard]] std::expected<std::vector<ProjectArtifactRuleSource>, std::string> load_project_artifact_rules(
    std::span<const catalog::EmbeddedDocument> files);

// The rules of a loaded set meant for `platform`, in the set's order.
[[nodiscard]] std::vector<ProjectArtifactRuleSource> project_artifact_rules_for_platform(
    std::span<const ProjectArtifactRuleSource> rules, SourcePlatform platform);

// The embedded rules meant for `platform`, loaded once per process on first use and shared
// read-only afterwards; a failed load answers its message for the life of the process.
using ProjectArtifactCatalog = std::expected<std::span<const ProjectArtifactRuleSource>, std::string>;
[[nodiscard]] ProjectArtifactCatalog loaded_project_artifact_catalog(SourcePlatform platform);

// True when `id` is, byte for byte, the id of a rule in the platform's catalog; false for
// every id when the catalog failed to load.
[[nodiscard]] bool is_project_artifact_rule_id(SourcePlatform platform, std::string_view id);

// The key under which two artifacts of one rule count as the same directory:
// "relative:<path as written>" or "descendant:<name>:<max_depth>".
[[nodiscard]] std::string artifact_identity_key(const ProjectArtifactSource& artifact);

// Path texts are judged with Windows rules on every platform, so a rule means the same
// wherever it is loaded: '/' and '\' both separate, and a drive prefix is not a name.
[[nodiscard]] bool is_safe_path_component(std::string_view text);
[[nodiscard]] bool is_normalized_relative_path(std::string_view text);

}  // namespace quillmere::core::cleanup::project_artifacts
