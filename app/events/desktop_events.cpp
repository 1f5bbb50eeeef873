#include "app/events/desktop_events.h"

#include <nlohmann/json.hpp>

#include "core/shared/log/logger.h"

namespace quillmere::app::events {

namespace log = core::shared::log;

void log_emit_failure(std::string_view name, std::string_view error) {
  if (!log::Logger::enabled(log::Level::Warn)) return;
  log::warn(kEventsLogTarget, "desktop_event_emit_failed", {{"event", name}, {"error", error}});
}

void emit_desktop_event_text(const desktop::host::AppHandle& app, std::string_view name,
                             std::string_view payload_json) {
  auto sent = app.emit_text(name, payload_json);
  if (!sent) log_emit_failure(name, sent.error());
}

void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name,
                        core::shared::progress::ScanProgressEvent payload) {
  // An ordered value: its text keeps the record's key order.
  emit_desktop_event_text(app, name,
                          core::shared::progress::scan_progress_event_to_json(payload).dump(
                              -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void emit_desktop_event(const desktop::host::AppHandle& app, std::string_view name, std::nullptr_t) {
  emit_desktop_event_text(app, name, "null");
}

}  // namespace quillmere::app::events
