#pragma once

// Removing the uninstall registration an application left behind (the
// catalog's orphaned registrations). It deletes no files and holds the
// `applications` operation, so it never runs beside an uninstall batch.

#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/applications/uninstall/uninstall_records.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::applications::uninstall {

// The platform's removal: application id, dry run, and the operation's
// cancellation, which only ends a wait for the elevated helper.
using RegistrationRemover = std::function<std::expected<void, platform::error::PlatformError>(
    std::string_view application_id, bool dry_run, const std::stop_token& stop)>;

// The catalog as it stands now (operation id, cancellation).
using CurrentCatalog = std::function<std::expected<ApplicationUninstallCatalog, shared::error::CoreError>(
    std::uint64_t operation_id, const std::stop_token& stop)>;

struct RecordRemovalServices {
  // The platform's removal (the program's reaches machine keys through its elevated helper).
  RegistrationRemover remove;
  // Scanned right before the removal: only a registration the catalog lists, and
  // finds orphaned or without an uninstaller it could run, is removed. Empty: not
  // checked (a caller that checked itself).
  CurrentCatalog catalog;
};

// Runs as one `applications` operation on the program's `coordinator`.
[[nodiscard]] std::expected<void, shared::error::CoreError> remove_uninstall_application_record(
    std::string_view application_id, bool dry_run, shared::operations::OperationCoordinator& coordinator,
    const RecordRemovalServices& services);

}  // namespace quillmere::core::applications::uninstall
