#pragma once

// The questions other parts of the program put to the installed-application
// inventory and to the running processes: the applicability probes of the
// cleanup rules, the matching of a running process to an installed
// application (for its icon), and the running candidates among executables.
// Every name is compared by its inventory key (trimmed, fully lower-cased).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/applications/catalog/application_inventory.h"

namespace quillmere::core::applications::catalog {

// Keys of a path or bare name: the inventory key of its last piece, then that
// key without ".app", then without ".exe" (one or two keys in practice).
[[nodiscard]] std::vector<std::string> application_path_keys(std::string_view text);

struct RunningProcess {
  std::string image_name;
  std::optional<std::string> executable_path;
};

// The keys a running process is known by: its image name's keys, then the keys
// of every ".app" bundle folder on its executable path.
[[nodiscard]] std::vector<std::string> process_match_keys(const RunningProcess& process);

using PathNormalizer = std::function<std::string(std::string_view)>;

struct InventoryProcessIndex {
  std::unordered_set<std::string> process_keys;
  // Executable paths in their comparison form.
  std::unordered_set<std::string> executable_paths;
  // Keys of the image names of processes whose executable path is unknown.
  std::unordered_set<std::string> name_keys;
  std::uint64_t process_count = 0;
  PathNormalizer normalize_path;
};

// `normalize_path` gives a path's comparison form on the machine the processes run on (its short
// names expanded); none given, the Windows text rules alone make it.
[[nodiscard]] InventoryProcessIndex build_inventory_process_index(std::span<const RunningProcess> processes,
                                                                  PathNormalizer normalize_path = {});

// Applicability probes: plain answers; the caller weighs them with the completeness flags.
[[nodiscard]] bool inventory_has_application(const ApplicationInventory& inventory,
                                             std::span<const std::string> identifiers);
[[nodiscard]] const std::vector<std::string>* inventory_application_versions(const ApplicationInventory& inventory,
                                                                             std::string_view identifier);
[[nodiscard]] bool inventory_has_executable(const ApplicationInventory& inventory, std::span<const std::string> names);
[[nodiscard]] bool inventory_has_file_system(const ApplicationInventory& inventory, std::span<const std::string> names);
[[nodiscard]] bool inventory_has_capability(const ApplicationInventory& inventory, std::span<const std::string> names);
[[nodiscard]] bool running_processes_contain(const InventoryProcessIndex& index,
                                             std::span<const std::string> names_or_paths);

// Process-to-application matching; each gives the matched application's icon
// path, or nothing when no application or more than one (with different icons) fits.
[[nodiscard]] std::optional<std::string> match_inventory_application_by_executable(
    std::span<const InstalledApplicationRecord> applications, std::string_view process_path,
    const InventoryProcessIndex& index);
[[nodiscard]] std::optional<std::string> match_inventory_application_by_path(
    std::span<const InstalledApplicationRecord> applications, std::string_view process_path);
[[nodiscard]] std::optional<std::string> match_inventory_application_by_process_names(
    std::span<const InstalledApplicationRecord> applications, std::span<const std::string> names);

// The running candidates among names (or, when given, executable paths): sorted
// by ASCII-lower-cased bytes, repeats that differ only in ASCII case dropped.
[[nodiscard]] std::vector<std::string> select_running_process_candidates(const InventoryProcessIndex& index,
                                                                         std::span<const std::string> names,
                                                                         std::span<const std::string> executable_paths);

}  // namespace quillmere::core::applications::catalog
