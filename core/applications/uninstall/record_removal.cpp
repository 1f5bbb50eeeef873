#include "core/applications/uninstall/record_removal.h"

#include <algorithm>

#include "base/log/log.h"
#include "core/shared/log/bounded_text.h"
#include "platform/windows/uninstall/registration_removal.h"

namespace quillmere::core::applications::uninstall {
namespace {

constexpr std::string_view kLog = "quillmere_core::applications::uninstall::service";

}  // namespace

std::expected<void, shared::error::CoreError> remove_uninstall_application_record(
    std::string_view application_id, bool dry_run, shared::operations::OperationCoordinator& coordinator,
    const RecordRemovalServices& services) {
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::applications);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!platform::windows::uninstall::is_application_id(application_id)) {
    return std::unexpected(
        shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, "invalid application record ID"));
  }
  const std::uint64_t operation_id = guard->operation_id();
  // Only the record of an application the program can no longer uninstall is removed: an
  // orphaned registration, or one whose uninstaller is gone or cannot be run (view only). The
  // record of an application with a working uninstaller would take that uninstaller with it. An
  // id the catalog does not list names nothing.
  if (services.catalog) {
    auto current = services.catalog(operation_id, guard->cancellation_token());
    if (!current) return std::unexpected(std::move(current.error()));
    const auto found = std::ranges::find(current->candidates, application_id, &ApplicationUninstallCandidate::application_id);
    if (found == current->candidates.end()) {
      return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput,
                                                            "application record not found"));
    }
    if (found->record_state != ApplicationRecordState::orphanedRegistration && found->uninstall_method) {
      return std::unexpected(shared::error::make_core_error(
          shared::error::CoreErrorCode::OperationFailed, "application record still belongs to an installed application"));
    }
  }
  base::log::info(kLog, "application_record_removal_started",
                  {{"operation_id", operation_id}, {"application_id", application_id}, {"dry_run", dry_run}});
  auto removed = services.remove(application_id, dry_run, guard->cancellation_token());
  if (!removed) {
    const auto& failure = removed.error();
    if (failure.code == platform::error::PlatformErrorCode::UserCancelled) {
      base::log::info(kLog, "application_record_removal_cancelled",
                      {{"operation_id", operation_id}, {"application_id", application_id}});
    } else {
      base::log::warn(kLog, "application_record_removal_failed",
                      {{"operation_id", operation_id},
                       {"application_id", application_id},
                       {"code", platform::error::platform_error_code_name(failure.code)},
                       {"mutation_state", platform::error::mutation_state_name(failure.mutation_state)},
                       {"error", shared::log::bounded_error_text(failure.diagnostic)}});
    }
    return std::unexpected(shared::error::core_error_from_platform_error(failure));
  }
  base::log::info(kLog, "application_record_removal_finished",
                  {{"operation_id", operation_id},
                   {"application_id", application_id},
                   {"dry_run", dry_run},
                   {"verified", true},
                   {"files_deleted", 0}});
  guard->mark_completed();
  return {};
}

}  // namespace quillmere::core::applications::uninstall
