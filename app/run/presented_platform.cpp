#include "app/run/presented_platform.h"

#include <cstdlib>

#include "core/shared/log/logger.h"

namespace quillmere::app::run {

namespace log = core::shared::log;

std::optional<std::string_view> presented_platform(const char* switch_value) {
  const std::string_view value = switch_value != nullptr ? switch_value : "";
  if (value.empty() || value == "linux") return "linux";
  if (value == "windows") return "windows";
  return std::nullopt;
}

std::string_view presented_platform_from_environment() {
  const char* value = std::getenv(kPlatformSwitch.data());
  const auto platform = presented_platform(value);
  if (!platform) {
    log::warn("quillmere_lib", "presented_platform_unknown", {{"value", log::bounded_error_text(value)}});
    return "linux";
  }
  if (*platform != "linux") log::info("quillmere_lib", "presented_platform", {{"platform", *platform}});
  return *platform;
}

}  // namespace quillmere::app::run
