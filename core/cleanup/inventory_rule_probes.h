#pragma once

// The inventory as the cleanup rules ask it. Rules of this host's platform are
// answered by the host (executables on the search path; a rule's roots are
// probed by the rule environment); rules of the stand-in Windows world by the
// captured inventory and its probes.

#include <memory>

#include "core/applications/catalog/application_inventory.h"
#include "core/applications/catalog/inventory_probes.h"
#include "core/cleanup/rules/applicability.h"
#include "core/cleanup/rules/rule_paths.h"

namespace quillmere::core::cleanup {

// `system_complete` stands for the rules' "captured".
[[nodiscard]] std::unique_ptr<rules::ApplicationInventory> rule_inventory_from(
    std::shared_ptr<const applications::catalog::ApplicationInventory> inventory);
[[nodiscard]] std::unique_ptr<rules::ProcessSnapshot> rule_process_snapshot_from(
    std::shared_ptr<const applications::catalog::InventoryProcessIndex> index);

// The inventory rules of `dialect` are evaluated against: the host's probes for
// host rules, an uncancellable capture for Windows rules.
[[nodiscard]] std::unique_ptr<rules::ApplicationInventory> rule_inventory_for(rules::PathDialect dialect);

}  // namespace quillmere::core::cleanup
