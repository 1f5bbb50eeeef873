#pragma once

// Closing applications the reviewed uninstall catalog shows as running, so
// that they can be uninstalled without a new scan. A process is only ever
// closed through the executables the inventory knows for the application:
// an application known only by its names is handed to the closing service by
// name, which counts such processes but never signals them, and a forced
// close of it is refused outright, since a name can belong to a stranger.
// Such an application is named in the outcome, so that the page asks the user
// to close it and checks again instead of offering a force that cannot work.
// A target whose processes are still running is never reported completed,
// whatever the mode: the uninstall must not go on over a running program.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/uninstall/uninstall_records.h"
#include "core/shared/error/core_error.h"
#include "core/shared/processes/application_close.h"
#include "platform/host/clock.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}

namespace quillmere::core::applications::uninstall {

struct ApplicationUninstallCloseRequest {
  std::vector<std::string> application_ids;
  shared::processes::ApplicationCloseMode mode = shared::processes::ApplicationCloseMode::Graceful;
};

// How far a close has come, told after each look at the machine's processes: how many of each
// requested application's processes still run, and how long the close has waited so far (on the
// close's own clock).
struct ApplicationUninstallCloseProgressTarget {
  std::string application_id;
  std::uint64_t remaining_process_count = 0;
};
struct ApplicationUninstallCloseProgress {
  shared::processes::ApplicationCloseMode mode = shared::processes::ApplicationCloseMode::Graceful;
  std::uint64_t elapsed_ms = 0;
  // In request order.
  std::vector<ApplicationUninstallCloseProgressTarget> targets;
};
using ApplicationUninstallCloseProgressCallback = std::function<void(const ApplicationUninstallCloseProgress&)>;

struct CatalogCloseServices {
  // How the targets are closed; empty: on the catalog machine's processes, through `port`.
  std::function<std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>(
      const std::vector<shared::processes::ApplicationCloseTarget>&, shared::processes::ApplicationCloseMode)>
      close{};
  // The catalog machine's process list and close.
  platform::system_resources::ProcessView port;
  // A Windows path of the catalog as a host path.
  std::function<std::optional<std::filesystem::path>(std::string_view)> to_host;
  // Told after every look the close on the catalog machine takes; none: not told.
  ApplicationUninstallCloseProgressCallback progress{};
};

// The close on the machine of `windows`: its process list and close (tasklist.exe, taskkill.exe)
// and its drive map; its waits and its tools' time-outs are on `clock` (the program's).
[[nodiscard]] CatalogCloseServices catalog_machine_close_services(const platform::windows::api::WindowsApi& windows,
                                                                  const platform::host::Clock& clock);

struct UninstallCloseOutcome {
  shared::processes::ApplicationCloseResult close_result;
  // The requested applications, in request order, that this program cannot end: known by name
  // only. Their processes are counted, never asked to close nor forced; the user closes them.
  std::vector<std::string> manual_close_ids;
};

// The close target of a candidate: its known executables, else its names.
[[nodiscard]] shared::processes::ApplicationCloseTarget catalog_close_target(
    const ApplicationUninstallCandidate& candidate, const CatalogCloseServices& services);

// What the candidate may do once nothing of it runs: decided by its uninstall method alone.
[[nodiscard]] ApplicationUninstallCapability idle_uninstall_capability(
    const std::optional<NativeUninstallCommand>& method);

void refresh_closed_uninstall_candidates(ApplicationUninstallCatalog& catalog,
                                         const std::vector<shared::processes::ApplicationCloseTargetResult>& results);

// One `application_close` operation on the program's `coordinator`. On success the catalog has
// been updated in place.
[[nodiscard]] std::expected<UninstallCloseOutcome, shared::error::CoreError> close_uninstall_catalog_applications(
    const ApplicationUninstallCloseRequest& request, ApplicationUninstallCatalog& catalog,
    shared::operations::OperationCoordinator& coordinator, const CatalogCloseServices& services);

}  // namespace quillmere::core::applications::uninstall
