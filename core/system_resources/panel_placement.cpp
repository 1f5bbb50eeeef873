#include "core/system_resources/panel_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere::core::system_resources {

PanelPlacement place_panel(const WorkArea& area, std::optional<PanelPoint> anchor) {
  const double pw = std::min(kPanelWidth * area.scale, area.width);
  const double ph = std::min(kPanelHeight * area.scale, area.height);
  const double m = kPanelMargin * area.scale;
  const PanelPoint at = anchor.value_or(PanelPoint{area.left + area.width - pw / 2, area.top});
  const bool beside_rows = at.y >= area.top && at.y < area.top + area.height;
  double x = 0;
  double y = 0;
  if (at.x < area.left && beside_rows) {
    x = area.left + m;
    y = at.y - ph / 2;
  } else if (at.x >= area.left + area.width && beside_rows) {
    x = area.left + area.width - pw - m;
    y = at.y - ph / 2;
  } else {
    x = at.x - pw / 2;
    y = at.y < area.top + area.height / 2 ? area.top + m : area.top + area.height - ph - m;
  }
  x = std::min(std::max(x, area.left), area.left + std::max(area.width - pw, 0.0));
  y = std::min(std::max(y, area.top), area.top + std::max(area.height - ph, 0.0));
  return {x, y, pw, ph};
}

std::int32_t panel_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t panel_extent(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  if (rounded >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace quillmere::core::system_resources
