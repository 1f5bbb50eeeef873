#pragma once

// The one sending point of the events the back end pushes to every window.
// A failed delivery is logged here and never reaches the sender.
//
//   events::emit_desktop_event(app, events::kAnalysisProgress, progress);

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/codec.h"
#include "core/shared/progress/scan_progress_event.h"
#include "desktop/host/app.h"

namespace quillmere::app::events {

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

// Sends a declared record, written by its JSON writer at sending time: the page receives the
// same text, in the declaration's key order, as a command answering with the record.
template <class P>
void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name, P payload) {
  auto encoded = base::json::encode_event_payload(name, payload);
  if (!encoded) return log_emit_failure(name, encoded.error().message);
  emit_desktop_event_text(app, name, encoded->payload);
}
void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name,
                        core::shared::progress::ScanProgressEvent payload);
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
