#include "app/commands/inline_commands.h"

#include <array>

#include "app/commands/call_helpers.h"
#include "core/filesystem/file_manager/file_manager_commands.h"

namespace quillmere::app::commands {

using core::shared::operations::OperationKind;

namespace {

constexpr std::array<KindCancellation, 14> kCancellations = {{
    {&kCancelCleanupScan, OperationKind::cleanup_scan},
    {&kCancelAnalysis, OperationKind::analysis},
    {&kCancelLargeFiles, OperationKind::large_files},
    {&kCancelDuplicateFiles, OperationKind::duplicate_files},
    {&kCancelApplicationUninstallCatalogScan, OperationKind::application_scan},
    {&kCancelApplicationUninstallExecution, OperationKind::applications},
    {&kCancelApplicationLeftovers, OperationKind::application_leftover_cleanup},
    {&kCancelCleanupExecution, OperationKind::cleanup},
    {&kCancelStartupCatalogScan, OperationKind::startup_scan},
    {&kCancelStartupChange, OperationKind::startup_change},
    {&kCancelSystemSettingsScan, OperationKind::system_settings_scan},
    {&kCancelSystemMaintenanceScan, OperationKind::system_maintenance_scan},
    {&kCancelPrivacyScan, OperationKind::privacy_scan},
    {&kCancelPrivacyExecution, OperationKind::privacy_execution},
}};

constexpr std::string_view kDistribution = "portable";

}  // namespace

std::span<const KindCancellation> kind_cancellations() noexcept { return kCancellations; }

void register_inline_commands(dispatch::CommandRegistry& registry,
                              core::shared::operations::OperationCoordinator& coordinator,
                              InlineCommandServices services) {
  for (const KindCancellation& cancellation : kCancellations) {
    registry.add(*cancellation.command,
                 [&coordinator, kind = cancellation.kind](dispatch::CommandCall&, dispatch::NoArguments) {
                   coordinator.cancel_operation_of_kind(kind);
                 });
  }

  registry.add(kGetAppDistribution,
               [](dispatch::CommandCall&, dispatch::NoArguments) { return std::string(kDistribution); });

  registry.add(kResidentQuit, [](dispatch::CommandCall& call, dispatch::NoArguments) {
    // Only queued here: the loop ends after this handler has answered.
    call.app().exit(0);
  });

  registry.add(kOpenApplicationLogDirectory,
               [&launcher = services.launcher, storage = services.storage](
                   dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<void> {
                 platform::host::FileManagerOpener opener(launcher);
                 auto opened = core::filesystem::file_manager::open_application_log_directory(storage, opener);
                 if (!opened) {
                   const auto directory = storage.log_directory();
                   if (!directory)
                     return dispatch::refused(command_error_from_failure(call.name(), opened.error().diagnostic));
                   return dispatch::refused(
                       opener_refusal(call.name(), directory->string(), opened.error().diagnostic, opener));
                 }
                 return {};
               });
}

}  // namespace quillmere::app::commands
