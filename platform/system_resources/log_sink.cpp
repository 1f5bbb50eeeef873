#include "platform/system_resources/log_sink.h"

#include <mutex>

#include "platform/error/bounded_text.h"

namespace quillmere::platform::system_resources {
namespace {

namespace error = quillmere::platform::error;

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink set_platform_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(current_sink(), sink);
  return sink;
}

void emit_platform_log(LogLevel level, std::string_view target, std::string_view event, std::vector<LogField> fields) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (!sink) return;
  for (auto& field : fields) field.second = error::bounded_message_text(field.second);
  sink(level, target, event, fields);
}

}  // namespace quillmere::platform::system_resources
