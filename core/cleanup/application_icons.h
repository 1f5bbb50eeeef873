#pragma once

// Which installed application stands behind each running process that keeps
// a scan item from being cleaned, so the page can show its icon.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/applications/catalog/application_inventory.h"
#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/rules/compiled_rule.h"
#include "core/shared/processes/running_process_index.h"

namespace quillmere::core::cleanup {

// Rule id to the applications its applicability names (installed, version),
// sorted and without repeats: a process of a rule is matched among those too.
using RuleApplicationIds = std::map<std::string, std::vector<std::string>, std::less<>>;

[[nodiscard]] std::vector<std::string> collect_rule_application_ids(
    std::span<const rules::DeclarativeApplicabilitySource> conditions);
[[nodiscard]] RuleApplicationIds rule_application_ids_of(std::span<const rules::CompiledCleanupRule> rules);

// One icon per distinct process (ASCII case folded, named as first seen), in
// the order the items list them; a process no application matches gives none.
// Matching tries the running executable (when a snapshot exists), the
// process's name as a path, then the applications its rules name.
[[nodiscard]] std::vector<CleanupApplicationIcon> resolve_cleanup_application_icons(
    const std::vector<CleanupRuleScanResult>& items, const applications::catalog::ApplicationInventory& inventory,
    const shared::processes::RunningProcessIndex* running, const RuleApplicationIds& rule_applications);

}  // namespace quillmere::core::cleanup
