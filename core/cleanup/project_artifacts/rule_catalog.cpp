#include "core/cleanup/project_artifacts/rule_catalog.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/calendar_date.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace {

bool project_path_separator(char c) { return c == '/' || c == '\\'; }

// A drive prefix ("C:") at the start makes a path drive-relative, never a plain name.
bool project_path_has_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

bool project_rule_id_token_valid(std::string_view token) {
  if (token.empty() || token.front() == '-' || token.back() == '-') return false;
  return std::ranges::all_of(token,
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool project_rule_id_valid(std::string_view id) {
  constexpr std::string_view prefix = "project.";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  std::string_view rest = id.substr(prefix.size());
  while (true) {
    const auto dot = rest.find('.');
    if (!project_rule_id_token_valid(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

constexpr std::array<std::string_view, 3> kProjectPlatformNames{"windows", "macos", "linux"};

std::string_view project_platform_name(SourcePlatform platform) {
  switch (platform) {
    case SourcePlatform::windows:
      return "windows";
    case SourcePlatform::macos:
      return "macos";
    case SourcePlatform::linux:
      return "linux";
  }
  return "";
}

using ProjectCheck = std::optional<std::string>;

ProjectCheck check_safe_component(std::string_view label, std::string_view value) {
  if (is_safe_path_component(value)) return std::nullopt;
  return fmt::format(": {} must be one safe path component", label);
}

ProjectCheck check_relative_path(std::string_view label, std::string_view value) {
  if (is_normalized_relative_path(value)) return std::nullopt;
  return fmt::format(": {} must be a normalized relative path", label);
}

ProjectCheck validate_project_match(const ProjectMatchSource& match) {
  for (const auto& name : match.file_names_any) {
    if (auto fault = check_safe_component("marker file name", name)) return fault;
  }
  if (match.file_names_any.empty() && match.file_suffixes_any.empty()) {
    return ": at least one marker file name or suffix is required";
  }
  for (const auto& suffix : match.file_suffixes_any) {
    if (suffix.size() < 2 || suffix.front() != '.' || suffix.find_first_of("/\\") != std::string::npos) {
      return ": marker suffix must be a single extension-like suffix";
    }
  }
  for (const auto* paths : {&match.relative_paths_all, &match.relative_paths_any}) {
    for (const auto& path : *paths) {
      if (auto fault = check_relative_path("required project path", path)) return fault;
    }
  }
  return std::nullopt;
}

ProjectCheck validate_project_artifact(const ProjectArtifactSource& artifact) {
  if (const auto* relative = std::get_if<ProjectArtifactRelativeDirectory>(&artifact)) {
    return check_relative_path("artifact path", relative->path);
  }
  const auto& descendant = std::get<ProjectArtifactDescendantDirectory>(artifact);
  if (auto fault = check_safe_component("descendant directory name", descendant.name)) return fault;
  if (descendant.max_depth < 1 || descendant.max_depth > kMaxDescendantDepth) {
    return fmt::format(": descendant max_depth must be between 1 and {}", kMaxDescendantDepth);
  }
  return std::nullopt;
}

ProjectCheck validate_project_rule(const ProjectArtifactRuleSource& rule) {
  if (!project_rule_id_valid(rule.id))
    return ": project rule id must start with project. and use lowercase ASCII tokens";
  if (rule.schema_version != 1) return fmt::format(": unsupported schema_version {}", rule.schema_version);
  if (rule.rule_version == 0) return ": rule_version must be positive";
  const bool platforms_known =
      !rule.platforms.empty() && std::ranges::all_of(rule.platforms, [](const std::string& platform) {
        return std::ranges::find(kProjectPlatformNames, platform) != kProjectPlatformNames.end();
      });
  if (!platforms_known) return ": platforms must contain only macos or windows";
  if (std::unordered_set<std::string>(rule.platforms.begin(), rule.platforms.end()).size() != rule.platforms.size()) {
    return ": platforms must not contain duplicates";
  }
  if (rule.category != "development" || rule.risk != "recoverable") {
    return ": project artifacts must use category development and risk recoverable";
  }
  if (rule.default_selected) return ": project artifact rules must remain opt-in";
  if (auto fault = validate_project_match(rule.match)) return fault;
  if (rule.artifacts.empty()) return ": at least one artifact directory is required";
  std::unordered_set<std::string> keys;
  for (const auto& artifact : rule.artifacts) {
    if (auto fault = validate_project_artifact(artifact)) return fault;
    if (!keys.insert(artifact_identity_key(artifact)).second) return ": duplicate artifact directory definition";
  }
  const auto& verification = rule.verification;
  if (verification.lifecycle != "verified") return ": verification.lifecycle must be verified";
  const bool evidence_secure =
      !verification.evidence.empty() && std::ranges::all_of(verification.evidence, [](const std::string& source) {
        return source.size() >= 8 && source.starts_with("https://");
      });
  if (!evidence_secure) return ": verification.evidence must contain HTTPS sources";
  if (!base::text::parse_dashed_calendar_date(verification.verified_at)) return ": verification.verified_at must use YYYY-MM-DD";
  return std::nullopt;
}

}  // namespace

bool is_safe_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // A NUL cannot be part of a file name anywhere and would cut the name short at the system call.
  if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return !project_path_has_drive(text);
}

bool is_normalized_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  if (project_path_separator(text.front()) || project_path_has_drive(text)) return false;
  bool first = true;
  while (!text.empty()) {
    const auto end = std::ranges::find_if(text, project_path_separator) - text.begin();
    const std::string_view component = text.substr(0, end);
    // Repeated separators and "." after the first component are read as nothing at all.
    if (component == "..") return false;
    if (component == "." && first) return false;
    if (!component.empty()) first = false;
    text.remove_prefix(std::min<std::size_t>(text.size(), end + 1));
  }
  return true;
}

std::string artifact_identity_key(const ProjectArtifactSource& artifact) {
  if (const auto* relative = std::get_if<ProjectArtifactRelativeDirectory>(&artifact)) {
    return "relative:" + relative->path;
  }
  const auto& descendant = std::get<ProjectArtifactDescendantDirectory>(artifact);
  return fmt::format("descendant:{}:{}", descendant.name, descendant.max_depth);
}

std::expected<std::vector<ProjectArtifactRuleSource>, std::string> load_project_artifact_rules(
    std::span<const catalog::EmbeddedDocument> files) {
  std::vector<ProjectArtifactRuleSource> rules;
  std::unordered_set<std::string> ids;
  for (const auto& file : files) {
    auto parsed = shared::toml::parse_project_artifact_rule_source_toml(file.text);
    if (!parsed) return std::unexpected(fmt::format("{}: {}", file.name, parsed.error().report()));
    if (auto fault = validate_project_rule(*parsed)) return std::unexpected(fmt::format("{}{}", file.name, *fault));
    if (!ids.insert(parsed->id).second) {
      return std::unexpected(fmt::format("{}: duplicate project rule id {}", file.name, parsed->id));
    }
    rules.push_back(std::move(*parsed));
  }
  std::ranges::sort(rules, {}, &ProjectArtifactRuleSource::id);
  return rules;
}

std::vector<ProjectArtifactRuleSource> project_artifact_rules_for_platform(
    std::span<const ProjectArtifactRuleSource> rules, SourcePlatform platform) {
  const std::string_view name = project_platform_name(platform);
  std::vector<ProjectArtifactRuleSource> kept;
  for (const auto& rule : rules) {
    if (std::ranges::find(rule.platforms, name) != rule.platforms.end()) kept.push_back(rule);
  }
  return kept;
}

ProjectArtifactCatalog loaded_project_artifact_catalog(SourcePlatform platform) {
  using Loaded = std::expected<std::vector<ProjectArtifactRuleSource>, std::string>;
  // Read and checked once for every platform; a function-local static makes a second caller
  // wait for the first load and never retries a failed one.
  static const std::array<Loaded, 3> catalogs = [] {
    const auto loaded = load_project_artifact_rules(catalog::project_artifact_rule_documents());
    std::array<Loaded, 3> out;
    for (const auto platform : {SourcePlatform::macos, SourcePlatform::windows, SourcePlatform::linux}) {
      auto& slot = out[static_cast<std::size_t>(platform)];
      if (loaded) {
        slot = project_artifact_rules_for_platform(*loaded, platform);
      } else {
        slot = std::unexpected(loaded.error());
      }
    }
    return out;
  }();
  const auto& chosen = catalogs[static_cast<std::size_t>(platform)];
  if (!chosen) return std::unexpected(chosen.error());
  return std::span<const ProjectArtifactRuleSource>(*chosen);
}

bool is_project_artifact_rule_id(SourcePlatform platform, std::string_view id) {
  const auto catalog = loaded_project_artifact_catalog(platform);
  if (!catalog) return false;
  return std::ranges::any_of(*catalog, [&](const ProjectArtifactRuleSource& rule) { return rule.id == id; });
}

}  // namespace quillmere::core::cleanup::project_artifacts
