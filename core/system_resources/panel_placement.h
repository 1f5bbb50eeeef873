#pragma once

// Where the monitor's pop-up panel goes on a monitor's work area: beside the icon that was
// clicked, on the side where the taskbar is, kept whole inside the work area.

#include <cstdint>
#include <optional>

namespace quillmere::core::system_resources {

inline constexpr double kPanelWidth = 390;
inline constexpr double kPanelHeight = 610;
inline constexpr double kPanelMargin = 6;

struct WorkArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};
struct PanelPoint {
  double x = 0;
  double y = 0;
};
struct PanelPlacement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Physical pixels throughout. Without an anchor the panel sits at the top right of the work area.
PanelPlacement place_panel(const WorkArea& area, std::optional<PanelPoint> anchor);

// A coordinate rounded half away from zero and held to the signed 32-bit range (not a number: 0).
std::int32_t panel_coordinate(double value);
// A size rounded half away from zero and held to 0 … 4,294,967,295.
std::uint32_t panel_extent(double value);

}  // namespace quillmere::core::system_resources
