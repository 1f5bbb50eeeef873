#include "core/cleanup/rules/declarative_catalog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "catalog/embedded_documents.h"
#include "core/applications/uninstall/result_collection.h"
#include "core/shared/log/logger.h"

namespace quillmere::core::cleanup::rules {

namespace log = shared::log;
using shared::error::CoreError;

namespace {

std::unexpected<CoreError> failure(std::string text) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text)));
}

std::string_view platform_display_name(SourcePlatform platform) {
  switch (platform) {
    case SourcePlatform::windows:
      return "Windows";
    case SourcePlatform::linux:
      return "Linux";
    case SourcePlatform::macos:
      return "macOS";
  }
  return "";
}

std::expected<std::string, CoreError> home_directory(SourcePlatform platform, const RuleEnvironment& environment) {
  const auto value = environment.variable(platform == SourcePlatform::windows ? "USERPROFILE" : "HOME");
  if (!value || !rule_path_is_absolute(environment.dialect(), *value)) {
    return failure("failed to resolve the current user's home directory");
  }
  return *value;
}

std::expected<std::string, CoreError> variable_base(SourcePlatform platform, const RuleEnvironment& environment,
                                                    ControlledPathVariable variable) {
  using V = ControlledPathVariable;
  const auto unavailable = [&] {
    return failure(fmt::format("variable ${{{}}} is not available on {}", base::json::enum_name(variable),
                               platform_display_name(platform)));
  };
  if (variable == V::home) return home_directory(platform, environment);
  if (variable == V::temp) {
    auto temp = environment.temp_directory();
    if (!temp) return failure("failed to resolve the temporary directory");
    return *temp;
  }
  if (platform == SourcePlatform::windows) {
    switch (variable) {
      case V::local_app_data:
        return resolve_controlled_environment_path(environment, "LOCALAPPDATA");
      case V::roaming_app_data:
        return resolve_controlled_environment_path(environment, "APPDATA");
      case V::system_root:
        return resolve_controlled_environment_path(environment, "SystemRoot");
      case V::program_files:
        return resolve_controlled_environment_path(environment, "ProgramFiles");
      case V::program_data:
        return resolve_controlled_environment_path(environment, "PROGRAMDATA");
      default:
        return unavailable();
    }
  }
  if (platform == SourcePlatform::macos) {
    const auto join = [&](std::string base, std::initializer_list<std::string_view> parts) {
      for (auto part : parts) base = rule_path_join(environment.dialect(), base, part);
      return base;
    };
    switch (variable) {
      case V::system_root:
        return std::string("/System");
      case V::user_library: {
        auto home = home_directory(platform, environment);
        if (!home) return home;
        return join(*home, {"Library"});
      }
      case V::application_support: {
        auto home = home_directory(platform, environment);
        if (!home) return home;
        return join(*home, {"Library", "Application Support"});
      }
      case V::darwin_user_cache:
        return resolve_controlled_environment_path(environment, "DARWIN_USER_CACHE_DIR");
      default:
        return unavailable();
    }
  }
  return unavailable();
}

// Every listed name, compared folding A-Z only; a name that is not valid
// UTF-8 is compared in the form the listing gave.
bool child_selected(const DeclarativeRootSource& root, std::string_view name) {
  if (root.include_all_children) return true;
  for (const auto& wanted : root.child_names) {
    if (ascii_iequals(wanted, name)) return true;
  }
  for (const auto& prefix : root.child_prefixes) {
    if (name.size() >= prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

std::string category_key(const DeclarativeRuleSource& rule) {
  return std::string(base::json::enum_name(rule.category));
}

}  // namespace

std::span<const CatalogEntry> embedded_rule_catalog() {
  static const std::vector<CatalogEntry> entries = [] {
    std::vector<CatalogEntry> out;
    for (const auto& document : catalog::cleanup_rule_documents()) out.push_back({document.name, document.text});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }();
  return entries;
}

namespace {

ValidatedCatalog select_platform(const std::expected<std::vector<ValidatedRule>, CoreError>& validated,
                                 SourcePlatform platform) {
  if (!validated) return std::unexpected(validated.error());
  std::vector<DeclarativeRuleSource> rules;
  for (const auto& entry : *validated) {
    if (entry.rule.platform == platform) rules.push_back(entry.rule);
  }
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    const auto ca = category_key(a), cb = category_key(b);
    return ca != cb ? ca < cb : a.id < b.id;
  });
  return rules;
}

}  // namespace

ValidatedCatalog build_validated_catalog(std::span<const CatalogEntry> entries, SourcePlatform platform) {
  return select_platform(validate_declarative_catalog(entries), platform);
}

const ValidatedCatalog& validated_declarative_catalog(SourcePlatform platform) {
  // Every file of every platform is read and validated once; each platform's share is kept.
  static const std::array<ValidatedCatalog, 3> catalogs = [] {
    const auto validated = validate_declarative_catalog(embedded_rule_catalog());
    return std::array<ValidatedCatalog, 3>{select_platform(validated, SourcePlatform::macos),
                                           select_platform(validated, SourcePlatform::windows),
                                           select_platform(validated, SourcePlatform::linux)};
  }();
  return catalogs[static_cast<std::size_t>(platform)];
}

std::expected<std::string, CoreError> resolve_controlled_environment_path(const RuleEnvironment& environment,
                                                                          std::string_view name) {
  const auto value = environment.variable(name);
  if (!value || !rule_path_is_absolute(environment.dialect(), *value)) {
    return failure(fmt::format("failed to resolve controlled system path variable {}", name));
  }
  return *value;
}

std::expected<std::string, CoreError> resolve_root_template(SourcePlatform platform, const RuleEnvironment& environment,
                                                            std::string_view text) {
  auto parsed = parse_root_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto path = variable_base(platform, environment, parsed->variable);
  if (!path) return path;
  for (const auto& segment : parsed->segments) *path = rule_path_join(environment.dialect(), *path, segment);
  return path;
}

std::expected<std::vector<std::string>, CoreError> enumerate_declarative_dynamic_roots(
    SourcePlatform platform, const RuleEnvironment& environment, const DeclarativeRootSource& root,
    const platform::host::Clock& clock) {
  auto folder = resolve_root_template(platform, environment, root.template_text);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (root.kind == DeclarativeRootKind::static_root) return std::vector<std::string>{*folder};

  const auto dialect = environment.dialect();
  const auto started = clock.now();
  const std::string display = rule_display_path(dialect, *folder);
  log::debug(kCatalogLogTarget, "cleanup_dynamic_root_enumeration_started", {{"root", display}});
  const DirectoryListing listing = environment.list_directory(*folder);
  if (listing.outcome == DirectoryListing::Outcome::not_found) return std::vector<std::string>{};
  if (listing.outcome == DirectoryListing::Outcome::failed) {
    return failure(fmt::format("failed to enumerate dynamic root {}: {}", display, listing.error));
  }
  for (const auto& error : listing.unreadable) {
    log::debug(kCatalogLogTarget, "cleanup_dynamic_root_entry_skipped", {{"root", display}, {"error", error}});
  }
  std::vector<std::string> children;
  for (const auto& child : listing.children) {
    if (child.real_directory && child_selected(root, child.name)) {
      children.push_back(rule_path_join(dialect, *folder, child.name));
    }
  }
  std::sort(children.begin(), children.end());
  const auto elapsed = clock.elapsed_ms(started);
  log::debug(kCatalogLogTarget, "cleanup_dynamic_root_enumeration_finished",
             {{"root", display}, {"child_count", children.size()}, {"elapsed_ms", elapsed}});
  std::vector<std::string> roots;
  for (const auto& child : children) {
    for (const auto& suffix : root.suffixes) {
      std::string path = child;
      std::size_t begin = 0;
      while (begin <= suffix.size()) {
        const auto next = suffix.find_first_of("/\\", begin);
        const auto part =
            std::string_view(suffix).substr(begin, next == std::string::npos ? std::string::npos : next - begin);
        if (!part.empty()) path = rule_path_join(dialect, path, part);
        if (next == std::string::npos) break;
        begin = next + 1;
      }
      roots.push_back(std::move(path));
    }
  }
  return roots;
}

std::expected<DeclarativeApplicabilitySource, CoreError> resolve_declarative_applicability_paths(
    SourcePlatform platform, const RuleEnvironment& environment, const DeclarativeApplicabilitySource& condition,
    std::string_view rule_id) {
  DeclarativeApplicabilitySource copy = condition;
  if (condition.kind == ApplicabilityKind::path_exists) {
    auto path = resolve_root_template(platform, environment, condition.path);
    if (!path) {
      return failure(
          fmt::format("failed to resolve an applicability path for rule {}: {}", rule_id, path.error().diagnostic));
    }
    copy.path = std::move(*path);
    return copy;
  }
  for (auto& item : copy.items) {
    auto resolved = resolve_declarative_applicability_paths(platform, environment, item, rule_id);
    if (!resolved) return resolved;
    item = std::move(*resolved);
  }
  return copy;
}

std::expected<std::optional<CompiledCleanupRule>, CoreError> compile_declarative_rule(
    const DeclarativeRuleSource& rule, SourcePlatform target, const RuleEnvironment& environment,
    const platform::host::Clock& clock, ConversionPolicy policy) {
  const auto mismatch = [&](SourcePlatform platform) {
    return failure(fmt::format("declarative rule platform {} does not match the current build target",
                               base::json::enum_name(platform)));
  };
  if (rule.platform != target) return mismatch(rule.platform);
  CompiledCleanupRule compiled;
  // The rule's failure carries the expansion's text.
  const auto expand = [&](const DeclarativeRootSource& root) -> std::expected<std::vector<std::string>, std::string> {
    auto paths = enumerate_declarative_dynamic_roots(rule.platform, environment, root, clock);
    if (!paths) return std::unexpected(std::move(paths.error().diagnostic));
    return std::move(*paths);
  };
  std::vector<std::vector<std::string>> expansions;
  if (policy == ConversionPolicy::strict) {
    auto all = applications::uninstall::collect_declarative_root_expansions(rule.roots, rule.id, expand);
    if (!all) return failure(all.error().text());
    expansions = std::move(*all);
  } else {
    // Each entry on its own: the one that does not expand is left out and the
    // rule keeps the roots of the others.
    for (const auto& root : rule.roots) {
      auto one = applications::uninstall::collect_declarative_root_expansions(std::span(&root, 1), rule.id, expand);
      if (!one) {
        log::warn(kCatalogLogTarget, "cleanup_declarative_root_dropped",
                  {{"rule_id", rule.id}, {"error", log::bounded_error_text(one.error().text())}});
        continue;
      }
      expansions.push_back(std::move(one->front()));
    }
  }
  for (auto& paths : expansions) {
    for (auto& path : paths) {
      // A root that is a file or a link would be measured by a scan and then
      // refused by the execution: it never enters the rule.
      const auto state = environment.probe_path(path);
      if (state == PathState::other || state == PathState::link) {
        log::warn(kCatalogLogTarget, "cleanup_declarative_root_dropped",
                  {{"rule_id", rule.id}, {"error", "the cleanup rule root must be a directory"}});
        compiled.left_out_roots.push_back(
            {std::move(path), state == PathState::link ? LeftOutRootReason::linked : LeftOutRootReason::not_a_folder});
        continue;
      }
      compiled.roots.push_back(std::move(path));
    }
  }
  for (const auto& condition : rule.applicability) {
    auto resolved = resolve_declarative_applicability_paths(rule.platform, environment, condition, rule.id);
    if (!resolved) {
      if (policy == ConversionPolicy::strict) return std::unexpected(std::move(resolved.error()));
      log::warn(kCatalogLogTarget, "cleanup_declarative_rule_dropped",
                {{"rule_id", rule.id}, {"error", log::bounded_error_text(resolved.error().diagnostic)}});
      return std::optional<CompiledCleanupRule>{};
    }
    compiled.applicability.push_back(std::move(*resolved));
  }
  compiled.matcher = compile_declarative_matcher(rule.matcher);
  if (rule.verification.verified_platform != target) return mismatch(rule.verification.verified_platform);
  compiled.id = rule.id;
  compiled.required_stopped_processes = rule.required_stopped_processes;
  compiled.evidence = rule.verification.evidence;
  compiled.verified_at = rule.verification.verified_at;
  compiled.lifecycle = rule.verification.lifecycle;
  compiled.schema_version = rule.schema_version;
  compiled.rule_version = rule.rule_version;
  compiled.execution = rule.execution.kind;
  compiled.requires_app_close = rule.execution.requires_app_close;
  compiled.default_selected = rule.default_selected;
  compiled.recommended_selected = rule.recommended_selected.value_or(rule.default_selected);
  compiled.remove_empty_directories = false;
  compiled.risk = rule.risk;
  compiled.category = cleanup_category_from_source(rule.category);
  return std::optional<CompiledCleanupRule>(std::move(compiled));
}

std::expected<std::vector<CompiledCleanupRule>, CoreError> load_declarative_rules(const ValidatedCatalog& catalog,
                                                                                  SourcePlatform platform,
                                                                                  const RuleEnvironment& environment,
                                                                                  std::size_t source_count,
                                                                                  const platform::host::Clock& clock) {
  if (!catalog) return std::unexpected(catalog.error());
  std::vector<CompiledCleanupRule> rules;
  rules.reserve(catalog->size());
  for (const auto& rule : *catalog) {
    auto compiled = compile_declarative_rule(rule, platform, environment, clock, ConversionPolicy::tolerant);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    if (*compiled) rules.push_back(std::move(**compiled));
  }
  log::debug(kCatalogLogTarget, "cleanup_declarative_catalog_loaded",
             {{"platform", base::json::enum_name(platform)},
              {"source_count", source_count},
              {"active_rule_count", rules.size()}});
  return rules;
}

std::expected<std::vector<CompiledCleanupRule>, CoreError> load_declarative_rule_catalog(
    SourcePlatform platform, const RuleEnvironment& environment, const platform::host::Clock& clock) {
  return load_declarative_rules(validated_declarative_catalog(platform), platform, environment,
                                embedded_rule_catalog().size(), clock);
}

}  // namespace quillmere::core::cleanup::rules
