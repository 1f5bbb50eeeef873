#pragma once

// The inline commands the shell answers itself: the cancellations of long
// operations by kind, the distribution query, the quit request and the opening
// of the log folder.

#include <span>
#include <string>
#include <string_view>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_manager_opener.h"

namespace quillmere::app::commands {

// Each answers null at once; the operation it stops answers its own call.
using Cancellation = dispatch::Command<dispatch::NoArguments, void>;
inline constexpr Cancellation kCancelCleanupScan{
    {"cancel_cleanup_scan", "cleanup", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelAnalysis{
    {"cancel_analysis", "analysis", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelLargeFiles{
    {"cancel_large_files", "large_files", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelDuplicateFiles{
    {"cancel_duplicate_files", "duplicate_files", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelApplicationUninstallCatalogScan{{"cancel_application_uninstall_catalog_scan",
                                                                      "applications", dispatch::CommandMode::Inline,
                                                                      dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelApplicationUninstallExecution{{"cancel_application_uninstall_execution",
                                                                    "applications", dispatch::CommandMode::Inline,
                                                                    dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelApplicationLeftovers{
    {"cancel_application_leftovers", "applications", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelCleanupExecution{
    {"cancel_cleanup_execution", "cleanup", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelStartupCatalogScan{
    {"cancel_startup_catalog_scan", "startup", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelStartupChange{
    {"cancel_startup_change", "startup", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelSystemSettingsScan{
    {"cancel_system_settings_scan", "system_settings", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelSystemMaintenanceScan{{"cancel_system_maintenance_scan", "system_maintenance",
                                                            dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelPrivacyScan{
    {"cancel_privacy_scan", "privacy", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr Cancellation kCancelPrivacyExecution{
    {"cancel_privacy_execution", "privacy", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, std::string> kGetAppDistribution{
    {"get_app_distribution", "app_updates", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kResidentQuit{
    {"resident_quit", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kOpenApplicationLogDirectory{
    {"open_application_log_directory", "file_manager", dispatch::CommandMode::Inline,
     dispatch::Rejection::CommandError}};

struct KindCancellation {
  const Cancellation* command;
  core::shared::operations::OperationKind kind;
};
// Each cancel command and the kind of operation it cancels.
[[nodiscard]] std::span<const KindCancellation> kind_cancellations() noexcept;

struct InlineCommandServices {
  // The program's one launcher, which opens the log folder.
  platform::host::ProcessLauncher& launcher;
  // The program's folders, whose log folder the shell opens; without them the command is refused.
  core::shared::storage_paths::StoragePaths storage{};
};

// Registers the cancel commands, which cancel on the program's `coordinator` (it must outlive the
// registry), "get_app_distribution", "resident_quit" and "open_application_log_directory".
void register_inline_commands(dispatch::CommandRegistry& registry,
                              core::shared::operations::OperationCoordinator& coordinator,
                              InlineCommandServices services);

}  // namespace quillmere::app::commands
