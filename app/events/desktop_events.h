#pragma once

// The one sending point of the events the back end pushes to every window.
// A failed delivery is logged here and never reaches the sender.
//
//   events::emit_desktop_event(app, events::kAnalysisProgress, progress);

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/codec.h"
#include "core/shared/progress/scan_progress_event.h"
#include "desktop/host/app.h"

namespace quillmere::app::events {

// An event the page may listen to and the payload it carries. A payload not
// declared yet (its feature has not landed) is PendingPayload; JSON null is std::nullptr_t.
template <class P>
struct Event {
  using Payload = P;
  std::string_view name;
};
struct PendingPayload {};

// Event names and the payload each one carries.
// ScanProgressEvent:
inline constexpr std::string_view kAnalysisProgress = core::shared::progress::kAnalysisProgressEvent;
inline constexpr std::string_view kLargeFilesProgress = core::shared::progress::kLargeFilesProgressEvent;
inline constexpr std::string_view kDuplicateFilesProgress = core::shared::progress::kDuplicateFilesProgressEvent;
inline constexpr std::string_view kCleanupScanProgress = core::shared::progress::kCleanupScanProgressEvent;
inline constexpr std::string_view kApplicationUninstallProgress =
    core::shared::progress::kApplicationUninstallProgressEvent;
// DuplicateFileGroupsEvent:
inline constexpr std::string_view kDuplicateFilesGroups = "duplicate-files-groups";
// CleanupExecutionProgressEvent:
inline constexpr std::string_view kCleanupExecutionProgress = "cleanup-execution-progress";
// ApplicationUninstallExecutionProgressEvent:
inline constexpr std::string_view kApplicationUninstallExecutionProgress = "application-uninstall-execution-progress";
// PrivacyScanProgressEvent:
inline constexpr std::string_view kPrivacyScanProgress = "privacy-scan-progress";
// PrivacyExecutionProgressEvent:
inline constexpr std::string_view kPrivacyExecutionProgress = "privacy-execution-progress";
// SystemMaintenanceJob:
inline constexpr std::string_view kSystemMaintenanceJobUpdated = "system-maintenance-job-updated";
// AppUpdateNotice:
inline constexpr std::string_view kAppUpdateNotice = "app-update-notice";
// No payload (JSON null):
inline constexpr std::string_view kApplicationMenuOpenAbout = "application-menu-open-about";

// Sent by the resident monitor itself, to chosen windows:
// "resident-open-page" (Destination), "resident-reading" (ResidentReading),
// "resident-panel-metric" (MetricId), "resident-display-status"
// (ResidentDisplayStatus), "memory-release-preferences" (ReleasePreferences).
inline constexpr std::string_view kResidentOpenPage = "resident-open-page";
inline constexpr std::string_view kResidentReading = "resident-reading";
inline constexpr std::string_view kResidentPanelMetric = "resident-panel-metric";
inline constexpr std::string_view kResidentDisplayStatus = "resident-display-status";
inline constexpr std::string_view kMemoryReleasePreferences = "memory-release-preferences";

inline constexpr std::string_view kEventsLogTarget = "quillmere_lib::events";

// Sends a payload already written as JSON text to every window, as it is (keys in the order
// written); a failure becomes one warning line.
void emit_desktop_event_text(const desktop::host::AppHandle& app, std::string_view name, std::string_view payload_json);
// Logs the warning line of a failed emission.
void log_emit_failure(std::string_view name, std::string_view error);

// The text, or when it is not valid UTF-8 the text with each ill-formed sequence replaced.
[[nodiscard]] std::string lossless_or_replaced(std::string text);

// Sends a declared record, written by its JSON writer at sending time: the page receives the
// same text, in the declaration's key order, as a command answering with the record.
// A display text that is not valid UTF-8 (a path is only bytes here) is replaced.
template <class P>
void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name, P payload) {
  auto encoded = base::json::encode_event_payload(name, payload);
  if (!encoded) return log_emit_failure(name, encoded.error().message);
  emit_desktop_event_text(app, name, lossless_or_replaced(std::move(encoded->payload)));
}
// An event without payload carries JSON null.
void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name, std::nullptr_t);

// Forwards each progress report of one scan as its event; holds only the application handle.
class ScanProgressEmitter {
 public:
  ScanProgressEmitter(desktop::host::AppHandle app, std::string_view name) : app_(std::move(app)), name_(name) {}
  void operator()(core::shared::progress::ScanProgressEvent event) const {
    emit_desktop_event(app_, name_, std::move(event));
  }

 private:
  desktop::host::AppHandle app_;
  std::string_view name_;
};

// The progress callback of the cleanup scan.
[[nodiscard]] inline ScanProgressEmitter emit_cleanup_scan_progress(desktop::host::AppHandle app) {
  return ScanProgressEmitter(std::move(app), kCleanupScanProgress);
}

}  // namespace quillmere::app::events

namespace quillmere::base::json {

template <>
struct Enum<core::shared::progress::ScanProgressStage> {
  static constexpr std::string_view name = "ScanProgressStage";
  static constexpr std::array<std::string_view, 7> names{
      "analyzing",         "validatingFiles",        "hashingFiles",           "discoveringApplications",
      "checkingProcesses", "validatingApplications", "inspectingApplications",
  };
};

template <>
struct Record<core::shared::progress::ScanProgressEvent> {
  using T = core::shared::progress::ScanProgressEvent;
  static constexpr std::string_view name = "ScanProgressEvent";
  static constexpr auto fields = std::tuple{
      field("operationId", &T::operation_id),   field("currentStage", &T::current_stage),
      field("currentPath", &T::current_path),   field("itemsScanned", &T::items_scanned),
      field("bytesScanned", &T::bytes_scanned), field("completedSteps", &T::completed_steps),
      field("totalSteps", &T::total_steps),     field("foundItems", &T::found_items),
      field("foundBytes", &T::found_bytes),     field("elapsedMs", &T::elapsed_ms),
  };
};

}  // namespace quillmere::base::json
