#pragma once

// The core's one picture of the installed software: the platform facts indexed
// by inventory key, so that "is it installed", "which versions", "is this tool
// there, and where" are single hash lookups. Immutable once built.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/command/controlled_command.h"
#include "platform/inventory/inventory_records.h"

namespace quillmere::core::applications::catalog {

using platform::inventory::InstalledApplicationRecord;
using platform::inventory::PlatformApplicationInventory;

struct ApplicationInventory {
  std::vector<InstalledApplicationRecord> applications;
  std::string system_version;
  // Every key of an application (its identifiers, then its name) to the distinct
  // versions of all applications sharing that key, in first-seen order.
  std::unordered_map<std::string, std::vector<std::string>> application_versions;
  std::unordered_set<std::string> application_names;
  std::unordered_set<std::string> tool_names;
  std::unordered_map<std::string, platform::command::ControlledExecutable> tools;
  std::unordered_set<std::string> file_systems;
  std::unordered_set<std::string> capabilities;
  std::size_t application_count = 0;
  bool applications_complete = false;
  bool tools_complete = false;
  bool file_systems_complete = false;
  bool capabilities_complete = false;
  // The facts come from a capture that succeeded (fresh or at an unchanged revision).
  bool system_complete = false;
};

[[nodiscard]] ApplicationInventory build_application_inventory_index(PlatformApplicationInventory facts,
                                                                     bool system_complete);
[[nodiscard]] ApplicationInventory empty_application_inventory();
// The executable of the first candidate name whose key names a tool ("conda", "conda.exe").
[[nodiscard]] std::optional<platform::command::ControlledExecutable> find_application_inventory_tool(
    const ApplicationInventory& inventory, const std::vector<std::string>& candidates);

}  // namespace quillmere::core::applications::catalog
