#include "app/events/desktop_events.h"

#include "base/text/utf8_text.h"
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
  if (!sent) log_emit_failure(name, sent.error().diagnostic);
}

std::string lossless_or_replaced(std::string text) {
  if (base::text::is_valid_utf8(text)) return text;
  return base::text::lossy_utf8(text);
}

}  // namespace quillmere::app::events
