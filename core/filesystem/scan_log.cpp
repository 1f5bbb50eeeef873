#include "core/filesystem/scan_log.h"

#include <cstdio>
#include <mutex>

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

}  // namespace

void scan_log(ScanLogLevel level, std::string_view target, std::string_view line) {
  {
    std::lock_guard lock(observer_mutex());
    if (observer()) observer()(level, target, line);
  }
  if (level == ScanLogLevel::debug) return;
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "[%s][%s] %.*s\n", target.data() ? std::string(target).c_str() : "",
               kNames[static_cast<int>(level)], static_cast<int>(line.size()), line.data());
}

void set_scan_log_observer(ScanLogObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

}  // namespace quillmere::core::filesystem
