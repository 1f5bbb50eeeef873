#include "platform/windows/taskbar/xaml_layout.h"

#include <algorithm>
#include <cmath>

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr double kTolerance = 1.0 / 64.0;
constexpr double kFrameMargin = 48.0;
constexpr std::u16string_view kLogName = u"Quillmere.log";

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{in[at + i]} << (8 * i);
  return value;
}

}  // namespace

std::string_view placement_name(TaskbarPlacement placement) {
  static constexpr std::array<std::string_view, 4> kNames{"Right", "AfterStart", "BarLeft", "BarRight"};
  return kNames[static_cast<std::size_t>(placement) & 3u];
}

TaskbarPlacement placement_for(TaskbarEdge edge, TaskbarLayoutKind kind) {
  const bool centred = kind == TaskbarLayoutKind::windows11_centered;
  if (edge == TaskbarEdge::left) return centred ? TaskbarPlacement::bar_left : TaskbarPlacement::after_start;
  return centred ? TaskbarPlacement::bar_right : TaskbarPlacement::right;
}

LayoutResult map_apply_result(api::HResult result, const Bounds& rectangle) {
  if (result == hresult::kPending) return failure(FailureStage::geometry);
  if (result == hresult::kNoRoom) return failure(FailureStage::space, result);
  if (result != 0) return failure(FailureStage::xaml, result);
  return rectangle;
}

std::optional<TaskbarApplyMessage> make_apply_message(std::uint32_t sender_pid, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t gap,
                                                      TaskbarPlacement placement, std::u16string_view log_path) {
  if (log_path.size() >= kApplyPathUnits) return std::nullopt;
  TaskbarApplyMessage message;
  message.sender_pid = sender_pid;
  message.width = width;
  message.height = height;
  message.gap = gap;
  message.placement = static_cast<std::uint32_t>(placement);
  std::ranges::copy(log_path, message.log_path.begin());
  return message;
}

std::vector<std::uint8_t> encode_apply_message(const TaskbarApplyMessage& message) {
  std::vector<std::uint8_t> out(kApplyMessageBytes, 0);
  put32(out, 0, message.command);
  put32(out, 4, message.sender_pid);
  put32(out, 8, message.width);
  put32(out, 12, message.height);
  put32(out, 16, message.gap);
  put32(out, 20, message.placement);
  for (std::size_t i = 0; i < kApplyPathUnits; ++i) {
    out[24 + 2 * i] = static_cast<std::uint8_t>(message.log_path[i]);
    out[25 + 2 * i] = static_cast<std::uint8_t>(message.log_path[i] >> 8);
  }
  std::ranges::copy(message.key, out.begin() + 24 + 2 * kApplyPathUnits);
  return out;
}

std::optional<TaskbarApplyMessage> decode_apply_message(std::uint64_t tag, std::span<const std::uint8_t> data) {
  if (tag != kApplyMessageTag || data.size() != kApplyMessageBytes) return std::nullopt;
  TaskbarApplyMessage message;
  message.command = get32(data, 0);
  message.sender_pid = get32(data, 4);
  message.width = get32(data, 8);
  message.height = get32(data, 12);
  message.gap = get32(data, 16);
  message.placement = get32(data, 20);
  for (std::size_t i = 0; i < kApplyPathUnits; ++i) {
    message.log_path[i] = static_cast<char16_t>(data[24 + 2 * i] | (data[25 + 2 * i] << 8));
  }
  std::ranges::copy(data.subspan(24 + 2 * kApplyPathUnits, kSessionKeyBytes), message.key.begin());
  return message;
}

bool apply_message_is_valid(const TaskbarApplyMessage& m) {
  const auto in = [](std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; };
  if (m.command != kApplyCommand || m.sender_pid == 0 || !in(m.width, 1, 32768) || !in(m.height, 1, 32768) ||
      !in(m.gap, 1, 128) || m.placement > 3 || m.log_path[kApplyPathUnits - 1] != 0) {
    return false;
  }
  const std::u16string_view path(m.log_path.data());
  return path.ends_with(kLogName);
}

bool nearly_equal(double a, double b) { return a == b || std::fabs(a - b) < kTolerance; }

double room_dip(std::uint32_t width, std::uint32_t gap, std::uint32_t dpi) {
  return (static_cast<double>(width) + 2.0 * static_cast<double>(gap)) * 96.0 / static_cast<double>(dpi);
}

std::optional<XamlReservationPlan> plan_xaml_reservation(const XamlMeasurements& m) {
  XamlReservationPlan plan;
  plan.centred = m.placement == TaskbarPlacement::bar_left || m.placement == TaskbarPlacement::bar_right;
  plan.need = plan.centred ? 2 * m.room : m.room;
  if (m.frame_width <= plan.need + kFrameMargin) return std::nullopt;
  double available = m.frame_width - plan.need;
  if (m.placement == TaskbarPlacement::bar_right) {
    // Centred buttons may grow to twice their distance from the centre to the status window.
    const double to_notify = static_cast<double>(m.notify_left - m.tray_left) * 96.0 / static_cast<double>(m.dpi);
    available = (to_notify - m.room) * 2 - m.frame_width;
  }
  plan.constrained = plan.centred && m.desired >= available - kTolerance;
  plan.max_width = plan.constrained ? std::min(m.frame_width - plan.need, m.base_max) : m.base_max;
  return plan;
}

std::optional<Bounds> host_window_rectangle(const HostPlacementInput& in) {
  std::int64_t x = 0;
  switch (in.placement) {
    case TaskbarPlacement::bar_left:
      x = std::int64_t{in.tray.left} + in.gap;
      break;
    case TaskbarPlacement::after_start:
      if (!in.island_x) return std::nullopt;
      x = std::int64_t{in.gap} + std::lround((in.target_left + in.target_width) * in.scale) + *in.island_x;
      break;
    case TaskbarPlacement::right:
    case TaskbarPlacement::bar_right:
      if (!in.notify) return std::nullopt;
      x = std::int64_t{in.notify->left} - in.gap - in.width;
      break;
  }
  const std::int64_t y = in.tray.top + (std::int64_t{in.tray.bottom} - in.height - in.tray.top) / 2;
  if (x < in.tray.left || x + in.width > in.tray.right || y < in.tray.top || y + in.height > in.tray.bottom) {
    return std::nullopt;
  }
  return Bounds{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x + in.width),
                static_cast<std::int32_t>(y + in.height)};
}

}  // namespace quillmere::platform::windows::taskbar
