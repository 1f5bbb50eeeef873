#include "core/cleanup/rules/scan_plan.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/applications/uninstall/result_collection.h"
#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::cleanup::rules {

namespace {

std::unexpected<shared::error::CoreError> plan_failure(std::string text) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text)));
}

std::uint8_t priority_class(CleanupCategory category) {
  switch (category) {
    case CleanupCategory::custom:
      return 2;
    case CleanupCategory::system:
      return 0;
    default:
      return 1;
  }
}

enum class Winner { first, second, tie };

// Whether `b` beats `a` as the owner of an entry.
Winner precedence(const CleanupScanPlan& plan, const ScanPlanRuleActivation& a, const ScanPlanRuleActivation& b) {
  const auto& ra = plan.rules[a.rule_index];
  const auto& rb = plan.rules[b.rule_index];
  const bool ca = ra.category == CleanupCategory::custom, cb = rb.category == CleanupCategory::custom;
  if (ca != cb) return cb ? Winner::second : Winner::first;
  if (a.depth != b.depth) return b.depth > a.depth ? Winner::second : Winner::first;
  const auto pa = priority_class(ra.category), pb = priority_class(rb.category);
  if (pa != pb) return pb > pa ? Winner::second : Winner::first;
  const auto sa = matcher_specificity_score(ra.matcher), sb = matcher_specificity_score(rb.matcher);
  if (sa != sb) return sb > sa ? Winner::second : Winner::first;
  if (ca && cb && ra.id != rb.id) return rb.id > ra.id ? Winner::second : Winner::first;
  return Winner::tie;
}

void text(shared::hash::Blake3Hasher& hasher, std::string_view value) {
  std::uint8_t length[8];
  std::uint64_t n = value.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(length, 8));
  hasher.update(value);
}

void u64(shared::hash::Blake3Hasher& hasher, std::uint64_t n) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes, 8));
}

void u32(shared::hash::Blake3Hasher& hasher, std::uint32_t n) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes, 4));
}

void byte(shared::hash::Blake3Hasher& hasher, bool value) {
  const std::uint8_t b = value ? 1 : 0;
  hasher.update(std::span<const std::uint8_t>(&b, 1));
}

void write_matcher_digest(shared::hash::Blake3Hasher& hasher, const CompiledMatcher& matcher) {
  using K = CompiledMatcherKind;
  text(hasher, compiled_matcher_label(matcher.kind));
  switch (matcher.kind) {
    case K::name_equals:
    case K::name_glob:
    case K::extension_in:
    case K::path_segment_in:
      u64(hasher, matcher.values.size());
      for (const auto& value : matcher.values) text(hasher, value);
      break;
    case K::older_than_days:
    case K::newer_than_days:
    case K::larger_than_bytes:
    case K::smaller_than_bytes:
    case K::max_depth:
      u64(hasher, matcher.number);
      break;
    case K::all_of:
    case K::any_of:
      u64(hasher, matcher.children.size());
      for (const auto& child : matcher.children) write_matcher_digest(hasher, child);
      break;
    case K::not_:
      if (!matcher.children.empty()) write_matcher_digest(hasher, matcher.children.front());
      break;
    case K::all:
    case K::file_only:
      break;
  }
}

std::string plan_digest(const CleanupScanPlan& plan) {
  shared::hash::Blake3Hasher hasher;
  text(hasher, "quillmere-scan-plan-v3");
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    const auto& rule = plan.rules[i];
    text(hasher, "compiled-rule");
    text(hasher, rule.id);
    u32(hasher, rule.rule_version);
    text(hasher, base::json::enum_name(plan.platform));
    text(hasher, base::json::enum_name(rule.category));
    text(hasher, rule.execution == ExecutionKind::delete_whole_root ? "delete-whole-root" : "delete-matching-contents");
    byte(hasher, rule.requires_app_close);
    byte(hasher, rule.remove_empty_directories);
    write_matcher_digest(hasher, rule.matcher);
    u64(hasher, rule.roots.size());
    for (const auto& root : rule.roots) text(hasher, rule_normalize_path(plan.dialect, root));
    const bool done = std::binary_search(plan.completed_without_io.begin(), plan.completed_without_io.end(), i);
    text(hasher, done ? "completed-without-io" : "requires-io");
  }
  for (const auto& task : plan.task_roots) {
    text(hasher, "root-task");
    text(hasher, rule_normalize_path(plan.dialect, task.volume));
    text(hasher, rule_normalize_path(plan.dialect, task.root_path));
    for (const auto& activation : task.activations) {
      text(hasher, "rule-activation");
      text(hasher, plan.rules[activation.rule_index].id);
      text(hasher, rule_normalize_path(plan.dialect, activation.root_path));
    }
  }
  return shared::hash::to_hex(hasher.finalize());
}

// The volumes in the forms the plan compares them in, each worked out once.
struct ScanPlanVolumes {
  std::span<const std::string> paths;
  std::vector<std::string> normalized;
  std::vector<std::size_t> depths;

  ScanPlanVolumes(PathDialect dialect, std::span<const std::string> volumes) : paths(volumes) {
    for (const auto& volume : volumes) {
      normalized.push_back(rule_normalize_path(dialect, volume));
      depths.push_back(rule_path_depth(dialect, volume));
    }
  }
};

// The deepest volume holding the root (its topmost folder when none does),
// with its normalized form.
std::pair<std::string, std::string> volume_key(PathDialect dialect, std::string_view root,
                                               std::string_view normalized_root, const ScanPlanVolumes& volumes) {
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < volumes.paths.size(); ++i) {
    if (!rule_normalized_path_is_within(dialect, normalized_root, volumes.normalized[i])) continue;
    if (!best || volumes.depths[i] >= best_depth) {
      best = i;
      best_depth = volumes.depths[i];
    }
  }
  if (best) return {volumes.paths[*best], volumes.normalized[*best]};
  std::string topmost = rule_path_topmost(dialect, root);
  std::string normalized = rule_normalize_path(dialect, topmost);
  return {std::move(topmost), std::move(normalized)};
}

}  // namespace

std::uint16_t matcher_specificity_score(const CompiledMatcher& matcher) {
  using K = CompiledMatcherKind;
  static constexpr std::uint32_t kMax = std::numeric_limits<std::uint16_t>::max();
  const auto saturate = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, kMax)); };
  switch (matcher.kind) {
    case K::all:
      return 0;
    case K::file_only:
      return 2;
    case K::name_equals:
    case K::name_glob:
    case K::extension_in:
    case K::path_segment_in:
      return 4;
    case K::older_than_days:
    case K::newer_than_days:
    case K::larger_than_bytes:
    case K::smaller_than_bytes:
      return 2;
    case K::max_depth:
      return 1;
    case K::all_of: {
      std::uint32_t sum = 8;
      for (const auto& c : matcher.children) sum = std::min<std::uint32_t>(sum + matcher_specificity_score(c), kMax);
      return saturate(sum);
    }
    case K::any_of: {
      if (matcher.children.empty()) return 2;
      std::uint32_t low = kMax;
      for (const auto& c : matcher.children) low = std::min<std::uint32_t>(low, matcher_specificity_score(c));
      return saturate(low + 2);
    }
    case K::not_:
      return saturate((matcher.children.empty() ? 0u : matcher_specificity_score(matcher.children.front())) + 1u);
  }
  return 0;
}

std::optional<std::vector<std::string>> scan_plan_relative_components(PathDialect dialect, std::string_view base,
                                                                      std::string_view path) {
  const auto components = rule_relative_components(dialect, path, base);
  if (!components) return std::nullopt;
  return applications::uninstall::collect_path_component_comparison_texts(
      *components, [dialect](std::string_view part) { return rule_normalize_path(dialect, part); });
}

std::expected<void, shared::error::CoreError> check_scan_plan_ownership_conflicts(
    PathDialect dialect, std::span<const CompiledCleanupRule> rules,
    std::span<const ScanPlanRuleActivation> activations) {
  // Each path normalized once and grouped: a machine with many browser
  // profiles gives hundreds of roots, and comparing every pair afresh costs
  // seconds with Windows path rules.
  std::unordered_map<std::string, std::vector<std::size_t>> same_root;
  std::vector<const std::vector<std::size_t>*> group_of(activations.size());
  for (std::size_t i = 0; i < activations.size(); ++i) {
    same_root[rule_normalize_path(dialect, activations[i].root_path)].push_back(i);
  }
  for (const auto& entry : same_root) {
    for (auto i : entry.second) group_of[i] = &entry.second;
  }
  for (std::size_t i = 0; i < activations.size(); ++i) {
    const auto& a = activations[i];
    const auto& ra = rules[a.rule_index];
    if (ra.category == CleanupCategory::custom) continue;
    const auto sa = matcher_specificity_score(ra.matcher);
    for (const auto j : *group_of[i]) {
      if (j <= i) continue;
      const auto& b = activations[j];
      const auto& rb = rules[b.rule_index];
      if (rb.category == CleanupCategory::custom || a.depth != b.depth ||
          priority_class(ra.category) != priority_class(rb.category) || sa != matcher_specificity_score(rb.matcher)) {
        continue;
      }
      return plan_failure(
          fmt::format("scan plan ownership conflict: {} and {} use the same root and priority", ra.id, rb.id));
    }
  }
  return {};
}

std::expected<void, shared::error::CoreError> check_catalog_ownership_conflicts(
    PathDialect dialect, std::span<const CompiledCleanupRule> rules) {
  std::vector<ScanPlanRuleActivation> activations;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (const auto& root : rules[i].roots) activations.push_back({root, i, rule_path_depth(dialect, root)});
  }
  return check_scan_plan_ownership_conflicts(dialect, rules, activations);
}

std::expected<CleanupScanPlan, shared::error::CoreError> build_cleanup_scan_plan(std::vector<CompiledCleanupRule> rules,
                                                                                 std::span<const bool> may_apply,
                                                                                 std::span<const std::string> volumes,
                                                                                 SourcePlatform platform) {
  if (may_apply.size() != rules.size()) {
    return plan_failure("scan plan rule count does not match applicability results");
  }
  CleanupScanPlan plan;
  plan.platform = platform;
  plan.dialect = dialect_of(platform);
  plan.rules = std::move(rules);
  const auto dialect = plan.dialect;
  std::vector<ScanPlanRuleActivation> activations;
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    if (!may_apply[i] || plan.rules[i].roots.empty()) {
      plan.completed_without_io.push_back(i);
      continue;
    }
    for (const auto& root : plan.rules[i].roots) activations.push_back({root, i, rule_path_depth(dialect, root)});
  }
  // Each root normalized once: a populated machine gives hundreds of roots,
  // and the comparisons below would otherwise normalize both sides afresh.
  std::vector<std::string> root_keys;
  {
    std::vector<std::string> keys;
    std::vector<std::size_t> order(activations.size());
    for (std::size_t i = 0; i < activations.size(); ++i) {
      order[i] = i;
      keys.push_back(rule_normalize_path(dialect, activations[i].root_path));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const auto& a = activations[x];
      const auto& b = activations[y];
      if (a.depth != b.depth) return a.depth < b.depth;
      if (keys[x] != keys[y]) return keys[x] < keys[y];
      return plan.rules[a.rule_index].id < plan.rules[b.rule_index].id;
    });
    std::vector<ScanPlanRuleActivation> sorted;
    sorted.reserve(order.size());
    for (auto i : order) {
      sorted.push_back(std::move(activations[i]));
      root_keys.push_back(std::move(keys[i]));
    }
    activations = std::move(sorted);
  }
  if (auto conflict = check_scan_plan_ownership_conflicts(dialect, plan.rules, activations); !conflict) {
    return std::unexpected(std::move(conflict.error()));
  }
  const ScanPlanVolumes volume_keys(dialect, volumes);
  std::vector<ScanPlanTaskRoot> tasks;
  // Normalized volume and root of each task, in step with `tasks`.
  std::vector<std::pair<std::string, std::string>> task_keys;
  for (std::size_t a = 0; a < activations.size(); ++a) {
    auto& activation = activations[a];
    const std::string& root_key = root_keys[a];
    auto [key, normalized_key] = volume_key(dialect, activation.root_path, root_key, volume_keys);
    ScanPlanTaskRoot* target = nullptr;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (task_keys[t].first == normalized_key &&
          rule_normalized_path_is_within(dialect, root_key, task_keys[t].second)) {
        target = &tasks[t];
        break;
      }
    }
    if (target == nullptr) {
      tasks.push_back(ScanPlanTaskRoot{activation.root_path, std::move(key), {}, {}});
      task_keys.emplace_back(std::move(normalized_key), root_key);
      target = &tasks.back();
    }
    const auto components = scan_plan_relative_components(dialect, target->root_path, activation.root_path);
    if (!components) return plan_failure("scan plan contains a rule boundary outside its task root");
    ScanPlanOwnershipNode* node = &target->trie;
    for (const auto& component : *components) node = &node->children[component];
    node->activations.push_back(target->activations.size());
    target->activations.push_back(std::move(activation));
  }
  // Interleave the groups (by their smallest rule index) so one rule's many roots do not queue up in front.
  std::map<std::uint64_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& a : tasks[i].activations) smallest = std::min(smallest, a.rule_index);
    groups[smallest].push_back(i);
  }
  for (auto& [key, members] : groups) {
    std::vector<std::string> normalized(tasks.size());
    for (auto i : members) normalized[i] = rule_normalize_path(dialect, tasks[i].root_path);
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return normalized[a] < normalized[b]; });
  }
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (auto& [key, members] : groups) {
      if (round < members.size()) {
        plan.task_roots.push_back(std::move(tasks[members[round]]));
        any = true;
      }
    }
    if (!any) break;
  }
  plan.digest = plan_digest(plan);
  return plan;
}

std::vector<ScanPlanRuleActivation> scan_plan_candidate_activations(PathDialect dialect,
                                                                    const ScanPlanTaskRoot& task_root,
                                                                    std::string_view path) {
  std::vector<ScanPlanRuleActivation> result;
  const auto components = scan_plan_relative_components(dialect, task_root.root_path, path);
  if (!components) return result;
  const ScanPlanOwnershipNode* node = &task_root.trie;
  for (auto i : node->activations) result.push_back(task_root.activations[i]);
  for (const auto& component : *components) {
    const auto it = node->children.find(component);
    if (it == node->children.end()) break;
    node = &it->second;
    for (auto i : node->activations) result.push_back(task_root.activations[i]);
  }
  return result;
}

std::optional<ScanPlanRuleActivation> find_scan_plan_entry_owner(const CleanupScanPlan& plan,
                                                                 const ScanPlanTaskRoot& task_root,
                                                                 std::string_view entry,
                                                                 const EntryMetadata& metadata) {
  if (task_root.activations.size() == 1) {
    const auto& only = task_root.activations.front();
    if (evaluate_cleanup_matcher(plan.dialect, only.root_path, entry, metadata, plan.rules[only.rule_index].matcher,
                                 plan.ages_at)) {
      return only;
    }
    return std::nullopt;
  }
  std::optional<ScanPlanRuleActivation> best;
  for (auto& candidate : scan_plan_candidate_activations(plan.dialect, task_root, entry)) {
    if (!evaluate_cleanup_matcher(plan.dialect, candidate.root_path, entry, metadata,
                                  plan.rules[candidate.rule_index].matcher, plan.ages_at)) {
      continue;
    }
    if (!best || precedence(plan, *best, candidate) == Winner::second) best = std::move(candidate);
  }
  return best;
}

std::optional<ScanPlanRuleActivation> scan_plan_entry_owner_for_path(const CleanupScanPlan& plan,
                                                                     const ScanPlanTaskRoot& task_root,
                                                                     std::string_view path) {
  std::optional<ScanPlanRuleActivation> best;
  for (auto& candidate : scan_plan_candidate_activations(plan.dialect, task_root, path)) {
    if (!best || precedence(plan, *best, candidate) != Winner::first) best = std::move(candidate);
  }
  return best;
}

std::optional<std::uint64_t> scan_plan_owner_rule_index(const CleanupScanPlan& plan, const ScanPlanTaskRoot& task_root,
                                                        std::string_view path) {
  const auto candidates = scan_plan_candidate_activations(plan.dialect, task_root, path);
  if (candidates.empty()) return std::nullopt;
  std::uint64_t deepest = 0;
  for (const auto& c : candidates) deepest = std::max(deepest, c.depth);
  std::optional<ScanPlanRuleActivation> best;
  for (const auto& c : candidates) {
    if (c.depth != deepest || !plan.rules[c.rule_index].remove_empty_directories) continue;
    if (!best || precedence(plan, *best, c) == Winner::second) best = c;
  }
  if (!best || rule_paths_equal(plan.dialect, path, best->root_path)) return std::nullopt;
  return best->rule_index;
}

bool scan_plan_should_descend(const CleanupScanPlan& plan, const ScanPlanTaskRoot& task_root,
                              std::string_view directory) {
  for (const auto& activation : task_root.activations) {
    if (rule_path_is_within(plan.dialect, activation.root_path, directory) &&
        !rule_paths_equal(plan.dialect, activation.root_path, directory)) {
      return true;
    }
    if (rule_path_is_within(plan.dialect, directory, activation.root_path)) {
      const auto limit = matcher_max_depth_limit(plan.rules[activation.rule_index].matcher);
      if (!limit) return true;
      const auto components = scan_plan_relative_components(plan.dialect, activation.root_path, directory);
      if (components && components->size() < *limit) return true;
    }
  }
  return false;
}

bool scan_plan_activation_outranks(const CleanupScanPlan& plan, const ScanPlanRuleActivation& challenger,
                                   const ScanPlanRuleActivation& holder) {
  return precedence(plan, holder, challenger) == Winner::second;
}

std::string cleanup_source_path_for_entry(PathDialect dialect, std::string_view root, std::string_view entry) {
  const auto components = rule_relative_components(dialect, entry, root);
  if (!components || components->size() <= 1) return std::string(root);
  return rule_path_join(dialect, root, components->front());
}

std::vector<std::string> scan_plan_active_rules(const CleanupScanPlan& plan) {
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    if (std::binary_search(plan.completed_without_io.begin(), plan.completed_without_io.end(), i)) continue;
    roots.insert(roots.end(), plan.rules[i].roots.begin(), plan.rules[i].roots.end());
  }
  return roots;
}

bool scan_plan_path_owned_by_rule(const CleanupScanPlan& plan, std::uint64_t rule_index, std::string_view path) {
  for (const auto& task : plan.task_roots) {
    if (rule_path_is_within(plan.dialect, path, task.root_path)) {
      return scan_plan_owner_rule_index(plan, task, path) == rule_index;
    }
  }
  return false;
}

bool path_owned_by_rule_boundary(PathDialect dialect, std::span<const ScanPlanTaskRoot> task_roots,
                                 std::uint64_t rule_index, std::string_view path) {
  for (const auto& task : task_roots) {
    if (!rule_path_is_within(dialect, path, task.root_path)) continue;
    bool own = false;
    for (const auto& a : task.activations) {
      if (a.rule_index == rule_index) {
        own = own || rule_paths_equal(dialect, a.root_path, path);
      } else if (rule_path_is_within(dialect, a.root_path, path)) {
        return false;
      }
    }
    return own;
  }
  return false;
}

}  // namespace quillmere::core::cleanup::rules
