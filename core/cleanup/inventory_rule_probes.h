#pragma once

// The inventory as the cleanup rules of the stand-in Windows world ask it: a
// captured inventory and its probes. (Rules of this host's platform are
// answered by the host's own probes, `rules::host_application_inventory`.)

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

}  // namespace quillmere::core::cleanup
