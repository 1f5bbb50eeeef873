#pragma once

// The JSON form of the history's records: every key written every time in
// declaration order, an absent optional as null, enumerations by their wire
// names. Reading skips keys that name no field and refuses repeated ones; a
// record may also come as an array of its values in declaration order.
//
// The same declarations serve the indented history document and the compact
// answers to the front end. Include this header (not only the plain type
// headers) wherever a history record is read or written through the kernel.

#include <array>
#include <string_view>

#include "base/json/record.h"
#include "core/history/history_document.h"
#include "core/history/operation_record.h"

namespace quillmere::base::json {

namespace history_json {
namespace h = ::quillmere::core::history;
// The history's records skip keys they do not know: a newer writer's extra
// keys must not cost the user the whole history.
inline constexpr RecordOptions kSkipUnknownKeys{.unknown_keys = UnknownKeys::skip};
}  // namespace history_json

// --- Enumerations -----------------------------------------------------------

template <>
struct Enum<core::history::OperationCategory> {
  static constexpr std::string_view name = "OperationCategory";
  static constexpr std::array<std::string_view, 7> names{
      "deepCleanup",       "largeFileCleanup",   "duplicateFileCleanup", "applicationUninstall",
      "startupManagement", "systemOptimization", "privacyCleanup"};
};
template <>
struct Enum<core::history::OperationOutcome> {
  static constexpr std::string_view name = "OperationOutcome";
  static constexpr std::array<std::string_view, 4> names{"completed", "completedWithWarnings", "cancelled",
                                                         "interrupted"};
};
template <>
struct Enum<core::history::CleanupActionKind> {
  static constexpr std::string_view name = "CleanupActionKind";
  static constexpr std::array<std::string_view, 3> names{"delete", "command", "optimize"};
};
template <>
struct Enum<core::history::CleanupActionStatus> {
  static constexpr std::string_view name = "CleanupActionStatus";
  static constexpr std::array<std::string_view, 7> names{"blocked", "previewed", "completed", "partial",
                                                         "failed",  "notReached", "cutShort"};
};
template <>
struct Enum<core::history::CleanupReasonCode> {
  static constexpr std::string_view name = "CleanupReasonCode";
  static constexpr std::array<std::string_view, 9> names{
      "cancelled",       "runningProcesses", "itemsSkipped",       "requiredToolUnavailable",
      "preflightFailed", "executionFailed",  "verificationFailed", "cleanerUnavailable",
      "mountedFileSystem"};
};
template <>
struct Enum<core::history::LeftOutRootReason> {
  static constexpr std::string_view name = "LeftOutRootReason";
  static constexpr std::array<std::string_view, 4> names{"linked", "notAFolder", "leadsToRefusedPlace", "inUse"};
};
template <>
struct Enum<core::history::FileCleanupStatus> {
  static constexpr std::string_view name = "FileCleanupStatus";
  static constexpr std::array<std::string_view, 3> names{"deleted", "failed", "notReached"};
};
template <>
struct Enum<core::history::ApplicationActionStatus> {
  static constexpr std::string_view name = "ApplicationActionStatus";
  static constexpr std::array<std::string_view, 6> names{"previewed", "completed", "cancelled",
                                                         "failed",    "notReached", "stillRunning"};
};
template <>
struct Enum<core::history::ApplicationLeftoverFailureReason> {
  static constexpr std::string_view name = "ApplicationLeftoverFailureReason";
  static constexpr std::array<std::string_view, 4> names{"candidateChanged", "ownerReappeared", "applicationRunning",
                                                         "permanentDeleteFailed"};
};
template <>
struct Enum<core::history::ApplicationPlatform> {
  static constexpr std::string_view name = "ApplicationPlatform";
  static constexpr std::array<std::string_view, 3> names{"macosBundle", "windowsRegistry", "linuxPackage"};
};
template <>
struct Enum<core::history::ApplicationInstallerKind> {
  static constexpr std::string_view name = "ApplicationInstallerKind";
  static constexpr std::array<std::string_view, 5> names{"windowsMsi", "windowsAppx", "windowsScoop",
                                                         "windowsChocolatey", "windowsRegistered"};
};
template <>
struct Enum<core::history::ApplicationUninstallComponentKind> {
  static constexpr std::string_view name = "ApplicationUninstallComponentKind";
  static constexpr std::array<std::string_view, 9> names{"applicationBinary",  "nativeInstaller",  "cache",
                                                         "applicationSupport", "preferences",      "logs",
                                                         "savedState",         "sandboxContainer", "webData"};
};
template <>
struct Enum<core::history::ApplicationUninstallFailureReason> {
  static constexpr std::string_view name = "ApplicationUninstallFailureReason";
  static constexpr std::array<std::string_view, 15> names{"applicationUnavailable",
                                                          "applicationRunning",
                                                          "processStateUnavailable",
                                                          "catalogChanged",
                                                          "componentUnavailable",
                                                          "componentChanged",
                                                          "unsupportedExecutor",
                                                          "executionAborted",
                                                          "externalUninstallerContinuing",
                                                          "permanentDeleteFailed",
                                                          "recoveryRequired",
                                                          "nativeInstallerFailed",
                                                          "removalUnconfirmed",
                                                          "nativeInstallerFailedAfterRemoval",
                                                          "verificationFailed"};
};
template <>
struct Enum<core::history::StartupHistoryState> {
  static constexpr std::string_view name = "StartupHistoryState";
  static constexpr std::array<std::string_view, 4> names{"enabled", "disabled", "removed", "unknown"};
};
template <>
struct Enum<core::history::HistoryItemStatus> {
  static constexpr std::string_view name = "HistoryItemStatus";
  static constexpr std::array<std::string_view, 5> names{"changed", "unchanged", "failed", "notReached",
                                                         "cutShort"};
};
template <>
struct Enum<core::history::SystemSettingChangeOutcome> {
  static constexpr std::string_view name = "SystemSettingChangeOutcome";
  static constexpr std::array<std::string_view, 6> names{"settingChanged",     "permissionDenied", "unsupported",
                                                         "verificationFailed", "platformFailure",  "userCancelled"};
};
template <>
struct Enum<core::history::PrivacyTimeRange> {
  static constexpr std::string_view name = "PrivacyTimeRange";
  static constexpr std::array<std::string_view, 4> names{"lastHour", "today", "lastSevenDays", "allTime"};
};
template <>
struct Enum<core::history::PrivacyDataKind> {
  static constexpr std::string_view name = "PrivacyDataKind";
  static constexpr std::array<std::string_view, 37> names{"browsingHistory",
                                                          "downloadHistory",
                                                          "cookies",
                                                          "siteStorage",
                                                          "sitePermissions",
                                                          "sessions",
                                                          "browserCache",
                                                          "searchHistory",
                                                          "websiteIcons",
                                                          "frequentlyVisitedSites",
                                                          "addressBarShortcuts",
                                                          "savedPasswords",
                                                          "autofillData",
                                                          "currentClipboard",
                                                          "clipboardHistory",
                                                          "recentItems",
                                                          "recentApplications",
                                                          "applicationUsageHistory",
                                                          "networkConnectionHistory",
                                                          "folderViewHistory",
                                                          "printerHistory",
                                                          "shellHistory",
                                                          "jumpLists",
                                                          "runDialogHistory",
                                                          "fileDialogHistory",
                                                          "systemSearchHistory",
                                                          "explorerPathHistory",
                                                          "applicationCache",
                                                          "applicationLogs",
                                                          "applicationSessions",
                                                          "editorLocalHistory",
                                                          "recentDocuments",
                                                          "recentProjects",
                                                          "recentConnections",
                                                          "playbackHistory",
                                                          "recentPaths",
                                                          "recentSearches"};
};
template <>
struct Enum<core::history::PrivacyClearStatus> {
  static constexpr std::string_view name = "PrivacyClearStatus";
  static constexpr std::array<std::string_view, 6> names{"cleared",   "unchanged",  "failed",
                                                         "cancelled", "notReached", "cutShort"};
};

// Both failure reasons also read the older name "moveToTrashFailed" for
// `permanentDeleteFailed`; only the current name is ever written.
template <>
struct Codec<core::history::ApplicationLeftoverFailureReason> {
  static bool decode(const Val& v, core::history::ApplicationLeftoverFailureReason& out, ReadError& error);
  static void encode(JsonWriter& writer, core::history::ApplicationLeftoverFailureReason value);
};
template <>
struct Codec<core::history::ApplicationUninstallFailureReason> {
  static bool decode(const Val& v, core::history::ApplicationUninstallFailureReason& out, ReadError& error);
  static void encode(JsonWriter& writer, core::history::ApplicationUninstallFailureReason value);
};

// --- Cleanup and leftovers --------------------------------------------------

template <>
struct Record<core::history::CleanupLeftOutRoot> {
  using T = core::history::CleanupLeftOutRoot;
  static constexpr std::string_view name = "CleanupLeftOutRoot";
  static constexpr auto fields = field_list(field("path", &T::path), field("reason", &T::reason));
};
template <>
struct Record<core::history::CleanupActionResult> {
  using T = core::history::CleanupActionResult;
  static constexpr std::string_view name = "CleanupActionResult";
  static constexpr auto fields = field_list(
      field("ruleId", &T::rule_id),
      field("actionKind", &T::action_kind),
      field("status", &T::status),
      field("reasonCode", &T::reason_code),
      field("bytesExpected", &T::bytes_expected),
      field("releasedBytes", &T::released_bytes),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      // May be left off, also at the end of the array form.
      field("runningProcesses", &T::running_processes, defaulted),
      field("leftOutRoots", &T::left_out_roots, defaulted));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::CleanupOperationDetails> {
  using T = core::history::CleanupOperationDetails;
  static constexpr std::string_view name = "CleanupOperationDetails";
  static constexpr auto fields = field_list(
      field("selectedRuleIds", &T::selected_rule_ids),
      field("expectedBytes", &T::expected_bytes),
      field("actions", &T::actions));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::ApplicationLeftoverActionResult> {
  using T = core::history::ApplicationLeftoverActionResult;
  static constexpr std::string_view name = "ApplicationLeftoverActionResult";
  static constexpr auto fields = field_list(
      field("candidateId", &T::candidate_id),
      field("applicationIdentifier", &T::application_identifier),
      field("applicationName", &T::application_name),
      field("status", &T::status),
      field("reason", &T::reason),
      field("expectedBytes", &T::expected_bytes),
      field("releasedBytes", &T::released_bytes),
      // Older records have no folder.
      field("path", &T::path, defaulted));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::ApplicationLeftoverOperationDetails> {
  using T = core::history::ApplicationLeftoverOperationDetails;
  static constexpr std::string_view name = "ApplicationLeftoverOperationDetails";
  static constexpr auto fields = field_list(
      field("candidateIds", &T::candidate_ids),
      field("expectedBytes", &T::expected_bytes),
      field("actions", &T::actions));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::DeepCleanupOperationDetails> {
  using T = core::history::DeepCleanupOperationDetails;
  static constexpr std::string_view name = "DeepCleanupOperationDetails";
  static constexpr auto fields = field_list(
      field("cleanup", &T::cleanup),
      field("applicationLeftovers", &T::application_leftovers));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// --- File cleanups ----------------------------------------------------------

template <>
struct Record<core::history::FileCleanupHistoryItem> {
  using T = core::history::FileCleanupHistoryItem;
  static constexpr std::string_view name = "FileCleanupHistoryItem";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("status", &T::status),
      field("key", &T::key, omit_if_absent),
      field("reason", &T::reason, omit_if_absent));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::FileCleanupOperationDetails> {
  using T = core::history::FileCleanupOperationDetails;
  static constexpr std::string_view name = "FileCleanupOperationDetails";
  static constexpr auto fields = field_list(
      field("items", &T::items),
      field("omittedItemCount", &T::omitted_item_count));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// --- Application uninstall --------------------------------------------------

template <>
struct Record<core::history::UninstallerProcess> {
  using T = core::history::UninstallerProcess;
  static constexpr std::string_view name = "UninstallerProcess";
  static constexpr auto fields =
      field_list(field("pid", &T::pid), field("startTime", &T::start_time), field("executable", &T::executable));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::ApplicationUninstallActionResult> {
  using T = core::history::ApplicationUninstallActionResult;
  static constexpr std::string_view name = "ApplicationUninstallActionResult";
  static constexpr auto fields = field_list(
      field("componentId", &T::component_id),
      field("kind", &T::kind),
      field("status", &T::status),
      field("reason", &T::reason),
      field("expectedBytes", &T::expected_bytes),
      field("releasedBytes", &T::released_bytes),
      field("uninstaller", &T::uninstaller, omit_if_absent));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::ApplicationUninstallApplicationDetails> {
  using T = core::history::ApplicationUninstallApplicationDetails;
  static constexpr std::string_view name = "ApplicationUninstallApplicationDetails";
  static constexpr auto fields = field_list(
      field("restartRequired", &T::restart_required),
      field("planId", &T::plan_id),
      field("applicationId", &T::application_id),
      field("applicationName", &T::application_name),
      field("applicationIdentifier", &T::application_identifier),
      field("applicationVersion", &T::application_version),
      field("applicationPublisher", &T::application_publisher),
      field("applicationPlatform", &T::application_platform),
      field("installerKind", &T::installer_kind),
      field("componentIds", &T::component_ids),
      field("actions", &T::actions));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::ApplicationUninstallOperationDetails> {
  using T = core::history::ApplicationUninstallOperationDetails;
  static constexpr std::string_view name = "ApplicationUninstallOperationDetails";
  static constexpr auto fields = field_list(
      field("batchId", &T::batch_id),
      field("applications", &T::applications),
      field("restartRequired", &T::restart_required));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// --- Startup and system settings --------------------------------------------

template <>
struct Record<core::history::StartupHistoryItem> {
  using T = core::history::StartupHistoryItem;
  static constexpr std::string_view name = "StartupHistoryItem";
  static constexpr auto fields = field_list(
      field("itemId", &T::item_id),
      field("displayName", &T::display_name),
      field("previousState", &T::previous_state),
      field("desiredState", &T::desired_state),
      field("status", &T::status),
      field("failureReason", &T::failure_reason));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::StartupManagementOperationDetails> {
  using T = core::history::StartupManagementOperationDetails;
  static constexpr std::string_view name = "StartupManagementOperationDetails";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("items", &T::items));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::SystemOptimizationHistoryItem> {
  using T = core::history::SystemOptimizationHistoryItem;
  static constexpr std::string_view name = "SystemOptimizationHistoryItem";
  static constexpr auto fields = field_list(
      field("settingId", &T::setting_id),
      field("status", &T::status),
      field("failureReason", &T::failure_reason),
      field("desiredOptimized", &T::desired_optimized));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::SystemOptimizationOperationDetails> {
  using T = core::history::SystemOptimizationOperationDetails;
  static constexpr std::string_view name = "SystemOptimizationOperationDetails";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("restoration", &T::restoration),
      field("items", &T::items));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// --- Privacy ----------------------------------------------------------------

template <>
struct Record<core::history::PrivacyCleanupHistoryItem> {
  using T = core::history::PrivacyCleanupHistoryItem;
  static constexpr std::string_view name = "PrivacyCleanupHistoryItem";
  static constexpr auto fields = field_list(
      field("sourceId", &T::source_id),
      field("kind", &T::kind),
      field("affectedItemCount", &T::affected_item_count),
      field("status", &T::status),
      field("failureReason", &T::failure_reason),
      // The names and what a clear left were kept later: an item of the five first values,
      // also in the array form, still reads.
      field("sourceName", &T::source_name, defaulted),
      field("profileName", &T::profile_name, defaulted),
      field("leftItemCount", &T::left_item_count, defaulted),
      field("leftReason", &T::left_reason, defaulted));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};
template <>
struct Record<core::history::PrivacyCleanupOperationDetails> {
  using T = core::history::PrivacyCleanupOperationDetails;
  static constexpr std::string_view name = "PrivacyCleanupOperationDetails";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("timeRange", &T::time_range),
      field("items", &T::items));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// --- The record and the document --------------------------------------------

// `type` (the category) then `payload`. Reading skips other keys, takes the
// two in either order (a payload before its tag is read as buffered content),
// and also takes the array [type, payload].
template <>
struct Union<core::history::OperationDetails> {
  static constexpr std::string_view name = "OperationDetails";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "payload";
  static constexpr auto names = Enum<core::history::OperationCategory>::names;
};

template <>
struct Record<core::history::OperationRecord> {
  using T = core::history::OperationRecord;
  static constexpr std::string_view name = "OperationRecord";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("operationId", &T::operation_id),
      field("category", &T::category),
      field("startedAtMs", &T::started_at_ms),
      field("finishedAtMs", &T::finished_at_ms),
      field("outcome", &T::outcome),
      field("dryRun", &T::dry_run),
      field("selectedItemCount", &T::selected_item_count),
      field("affectedItemCount", &T::affected_item_count),
      field("expectedBytes", &T::expected_bytes),
      field("releasedBytes", &T::released_bytes),
      field("releasedBytesIsEstimate", &T::released_bytes_is_estimate),
      field("failedItemCount", &T::failed_item_count),
      field("details", &T::details));
  static constexpr RecordOptions options = history_json::kSkipUnknownKeys;
};

// The document is strict: any key but its two is refused.
template <>
struct Record<core::history::HistoryDocument> {
  using T = core::history::HistoryDocument;
  static constexpr std::string_view name = "HistoryDocument";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("records", &T::records));
};

}  // namespace quillmere::base::json
