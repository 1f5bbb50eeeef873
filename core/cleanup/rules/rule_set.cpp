#include "core/cleanup/rules/rule_set.h"

#include <set>

#include <fmt/format.h>

#include "core/cleanup/rules/declarative_catalog.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/log/logger.h"

namespace quillmere::core::cleanup::rules {

namespace log = shared::log;

namespace {

std::unexpected<shared::error::CoreError> reject(std::string message) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(message)));
}

void framed(shared::hash::Blake3Hasher& hasher, std::string_view bytes) {
  std::uint8_t length[8];
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(length, 8));
  hasher.update(bytes);
}

std::string u32_bytes(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out;
}

}  // namespace

std::expected<void, shared::error::CoreError> check_compiled_catalog(std::span<const CompiledCleanupRule> rules,
                                                                     PathDialect dialect) {
  std::set<std::string> seen;
  for (const auto& rule : rules) {
    const auto& id = rule.id;
    if (rule.schema_version != 3) return reject(fmt::format("cleanup rule {} uses an unsupported schema version", id));
    if (rule.rule_version == 0) return reject(fmt::format("cleanup rule {} must have a positive version", id));
    const bool id_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
    if (!id_ok) return reject(fmt::format("cleanup rule {} has an invalid ID", id));
    if (!seen.insert(id).second) return reject(fmt::format("Duplicate cleanup rule ID: {}", id));
    if (rule.default_selected && rule.risk != SourceRisk::safe) {
      return reject(fmt::format("cleanup rule {} is not safe and cannot be selected by default", id));
    }
    if (rule.applicability.empty()) return reject(fmt::format("cleanup rule {} has no applicability probe", id));
    if (rule.risk == SourceRisk::high_impact) {
      return reject(fmt::format("high-impact cleanup rule {} must use a dedicated cleaner", id));
    }
    if (rule.lifecycle == SourceLifecycle::candidate || rule.lifecycle == SourceLifecycle::disabled) {
      return reject(fmt::format("unverified or disabled rule {} cannot enter the production catalog", id));
    }
    if (trim_unicode_space(rule.evidence).empty()) {
      return reject(fmt::format("cleanup rule {} has no verification evidence", id));
    }
    if (trim_unicode_space(rule.verified_at).empty()) {
      return reject(fmt::format("cleanup rule {} has no verification date", id));
    }
    // Each root normalized once: a rule grown over many profiles has hundreds
    // of roots, and normalizing both sides of every pair afresh costs seconds.
    std::vector<std::string> normalized;
    normalized.reserve(rule.roots.size());
    for (std::size_t i = 0; i < rule.roots.size(); ++i) {
      if (!rule_path_is_absolute(dialect, rule.roots[i])) {
        return reject(fmt::format("cleanup rule {} contains a non-absolute root at index {}", id, i));
      }
      normalized.push_back(rule_normalize_path(dialect, rule.roots[i]));
      for (std::size_t j = 0; j < i; ++j) {
        if (rule_normalized_path_is_within(dialect, normalized[i], normalized[j]) ||
            rule_normalized_path_is_within(dialect, normalized[j], normalized[i])) {
          return reject(fmt::format("cleanup rule {} contains overlapping roots at indexes {} and {}", id, j, i));
        }
      }
    }
  }
  return check_catalog_ownership_conflicts(dialect, rules);
}

std::string compute_catalog_metadata_digest(std::span<const CompiledCleanupRule> rules, SourcePlatform platform) {
  shared::hash::Blake3Hasher hasher;
  const auto platform_name = base::json::enum_name(platform);
  for (const auto& rule : rules) {
    framed(hasher, rule.id);
    framed(hasher, u32_bytes(rule.schema_version));
    framed(hasher, u32_bytes(rule.rule_version));
    framed(hasher, platform_name);
    framed(hasher, base::json::enum_name(rule.category));
    framed(hasher, base::json::enum_name(rule.lifecycle));
    framed(hasher, rule.evidence);
    framed(hasher, rule.verified_at);
    framed(hasher, platform_name);
  }
  return shared::hash::to_hex(hasher.finalize());
}

std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> finish_cleanup_rule_catalog(
    std::vector<CompiledCleanupRule> rules, SourcePlatform platform) {
  if (auto checked = check_compiled_catalog(rules, dialect_of(platform)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  log::debug(kRulesLogTarget, "cleanup_rule_catalog_compiled",
             {{"rule_count", rules.size()},
              {"schema_version", 3},
              {"metadata_digest", compute_catalog_metadata_digest(rules, platform)}});
  return rules;
}

std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> compile_cleanup_rule_catalog(
    SourcePlatform platform, const RuleEnvironment& environment, const platform::host::Clock& clock) {
  auto loaded = load_declarative_rule_catalog(platform, environment, clock);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return finish_cleanup_rule_catalog(std::move(*loaded), platform);
}

std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> load_cleanup_rules(
    std::span<const CustomCleanupRule> custom_rules, bool include_standard, SourcePlatform platform,
    const RuleEnvironment& environment, const CustomRootChecker& checker, const platform::host::Clock& clock) {
  std::vector<CompiledCleanupRule> rules;
  if (include_standard) {
    auto standard = compile_cleanup_rule_catalog(platform, environment, clock);
    if (!standard) return standard;
    rules = std::move(*standard);
  }
  auto custom = compile_custom_cleanup_rules(custom_rules, checker);
  if (!custom) return std::unexpected(std::move(custom.error()));
  for (auto& rule : *custom) rules.push_back(std::move(rule));
  return rules;
}

}  // namespace quillmere::core::cleanup::rules
