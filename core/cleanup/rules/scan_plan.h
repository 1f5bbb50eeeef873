#pragma once

// A rule set compiled for one scan or execution: which rules need a walk,
// the task roots to walk (one volume each, nested rule roots inside), which
// rule owns an entry, how deep a walk must go, and a digest naming the plan.
// Immutable once built; workers read it without locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/matcher.h"
#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::rules {

struct ScanPlanRuleActivation {
  std::string root_path;
  std::uint64_t rule_index = 0;
  std::uint64_t depth = 0;

  friend bool operator==(const ScanPlanRuleActivation&, const ScanPlanRuleActivation&) = default;
};

struct ScanPlanOwnershipNode {
  std::vector<std::size_t> activations;
  // Keys: one normalized component each.
  std::map<std::string, ScanPlanOwnershipNode, std::less<>> children;
};

struct ScanPlanTaskRoot {
  std::string root_path;
  std::string volume;
  std::vector<ScanPlanRuleActivation> activations;
  ScanPlanOwnershipNode trie;
};

struct CleanupScanPlan {
  std::string digest;
  std::vector<CompiledCleanupRule> rules;
  std::vector<ScanPlanTaskRoot> task_roots;
  std::vector<std::uint64_t> completed_without_io;
  SourcePlatform platform = SourcePlatform::linux;
  PathDialect dialect = PathDialect::host;
  // The moment every age rule of the plan counts to: the caller's clock, read once, so that a
  // walk judges all its entries alike. Until set, no entry is old enough for an age rule.
  platform::host::WallTime ages_at{};
};

// `may_apply` holds one flag per rule (true unless the rule is known not to apply).
[[nodiscard]] std::expected<CleanupScanPlan, shared::error::CoreError> build_cleanup_scan_plan(
    std::vector<CompiledCleanupRule> rules, std::span<const bool> may_apply, std::span<const std::string> volumes,
    SourcePlatform platform);

[[nodiscard]] std::vector<std::string> scan_plan_active_rules(const CleanupScanPlan& plan);
[[nodiscard]] std::expected<void, shared::error::CoreError> check_scan_plan_ownership_conflicts(
    PathDialect dialect, std::span<const CompiledCleanupRule> rules,
    std::span<const ScanPlanRuleActivation> activations);
[[nodiscard]] std::expected<void, shared::error::CoreError> check_catalog_ownership_conflicts(
    PathDialect dialect, std::span<const CompiledCleanupRule> rules);
[[nodiscard]] std::uint16_t matcher_specificity_score(const CompiledMatcher& matcher);

// Lookups during a walk; paths are full paths.
[[nodiscard]] bool scan_plan_should_descend(const CleanupScanPlan& plan, const ScanPlanTaskRoot& task_root,
                                            std::string_view directory);
[[nodiscard]] std::optional<ScanPlanRuleActivation> find_scan_plan_entry_owner(const CleanupScanPlan& plan,
                                                                               const ScanPlanTaskRoot& task_root,
                                                                               std::string_view entry,
                                                                               const EntryMetadata& metadata);
[[nodiscard]] std::optional<ScanPlanRuleActivation> scan_plan_entry_owner_for_path(const CleanupScanPlan& plan,
                                                                                   const ScanPlanTaskRoot& task_root,
                                                                                   std::string_view path);
[[nodiscard]] std::optional<std::uint64_t> scan_plan_owner_rule_index(const CleanupScanPlan& plan,
                                                                      const ScanPlanTaskRoot& task_root,
                                                                      std::string_view path);
[[nodiscard]] std::string cleanup_source_path_for_entry(PathDialect dialect, std::string_view root,
                                                        std::string_view entry);
// Whether `challenger` takes an entry that both activations' matchers select
// away from `holder`. The ranking does not depend on the entry, so a walk can
// rank the candidates of a directory once and test them best first.
[[nodiscard]] bool scan_plan_activation_outranks(const CleanupScanPlan& plan, const ScanPlanRuleActivation& challenger,
                                                 const ScanPlanRuleActivation& holder);

// Checks during execution.
[[nodiscard]] bool scan_plan_path_owned_by_rule(const CleanupScanPlan& plan, std::uint64_t rule_index,
                                                std::string_view path);
[[nodiscard]] bool path_owned_by_rule_boundary(PathDialect dialect, std::span<const ScanPlanTaskRoot> task_roots,
                                               std::uint64_t rule_index, std::string_view path);

// Internal steps, exposed for their tests.
[[nodiscard]] std::optional<std::vector<std::string>> scan_plan_relative_components(PathDialect dialect,
                                                                                    std::string_view base,
                                                                                    std::string_view path);
[[nodiscard]] std::vector<ScanPlanRuleActivation> scan_plan_candidate_activations(PathDialect dialect,
                                                                                  const ScanPlanTaskRoot& task_root,
                                                                                  std::string_view path);

}  // namespace quillmere::core::cleanup::rules
