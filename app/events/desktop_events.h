#pragma once

// The one sending point of the events the back end pushes to every window.
// A failed delivery is logged here and never reaches the sender.
//
//   events::emit_desktop_event(app, events::kAnalysisProgress, progress);

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/codec.h"
#include "core/shared/progress/scan_progress_json.h"
#include "desktop/host/app.h"

namespace quillmere::app::events {

// An event the page may listen to and the payload it carries: the one declaration of the
// event, which the sending functions below take, so a payload of another type does not compile.
// JSON null is std::nullptr_t.
template <class P>
struct Event {
  using Payload = P;
  std::string_view name;
};

}  // namespace quillmere::app::events

// Payloads declared by the features that send them; an event's declaration needs only the type's name.
namespace quillmere::app::commands {
struct AppUpdateNotice;
struct DuplicateFileGroupsAnswer;
}  // namespace quillmere::app::commands
namespace quillmere::app::resident {
enum class Destination;
}  // namespace quillmere::app::resident
namespace quillmere::core::applications::uninstall {
struct ApplicationUninstallExecutionProgressEvent;
struct ApplicationUninstallCloseProgress;
}  // namespace quillmere::core::applications::uninstall
namespace quillmere::core::cleanup {
struct CleanupExecutionProgressEvent;
}  // namespace quillmere::core::cleanup
namespace quillmere::core::privacy {
struct PrivacyScanProgress;
struct PrivacyExecutionProgress;
}  // namespace quillmere::core::privacy
namespace quillmere::core::maintenance {
struct SystemMaintenanceJob;
}  // namespace quillmere::core::maintenance
namespace quillmere::core::system_resources {
struct ReleasePreferences;
struct ResidentPreferences;
struct ResidentReading;
enum class MetricId : std::uint8_t;
}  // namespace quillmere::core::system_resources
namespace quillmere::core::system_resources::display {
enum class ResidentDisplayStatus : std::uint8_t;
}  // namespace quillmere::core::system_resources::display

namespace quillmere::app::events {

// Every event the back end sends. The command table lists them for the page's contract.
using core::shared::progress::ScanProgressEvent;
inline constexpr Event<ScanProgressEvent> kAnalysisProgress{"analysis-progress"};
inline constexpr Event<ScanProgressEvent> kLargeFilesProgress{"large-files-progress"};
inline constexpr Event<ScanProgressEvent> kDuplicateFilesProgress{"duplicate-files-progress"};
inline constexpr Event<ScanProgressEvent> kCleanupScanProgress{"cleanup-scan-progress"};
inline constexpr Event<ScanProgressEvent> kApplicationUninstallProgress{"application-uninstall-progress"};
inline constexpr Event<commands::DuplicateFileGroupsAnswer> kDuplicateFilesGroups{"duplicate-files-groups"};
inline constexpr Event<core::cleanup::CleanupExecutionProgressEvent> kCleanupExecutionProgress{
    "cleanup-execution-progress"};
inline constexpr Event<core::applications::uninstall::ApplicationUninstallExecutionProgressEvent>
    kApplicationUninstallExecutionProgress{"application-uninstall-execution-progress"};
inline constexpr Event<core::applications::uninstall::ApplicationUninstallCloseProgress>
    kApplicationUninstallCloseProgress{"application-uninstall-close-progress"};
inline constexpr Event<core::privacy::PrivacyScanProgress> kPrivacyScanProgress{"privacy-scan-progress"};
inline constexpr Event<core::privacy::PrivacyExecutionProgress> kPrivacyExecutionProgress{"privacy-execution-progress"};
inline constexpr Event<core::maintenance::SystemMaintenanceJob> kSystemMaintenanceJobUpdated{
    "system-maintenance-job-updated"};
inline constexpr Event<commands::AppUpdateNotice> kAppUpdateNotice{"app-update-notice"};
inline constexpr Event<std::nullptr_t> kApplicationMenuOpenAbout{"application-menu-open-about"};

// Sent by the resident monitor itself, to chosen windows.
inline constexpr Event<resident::Destination> kResidentOpenPage{"resident-open-page"};
inline constexpr Event<core::system_resources::ResidentReading> kResidentReading{"resident-reading"};
inline constexpr Event<core::system_resources::MetricId> kResidentPanelMetric{"resident-panel-metric"};
inline constexpr Event<core::system_resources::display::ResidentDisplayStatus> kResidentDisplayStatus{
    "resident-display-status"};
inline constexpr Event<core::system_resources::ReleasePreferences> kMemoryReleasePreferences{
    "memory-release-preferences"};

inline constexpr std::string_view kEventsLogTarget = "quillmere_lib::events";

// Sends a payload already written as JSON text to every window, as it is (keys in the order
// written); a failure becomes one warning line.
void emit_desktop_event_text(const desktop::host::AppHandle& app, std::string_view name, std::string_view payload_json);
// Logs the warning line of a failed emission.
void log_emit_failure(std::string_view name, std::string_view error);

// The text, or when it is not valid UTF-8 the text with each ill-formed sequence replaced.
[[nodiscard]] std::string lossless_or_replaced(std::string text);

// Sends an event's payload, written by its JSON writer at sending time: the page receives the
// same text, in the declaration's key order, as a command answering with the record.
// A display text that is not valid UTF-8 (a path is only bytes here) is replaced.
template <class P>
void emit_desktop_event(const desktop::host::AppHandle& app, const Event<P>& event,
                        const std::type_identity_t<P>& payload) {
  if constexpr (std::is_same_v<P, std::nullptr_t>) {
    emit_desktop_event_text(app, event.name, "null");
  } else {
    auto encoded = base::json::encode_event_payload(event.name, payload);
    if (!encoded) return log_emit_failure(event.name, encoded.error().message);
    emit_desktop_event_text(app, event.name, lossless_or_replaced(std::move(encoded->payload)));
  }
}

// The same to the one window `label`; the failure is the caller's to report.
template <class P>
requires(!std::is_same_v<P, std::nullptr_t>)
    std::expected<void, std::string> emit_desktop_event_to(const desktop::host::AppHandle& app, std::string_view label,
                                                           const Event<P>& event,
                                                           const std::type_identity_t<P>& payload) {
  auto value = base::json::to_value(payload);
  if (!value) return std::unexpected(value.error().message);
  if (auto sent = app.emit_to(label, event.name, *value); !sent)
    return std::unexpected(std::move(sent.error().diagnostic));
  return {};
}

// Forwards each progress report of one scan as its event; holds only the application handle.
class ScanProgressEmitter {
 public:
  ScanProgressEmitter(desktop::host::AppHandle app, Event<ScanProgressEvent> event)
      : app_(std::move(app)), event_(event) {}
  void operator()(const ScanProgressEvent& event) const { emit_desktop_event(app_, event_, event); }

 private:
  desktop::host::AppHandle app_;
  Event<ScanProgressEvent> event_;
};

// The progress callback of the cleanup scan.
[[nodiscard]] inline ScanProgressEmitter emit_cleanup_scan_progress(desktop::host::AppHandle app) {
  return ScanProgressEmitter(std::move(app), kCleanupScanProgress);
}

}  // namespace quillmere::app::events
