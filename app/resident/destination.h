#pragma once

// The page of the main window to show: the JSON strings "main", "cleanup", "applications",
// "settings" and "about".

#include <array>
#include <string_view>

#include "base/json/record.h"

namespace quillmere::app::resident {

enum class Destination { main, cleanup, applications, settings, about };

}  // namespace quillmere::app::resident

template <>
struct quillmere::base::json::Enum<quillmere::app::resident::Destination> {
  static constexpr std::string_view name = "Destination";
  static constexpr std::array<std::string_view, 5> names{"main", "cleanup", "applications", "settings", "about"};
};

namespace quillmere::app::resident {

inline std::string_view destination_name(Destination destination) { return base::json::enum_name(destination); }

}  // namespace quillmere::app::resident
