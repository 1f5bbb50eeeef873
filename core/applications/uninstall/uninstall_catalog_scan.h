#pragma once

// The uninstall catalog: one candidate per installed application of the
// inventory, with what the user may do with it now, whether only its
// registration is left, its uninstall diagnostic, its native component and its
// sizes, and the inventory revision later steps compare to be sure the machine
// has not changed since the user reviewed the list.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/applications/catalog/inventory_capture.h"
#include "core/applications/catalog/inventory_probes.h"
#include "core/applications/uninstall/application_observations.h"
#include "core/applications/uninstall/uninstall_records.h"
#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "platform/host/clock.h"

namespace quillmere::core::applications::uninstall {

inline constexpr std::string_view kUninstallRegistryDisplayPath =
    "HKCU / HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Where a scan's facts come from; the machine's own unless a test replaces them.
struct UninstallCatalogSources {
  std::function<catalog::CapturedApplicationInventory(const catalog::InventoryCancellation&)> inventory{};
  // The running processes' image names (and paths where known), or the snapshot's failure.
  std::function<std::expected<std::vector<catalog::RunningProcess>, std::string>(const catalog::InventoryCancellation&)>
      processes{};
  std::function<std::optional<std::string>(const catalog::InventoryCancellation&)> revision{};
  // The inventory that `inventory` keeps and the revision it was taken at, read from nowhere; none
  // when nothing is kept (or no such source: every round then captures).
  std::function<std::optional<catalog::CapturedApplicationInventory>()> kept_inventory{};
  ObservationEnvironment observations;
  // The machine whose files show whether a candidate's program is still there.
  platform::windows::api::WindowsApi windows;
  // Given the scanned catalog: the applications an uninstaller started by an earlier run of the
  // program still works on (the catalog offers none of them), having settled the uninstalls whose
  // uninstaller has ended since. None: no such uninstalls are kept.
  std::function<std::set<std::string>(const ApplicationUninstallCatalog&)> running_uninstallers{};
  // The program's clock, which the scan's elapsed times are measured on.
  platform::host::Clock clock;
};

// The host's sources; the observation document lives in the program's data folder, and the
// machine's tools run on `clock` (the program's).
[[nodiscard]] UninstallCatalogSources default_uninstall_catalog_sources(
    const platform::windows::api::WindowsApi& windows, const shared::storage_paths::StoragePaths& storage,
    const platform::host::Clock& clock);

[[nodiscard]] std::expected<ApplicationUninstallCatalog, shared::error::CoreError> build_application_uninstall_catalog(
    std::uint64_t operation_id, bool component_summaries, const shared::progress::ScanProgressCallback& progress,
    const std::stop_token& cancellation, const UninstallCatalogSources& sources);

[[nodiscard]] bool is_self_application(const platform::inventory::InstalledApplicationRecord& application);
[[nodiscard]] ApplicationUninstallCandidate build_uninstall_candidate(
    const platform::windows::api::WindowsApi& windows,
    const platform::inventory::InstalledApplicationRecord& application, const catalog::InventoryProcessIndex& index);

}  // namespace quillmere::core::applications::uninstall
