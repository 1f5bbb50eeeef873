#pragma once

// The program's command table: every command the page may call, one
// declaration each (name, group, mode, rejection, arguments and answer). A
// command whose feature has not landed yet is declared by the argument keys the
// page sends; the registry takes no body for it until its types are declared.
// The front end's types are generated from this table.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>

#include "app/commands/ai_commands.h"
#include "app/commands/app_update_commands.h"
#include "app/commands/application_icon_commands.h"
#include "app/commands/application_leftover_commands.h"
#include "app/commands/application_uninstall_commands.h"
#include "app/commands/cleanup_commands.h"
#include "app/commands/duplicate_file_commands.h"
#include "app/commands/feedback_commands.h"
#include "app/commands/file_icon_commands.h"
#include "app/commands/folder_listing_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/inline_commands.h"
#include "app/commands/large_file_commands.h"
#include "app/commands/privacy_commands.h"
#include "app/commands/startup_commands.h"
#include "app/commands/storage_commands.h"
#include "app/commands/system_maintenance_commands.h"
#include "app/commands/system_settings_commands.h"
#include "app/dispatch/command_declaration.h"
#include "app/events/desktop_events.h"
#include "app/resident/main_window_commands.h"
#include "app/resident/monitoring_commands.h"
#include "app/resident/tray_panel.h"

namespace quillmere::app::run {

// The upload of a feedback attachment: raw bytes with headers, no argument object.
using commands::RawBodyArguments;

namespace table {
using namespace commands;  // the declarations of the command groups
using M = dispatch::CommandMode;
using R = dispatch::Rejection;

inline constexpr auto kProductCommands = std::tuple{
    resident::kMemoryReleaseApplications,
    resident::kMemoryReleaseOpenSettings,
    resident::kMemoryReleasePreferences,
    resident::kMemoryReleaseSavePreferences,
    resident::kMemoryReleaseSupported,
    resident::kMonitoringGetReading,
    resident::kMonitoringQuitApplication,
    resident::kMonitoringRefresh,
    resident::kMonitoringReleaseMemory,
    resident::kResidentBrowserPage,
    resident::kResidentGetAutostart,
    resident::kResidentGetCatalogue,
    resident::kResidentGetDisplayStatus,
    resident::kResidentGetPanelMetric,
    resident::kResidentGetPreferences,
    resident::kResidentHidePanel,
    resident::kResidentMainReady,
    resident::kResidentOpenMain,
    resident::kResidentOpenPanel,
    resident::kResidentPanelReady,
    kResidentQuit,
    resident::kResidentSavePreferences,
    resident::kResidentSelectMetric,
    resident::kResidentSetAutostart,
    kAiBegin,
    kAiCancel,
    kAiDeleteSettings,
    kAiExplain,
    kAiGetConfiguration,
    kAiGetPreferences,
    kAiGetQuota,
    kAiGetSettings,
    kAiListLocalModels,
    kAiSaveSettings,
    kAiSetEnabled,
    kAcquireAppUpdate,
    kGetAppDistribution,
    kGetAppUpdateNotice,
    kGetProjectLinks,
    kCancelApplicationLeftovers,
    kCancelApplicationUninstallCatalogScan,
    kCancelApplicationUninstallExecution,
    kCloseApplicationUninstallApplications,
    kExecuteApplicationLeftovers,
    kExecuteApplicationUninstallBatch,
    kGetApplicationIcons,
    kLogApplicationUninstallDetails,
    kOpenWindowsInstalledApps,
    kPrepareApplicationUninstallBatch,
    kRemoveApplicationRecord,
    kScanApplicationLeftovers,
    kScanApplicationUninstallCatalog,
    kGetFileIcons,
    kGetSystemDisk,
    kListDisks,
    kCancelCleanupExecution,
    kCancelCleanupScan,
    kCheckCustomCleanupRoots,
    kCloseCleanupApplications,
    kExecuteCleanup,
    kScanCleanupCandidates,
    kScanWindowsPreviousInstallationsWithPrivileges,
    kAnalyzePath,
    kGetAnalysisSkippedEntries,
    kCancelAnalysis,
    kCancelLargeFiles,
    kFilterLargeFiles,
    kFindLargeFiles,
    kGetLargeFileSkippedEntries,
    kCancelDuplicateFiles,
    kDeleteDuplicateFilesPermanently,
    kFindDuplicateFiles,
    kGetDuplicateFileGroups,
    kGetDuplicateFileSkippedEntries,
    kDeleteAnalysisEntryPermanently,
    kDeleteFilesPermanently,
    kOpenAnalysisEntry,
    kOpenApplicationLogDirectory,
    kOpenDuplicateFileEntry,
    kOpenLargeFileEntry,
    kRevealInFileManager,
    kCancelStartupCatalogScan,
    kCancelStartupChange,
    kExecuteStartupChange,
    kPrepareStartupChange,
    kScanStartupCatalog,
    kCancelPrivacyExecution,
    kCancelPrivacyScan,
    kClosePrivacyBrowsers,
    kExecutePrivacy,
    kGetPrivacyDetails,
    kPreparePrivacyExecution,
    kRefreshPrivacyBrowserStatus,
    kScanPrivacy,
    kCancelSystemSettingsScan,
    kConfirmSystemSettingsRecovery,
    kExecuteSystemSettingsChange,
    kOpenMacosLoginItemsSettings,
    kOpenPrivacySettings,
    kOpenWindowsStartupTool,
    kPrepareSystemSettingsChange,
    kScanSystemSettings,
    kCancelSystemMaintenanceExecution,
    kCancelSystemMaintenanceScan,
    kExecuteSystemMaintenance,
    kGetSystemMaintenanceRuntime,
    kScanSystemMaintenance,
    kDiscardFeedbackAttachments,
    kStageFeedbackAttachment,
    kSubmitFeedback,
    kClearHistory,
    kListHistory,
    kFilterDirectoryPaths,
};

// Commands of this build's own host, outside the product's table.
inline constexpr auto kHostCommands = std::tuple{kListFolders, kGetLargeFileDefaultLocations};

// Every event the page may listen to (declared with its payload in app/events/desktop_events.h).
inline constexpr auto kEvents = std::tuple{
    events::kCleanupScanProgress,
    events::kCleanupExecutionProgress,
    events::kAnalysisProgress,
    events::kLargeFilesProgress,
    events::kDuplicateFilesProgress,
    events::kDuplicateFilesGroups,
    events::kApplicationUninstallProgress,
    events::kApplicationUninstallExecutionProgress,
    events::kApplicationUninstallCloseProgress,
    events::kPrivacyScanProgress,
    events::kPrivacyExecutionProgress,
    events::kSystemMaintenanceJobUpdated,
    events::kAppUpdateNotice,
    events::kApplicationMenuOpenAbout,
    events::kResidentOpenPage,
    events::kResidentDisplayStatus,
    events::kResidentPanelMetric,
    events::kResidentReading,
    events::kMemoryReleasePreferences,
};
}  // namespace table

inline constexpr std::size_t kCommandCount = std::tuple_size_v<decltype(table::kProductCommands)>;

// The rows of the product's table, in its order.
[[nodiscard]] std::span<const dispatch::CommandRow> command_table() noexcept;
// The row (product or host) whose name equals `name` byte for byte, or null.
[[nodiscard]] const dispatch::CommandRow* find_command(std::string_view name) noexcept;

}  // namespace quillmere::app::run
