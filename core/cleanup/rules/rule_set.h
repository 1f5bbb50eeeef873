#pragma once

// The standard catalog compiled for this machine, and the rule set of one
// cleanup scan or execution: catalog rules first, then the user's own.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/custom.h"
#include "core/cleanup/rules/rule_environment.h"
#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::rules {

inline constexpr std::string_view kRulesLogTarget = "quillmere_core::cleanup::rules";

// The catalog-level checks and the ownership conflict check, in rule order.
[[nodiscard]] std::expected<void, shared::error::CoreError> check_compiled_catalog(
    std::span<const CompiledCleanupRule> rules, PathDialect dialect);
// Each field of every rule is framed by its length, so no two catalogs share a digest.
[[nodiscard]] std::string compute_catalog_metadata_digest(std::span<const CompiledCleanupRule> rules,
                                                          SourcePlatform platform);
// Compiles already loaded rules (checks, digest, log line).
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> finish_cleanup_rule_catalog(
    std::vector<CompiledCleanupRule> rules, SourcePlatform platform);
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> compile_cleanup_rule_catalog(
    SourcePlatform platform, const RuleEnvironment& environment, const platform::host::Clock& clock);
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> load_cleanup_rules(
    std::span<const CustomCleanupRule> custom_rules, bool include_standard, SourcePlatform platform,
    const RuleEnvironment& environment, const CustomRootChecker& checker, const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup::rules
