#pragma once

// The platform a catalog was built for, as the page and the stored records name it.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"

namespace quillmere::core::shared {

enum class HostPlatform : std::uint8_t { macos, windows, linux };

}  // namespace quillmere::core::shared

namespace quillmere::base::json {

template <>
struct Enum<core::shared::HostPlatform> {
  static constexpr std::string_view name = "HostPlatform";
  static constexpr std::array<std::string_view, 3> names{"macos", "windows", "linux"};
};

}  // namespace quillmere::base::json
