#include "app/events/desktop_events.h"

#include <nlohmann/json.hpp>

#include "core/shared/log/logger.h"

namespace quillmere::app::events {

namespace log = core::shared::log;

void log_emit_failure(std::string_view name, std::string_view error) {
  if (!log::Logger::enabled(log::Level::Warn)) return;
  log::warn(kEventsLogTarget, "desktop_event_emit_failed", {{"event", name}, {"error", error}});
}

void emit_desktop_event_value(const desktop::app::AppHandle& app, std::string_view name,
                              const nlohmann::json& payload) {
  auto sent = app.emit(name, payload);
  if (!sent) log_emit_failure(name, sent.error());
}

void emit_desktop_event(const desktop::app::AppHandle& app, std::string_view name,
                        core::shared::progress::ScanProgressEvent payload) {
  emit_desktop_event_value(app, name, nlohmann::json(core::shared::progress::scan_progress_event_to_json(payload)));
}

void emit_desktop_event(const desktop::app::AppHandle& app, std::string_view name, std::nullptr_t) {
  emit_desktop_event_value(app, name, nlohmann::json(nullptr));
}

}  // namespace quillmere::app::events
