#include "core/shared/operations/log_route.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quillmere::core::shared::operations {
namespace {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

void default_sink(LogLevel level, std::string_view target, std::string_view message) {
  if (level == LogLevel::Debug) {
    return;
  }
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string line =
      fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}\n", now, now, target, level_name(level), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void write_log(LogLevel level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  if (current_sink()) {
    current_sink()(level, kOperationsLogTarget, message);
  } else {
    default_sink(level, kOperationsLogTarget, message);
  }
}

}  // namespace quillmere::core::shared::operations
