#include "core/filesystem/scan_log.h"

#include "core/shared/log/logger.h"

namespace quillmere::core::filesystem {
namespace {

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
  base::log::write(to_log_level(level), target, line);
}

}  // namespace quillmere::core::filesystem
