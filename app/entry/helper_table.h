#pragma once

// The steps of each helper mode that belong to the helper's own subsystem.
// The entry recognises the switches, calls these steps in a fixed order and
// turns their outcome into the exit code. An empty slot stands for a parser
// that refuses every argument list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/platform_error.h"

namespace quillmere::app::entry {

// The process's argument list as raw bytes; element 0 is the program path.
using Arguments = std::vector<std::string>;

// A parsed helper's remaining work: true when it succeeded.
using RunStep = std::function<bool()>;

// Where the application-record helper failed: stage 1 to 9 and the system error code.
struct ApplicationRecordFailure {
  std::uint32_t stage = 0;
  std::uint32_t code = 0;
};
using ApplicationRecordStep = std::function<std::expected<void, ApplicationRecordFailure>()>;

struct HelperTable {
  // Everything after recognising "--taskbar-layout-helper": returns the exit code.
  std::function<std::int32_t(const Arguments&)> taskbar_layout;
  // Each parser returns nothing when it refuses the argument list.
  std::function<std::optional<RunStep>(const Arguments&)> elevation_broker;
  std::function<std::optional<ApplicationRecordStep>(const Arguments&)> application_record;
  std::function<std::optional<RunStep>(const Arguments&)> startup;
  std::function<std::optional<RunStep>(const Arguments&)> system_settings;
  std::function<std::optional<RunStep>(const Arguments&)> system_maintenance;
  // Whether the process runs elevated; an error when the check itself fails.
  std::function<std::expected<bool, platform::error::PlatformError>()> maintenance_elevation;
  std::function<std::optional<RunStep>(const Arguments&)> disk_cleanup;
};

// The helper steps this build provides.
[[nodiscard]] HelperTable installed_helpers();

}  // namespace quillmere::app::entry
