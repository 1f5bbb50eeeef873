#include "platform/system_resources/log_sink.h"

#include <mutex>

namespace quillmere::platform::system_resources {
namespace {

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
  for (auto& field : fields) field.second = bound_log_text(field.second);
  sink(level, target, event, fields);
}

std::string bound_log_text(std::string_view text, std::size_t limit) {
  // Count scalar values by their lead bytes; a stray continuation byte counts as its own character
  // so that invalid input still makes progress.
  std::size_t characters = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    if (characters == limit) return std::string(text.substr(0, index)) + "\u2026[truncated]";
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    std::size_t step = 1;
    while (step < length && index + step < text.size() &&
           (static_cast<unsigned char>(text[index + step]) & 0xC0) == 0x80) {
      ++step;
    }
    index += step;
    ++characters;
  }
  return std::string(text);
}

}  // namespace quillmere::platform::system_resources
