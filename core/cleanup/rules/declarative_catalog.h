#pragma once

// The embedded rule catalog: its files read and validated once per process,
// and on every load the rules of one platform converted for this machine
// (templates resolved, child folders listed).

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/rule_environment.h"
#include "core/cleanup/rules/validation.h"
#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::rules {

inline constexpr std::string_view kCatalogLogTarget = "quillmere_core::cleanup::rules::declarative_catalog";

// "<platform>/<category>/<id>.toml" and its text, sorted by path.
[[nodiscard]] std::span<const CatalogEntry> embedded_rule_catalog();

// The rules of one platform, sorted by category name then id; or the first failure.
using ValidatedCatalog = std::expected<std::vector<DeclarativeRuleSource>, shared::error::CoreError>;
[[nodiscard]] ValidatedCatalog build_validated_catalog(std::span<const CatalogEntry> entries, SourcePlatform platform);
// Built from the embedded table on first use, kept for the process (a failure too).
[[nodiscard]] const ValidatedCatalog& validated_declarative_catalog(SourcePlatform platform);

[[nodiscard]] std::expected<std::string, shared::error::CoreError> resolve_controlled_environment_path(
    const RuleEnvironment& environment, std::string_view name);
[[nodiscard]] std::expected<std::string, shared::error::CoreError> resolve_root_template(
    SourcePlatform platform, const RuleEnvironment& environment, std::string_view text);
// The time a folder's listing took is logged on `clock`, the program's (as in every call below).
[[nodiscard]] std::expected<std::vector<std::string>, shared::error::CoreError> enumerate_declarative_dynamic_roots(
    SourcePlatform platform, const RuleEnvironment& environment, const DeclarativeRootSource& root,
    const platform::host::Clock& clock);
[[nodiscard]] std::expected<DeclarativeApplicabilitySource, shared::error::CoreError>
resolve_declarative_applicability_paths(SourcePlatform platform, const RuleEnvironment& environment,
                                        const DeclarativeApplicabilitySource& condition, std::string_view rule_id);

enum class ConversionPolicy : std::uint8_t {
  // The first root or probe path that does not resolve fails the rule.
  strict,
  // Such a root is left out, and a rule whose probe path does not resolve is
  // left out of the catalog, each with a warning: one unset variable or one
  // unreadable folder must not take every other rule down with it.
  tolerant,
};

// Nothing (tolerant policy only) when the rule is left out.
[[nodiscard]] std::expected<std::optional<CompiledCleanupRule>, shared::error::CoreError> compile_declarative_rule(
    const DeclarativeRuleSource& rule, SourcePlatform target, const RuleEnvironment& environment,
    const platform::host::Clock& clock, ConversionPolicy policy = ConversionPolicy::strict);

// Converts the validated rules of `platform`; `source_count` is logged.
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> load_declarative_rules(
    const ValidatedCatalog& catalog, SourcePlatform platform, const RuleEnvironment& environment,
    std::size_t source_count, const platform::host::Clock& clock);
// The embedded catalog's active rules of `platform`.
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> load_declarative_rule_catalog(
    SourcePlatform platform, const RuleEnvironment& environment, const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup::rules
