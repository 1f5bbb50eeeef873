#include "platform/windows/taskbar/taskbar_geometry.h"

#include <algorithm>

#include "base/log/log.h"

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::string_view kGeometryLogTarget = "quillmere_lib::resident::taskbar_display::geometry";
constexpr std::int32_t kFirstControlType = 50000;
constexpr std::uint32_t kObstacleMask = 0x80108895u;
constexpr std::chrono::milliseconds kCadence{1000};
constexpr std::chrono::milliseconds kOffScreenCadence{200};
constexpr std::chrono::milliseconds kSlowRead{500};

}  // namespace

bool is_obstacle_control(std::int32_t control_type) {
  const std::int64_t bit = std::int64_t{control_type} - kFirstControlType;
  return bit >= 0 && bit < 32 && ((kObstacleMask >> bit) & 1u) != 0;
}

std::expected<TaskbarGeometry, api::HResult> GeometryWorker::read(HelperTime captured_at) {
  const auto taskbar = source_.taskbar();
  if (!taskbar) return std::unexpected(taskbar.error());
  const auto monitor = source_.primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  TaskbarGeometry geometry;
  geometry.captured_at = captured_at;
  geometry.shell = taskbar->first;
  geometry.taskbar = taskbar->second;
  geometry.layout_kind = source_.layout_kind();
  geometry.off_screen = !contains(*monitor, geometry.taskbar);
  if (!geometry.off_screen) {
    const auto elements = source_.elements(geometry.shell);
    if (!elements) return std::unexpected(elements.error());
    const std::size_t examined = std::min(elements->size(), kMaxTaskbarElements);
    for (std::size_t i = 0; i < examined; ++i) {
      const TaskbarElement& element = (*elements)[i];
      if (!element.offscreen && is_obstacle_control(element.control_type)) geometry.rects.push_back(element.bounds);
    }
    if (geometry.rects.empty()) return std::unexpected(api::hresult::kFail);
    if (const auto notify = source_.notification_area(geometry.shell)) geometry.rects.push_back(*notify);
  }
  geometry.dpi = std::max<std::uint32_t>(source_.dpi_of(geometry.shell), 96);
  return geometry;
}

std::chrono::milliseconds GeometryWorker::cycle(bool taskbar_mode) {
  if (!taskbar_mode) return kCadence;
  const HelperTime started = now_();
  auto geometry = read(started);
  if (!geometry) {
    if (!failed_) {
      base::log::warn(kGeometryLogTarget, "resident_taskbar_geometry_failed",
                      {{"stage", "shell_controls"}, {"code", geometry.error()}});
      failed_ = true;
    }
    return kCadence;
  }
  const bool off_screen = geometry->off_screen;
  publish_(std::move(*geometry));
  if (failed_) {
    base::log::info(kGeometryLogTarget, "resident_taskbar_geometry_recovered");
    failed_ = false;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started);
  if (elapsed > kSlowRead)
    base::log::debug(kGeometryLogTarget, "resident_taskbar_geometry_slow", {{"elapsed_ms", elapsed.count()}});
  return off_screen ? kOffScreenCadence : kCadence;
}

void ShellEventGate::on_event() {
  if (!post_ || pending_) return;
  pending_ = true;
  // A failed post must not keep later events out for good.
  if (!post_()) pending_ = false;
}

}  // namespace quillmere::platform::windows::taskbar
