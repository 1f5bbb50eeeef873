#include "core/filesystem/scan_log.h"

#include <mutex>

#include "core/shared/log/logger.h"

namespace quillmere::core::filesystem {
namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
ScanLogObserver& observer() {
  static ScanLogObserver o;
  return o;
}

shared::log::Level to_log_level(ScanLogLevel level) {
  switch (level) {
    case ScanLogLevel::debug:
      return shared::log::Level::Debug;
    case ScanLogLevel::info:
      return shared::log::Level::Info;
    case ScanLogLevel::warn:
      return shared::log::Level::Warn;
    case ScanLogLevel::error:
      return shared::log::Level::Error;
  }
  return shared::log::Level::Info;
}

}  // namespace

void scan_log(ScanLogLevel level, std::string_view target, std::string_view line) {
  {
    std::lock_guard lock(observer_mutex());
    if (observer()) observer()(level, target, line);
  }
  base::log::write(to_log_level(level), target, line);
}

void set_scan_log_observer(ScanLogObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

}  // namespace quillmere::core::filesystem
