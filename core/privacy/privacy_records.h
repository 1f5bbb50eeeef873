#pragma once

// The JSON layouts of what the privacy cleaner answers the page and sends as
// progress: every key always present (an absent value is null), in the order
// the page's contract lists them. The executables of a close requirement stay
// in the service: the page names a source, never a program to close.


#include "base/json/record.h"
#include "core/privacy/browser_database.h"
#include "core/privacy/privacy_service.h"

namespace quillmere::base::json {

template <>
struct Record<core::privacy::PrivacyScanItem> {
  using T = core::privacy::PrivacyScanItem;
  static constexpr std::string_view name = "PrivacyScanItem";
  static constexpr auto fields = field_list(
      field("token", &T::token),
      field("sourceId", &T::source_id),
      field("sourceName", &T::source_name),
      field("profileId", &T::profile_id),
      field("profileName", &T::profile_name),
      field("category", &T::category),
      field("kind", &T::kind),
      field("sensitivity", &T::sensitivity),
      field("impact", &T::impact),
      field("recommendation", &T::recommendation),
      field("capability", &T::capability),
      field("itemCount", &T::item_count),
      field("estimatedBytes", &T::estimated_bytes),
      field("selectedByDefault", &T::selected_by_default),
      field("requiresBrowserClose", &T::requires_browser_close),
      field("synchronizationMayPropagate", &T::synchronization_may_propagate));
};

template <>
struct Record<core::privacy::PrivacySourceCoverage> {
  using T = core::privacy::PrivacySourceCoverage;
  static constexpr std::string_view name = "PrivacySourceCoverage";
  static constexpr auto fields = field_list(
      field("sourceId", &T::source_id),    field("sourceName", &T::source_name), field("iconPath", &T::icon_path),
      field("capability", &T::capability), field("itemCount", &T::item_count));
};

template <>
struct Record<core::privacy::PrivacyScanResult> {
  using T = core::privacy::PrivacyScanResult;
  static constexpr std::string_view name = "PrivacyScanResult";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("scanId", &T::scan_id),
      field("revision", &T::revision),
      field("timeRange", &T::time_range),
      field("scannedAtMs", &T::scanned_at_ms),
      field("elapsedMs", &T::elapsed_ms),
      field("items", &T::items),
      field("coverage", &T::coverage));
};

template <>
struct Record<core::privacy::PrivacyDetailEntry> {
  using T = core::privacy::PrivacyDetailEntry;
  static constexpr std::string_view name = "PrivacyDetailEntry";
  static constexpr auto fields = field_list(field("label", &T::label), field("itemCount", &T::item_count));
};

template <>
struct Record<core::privacy::PrivacyDetailsPage> {
  using T = core::privacy::PrivacyDetailsPage;
  static constexpr std::string_view name = "PrivacyDetailsPage";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("scanId", &T::scan_id),
      field("token", &T::token),
      field("totalItemCount", &T::total_item_count),
      field("presentation", &T::presentation),
      field("entries", &T::entries),
      field("nextOffset", &T::next_offset));
};

template <>
struct Record<core::privacy::PrivacyScanProgress> {
  using T = core::privacy::PrivacyScanProgress;
  static constexpr std::string_view name = "PrivacyScanProgressEvent";
  static constexpr auto fields = field_list(
      field("stage", &T::stage),
      field("sourceName", &T::source_name),
      field("completedSources", &T::completed_sources),
      field("totalSources", &T::total_sources));
};

template <>
struct Record<core::privacy::PrivacyExecutionPlanItem> {
  using T = core::privacy::PrivacyExecutionPlanItem;
  static constexpr std::string_view name = "PrivacyExecutionPlanItem";
  static constexpr auto fields = field_list(
      field("token", &T::token),
      field("sourceId", &T::source_id),
      field("sourceName", &T::source_name),
      field("profileName", &T::profile_name),
      field("kind", &T::kind),
      field("impact", &T::impact),
      field("itemCount", &T::item_count),
      field("estimatedBytes", &T::estimated_bytes),
      field("requiresBrowserClose", &T::requires_browser_close),
      field("synchronizationMayPropagate", &T::synchronization_may_propagate));
};

template <>
struct Record<core::privacy::PrivacyBrowserCloseRequirement> {
  using T = core::privacy::PrivacyBrowserCloseRequirement;
  static constexpr std::string_view name = "PrivacyBrowserCloseRequirement";
  static constexpr auto fields = field_list(
      field("sourceId", &T::source_id),
      field("sourceName", &T::source_name),
      field("processes", &T::processes));
};

template <>
struct Record<core::privacy::PrivacyExecutionPlan> {
  using T = core::privacy::PrivacyExecutionPlan;
  static constexpr std::string_view name = "PrivacyExecutionPlan";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("planId", &T::plan_id),
      field("scanId", &T::scan_id),
      field("createdAtMs", &T::created_at_ms),
      field("expiresAtMs", &T::expires_at_ms),
      field("items", &T::items),
      field("browserCloseRequirements", &T::browser_close_requirements),
      field("requiresConfirmation", &T::requires_confirmation),
      field("requiresBrowserClose", &T::requires_browser_close));
};

template <>
struct Record<core::privacy::PrivacyBrowserStatusTarget> {
  using T = core::privacy::PrivacyBrowserStatusTarget;
  static constexpr std::string_view name = "PrivacyBrowserStatusTarget";
  static constexpr auto fields =
      field_list(field("sourceId", &T::source_id), field("runningProcesses", &T::running_processes));
};

template <>
struct Record<core::privacy::PrivacyBrowserStatus> {
  using T = core::privacy::PrivacyBrowserStatus;
  static constexpr std::string_view name = "PrivacyBrowserStatus";
  static constexpr auto fields = field_list(
      field("runningProcessCount", &T::running_process_count),
      field("targets", &T::targets),
      field("elapsedMs", &T::elapsed_ms));
};

template <>
struct Record<core::privacy::PrivacyExecutionItemResult> {
  using T = core::privacy::PrivacyExecutionItemResult;
  static constexpr std::string_view name = "PrivacyExecutionItemResult";
  static constexpr auto fields = field_list(
      field("token", &T::token),
      field("status", &T::status),
      field("affectedItemCount", &T::affected_item_count),
      field("verified", &T::verified),
      field("failureReason", &T::failure_reason),
      field("leftItemCount", &T::left_item_count, defaulted),
      field("leftReason", &T::left_reason, defaulted));
};

template <>
struct Record<core::privacy::PrivacyExecutionResult> {
  using T = core::privacy::PrivacyExecutionResult;
  static constexpr std::string_view name = "PrivacyExecutionResult";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      field("items", &T::items),
      field("scan", &T::scan),
      field("historySaved", &T::history_saved, defaulted));
};

template <>
struct Record<core::privacy::PrivacyCompletedItem> {
  using T = core::privacy::PrivacyCompletedItem;
  static constexpr std::string_view name = "PrivacyCompletedItem";
  static constexpr auto fields = field_list(field("token", &T::token), field("status", &T::status));
};

template <>
struct Record<core::privacy::PrivacyExecutionProgress> {
  using T = core::privacy::PrivacyExecutionProgress;
  static constexpr std::string_view name = "PrivacyExecutionProgressEvent";
  static constexpr auto fields = field_list(
      field("stage", &T::stage),
      field("currentToken", &T::current_token),
      field("currentSourceName", &T::current_source_name),
      field("currentKind", &T::current_kind),
      field("completedItemCount", &T::completed_item_count),
      field("totalItemCount", &T::total_item_count),
      field("affectedItemCount", &T::affected_item_count),
      field("elapsedMs", &T::elapsed_ms),
      field("completedItems", &T::completed_items));
};

}  // namespace quillmere::base::json
