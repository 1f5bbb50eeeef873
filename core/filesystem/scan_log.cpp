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

std::string bounded_log_text(std::string_view text) {
  constexpr std::size_t kLimit = 8192;
  // Count Unicode scalar values: a UTF-8 lead byte starts each one.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == kLimit) return std::string(text.substr(0, i)) + "\u2026[truncated]";
    ++count;
  }
  return std::string(text);
}

void set_scan_log_observer(ScanLogObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

}  // namespace quillmere::core::filesystem
