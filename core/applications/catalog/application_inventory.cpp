#include "core/applications/catalog/application_inventory.h"

#include <algorithm>

#include "platform/inventory/inventory_text.h"

namespace quillmere::core::applications::catalog {

using platform::inventory::inventory_key;

ApplicationInventory build_application_inventory_index(PlatformApplicationInventory facts, bool system_complete) {
  ApplicationInventory inventory;
  inventory.application_count = facts.applications.size();
  for (const auto& application : facts.applications) {
    auto index_key = [&](const std::string& text) {
      std::string key = inventory_key(text);
      if (application.version) {
        auto& versions = inventory.application_versions[key];
        if (std::ranges::find(versions, *application.version) == versions.end()) {
          versions.push_back(*application.version);
        }
      }
      inventory.application_names.insert(std::move(key));
    };
    for (const auto& identifier : application.identifiers) index_key(identifier);
    index_key(application.name);
  }
  for (auto& tool : facts.tools) {
    std::string key = inventory_key(tool.name);
    inventory.tool_names.insert(key);
    // A later tool with the same key replaces the executable; the key stays.
    inventory.tools.insert_or_assign(std::move(key), std::move(tool.executable));
  }
  for (const auto& name : facts.file_systems) inventory.file_systems.insert(inventory_key(name));
  for (const auto& name : facts.capabilities) inventory.capabilities.insert(inventory_key(name));
  inventory.applications = std::move(facts.applications);
  inventory.system_version = std::move(facts.system_version);
  inventory.applications_complete = facts.applications_complete;
  inventory.tools_complete = facts.tools_complete;
  inventory.file_systems_complete = facts.file_systems_complete;
  inventory.capabilities_complete = facts.capabilities_complete;
  inventory.system_complete = system_complete;
  return inventory;
}

ApplicationInventory empty_application_inventory() { return build_application_inventory_index({}, false); }

std::optional<platform::command::ControlledExecutable> find_application_inventory_tool(
    const ApplicationInventory& inventory, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const auto found = inventory.tools.find(inventory_key(candidate));
    if (found != inventory.tools.end()) return found->second;
  }
  return std::nullopt;
}

}  // namespace quillmere::core::applications::catalog
