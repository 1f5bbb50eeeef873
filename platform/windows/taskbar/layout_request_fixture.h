#pragma once

// For tests: a layout request as the status window sends it for a 2560x1440 screen whose
// taskbar runs along the bottom, with the gap the test chooses.

#include <cstdint>

#include "platform/windows/taskbar/layout_protocol.h"

namespace quillmere::platform::windows::taskbar::fixtures {

inline Request bottom_taskbar_request(std::int32_t gap = 4) {
  Request request;
  request.shell = 656;
  request.parent = 656;
  request.host = {0, 1392, 2560, 1440};
  request.width = 96;
  request.height = 40;
  request.gap = gap;
  return request;
}

}  // namespace quillmere::platform::windows::taskbar::fixtures
