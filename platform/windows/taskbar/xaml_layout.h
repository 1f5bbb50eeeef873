#pragma once

// The arithmetic of making room in a XAML taskbar: the message the helper
// sends into the shell, its checks, how much room a status window takes in
// device-independent pixels, when the centred buttons must be capped, and
// where the host window goes. The element tree itself is reached elsewhere;
// these take its measurements.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windows/api/com_result.h"
#include "platform/windows/taskbar/layout_protocol.h"
#include "platform/windows/taskbar/slot_geometry.h"

namespace quillmere::platform::windows::taskbar {

enum class TaskbarPlacement : std::uint32_t { right = 0, after_start = 1, bar_left = 2, bar_right = 3 };

[[nodiscard]] std::string_view placement_name(TaskbarPlacement placement);
[[nodiscard]] TaskbarPlacement placement_for(TaskbarEdge edge, TaskbarLayoutKind kind);

namespace hresult {
inline constexpr api::HResult kPending = static_cast<api::HResult>(0x8000000Au);
inline constexpr api::HResult kNoRoom = static_cast<api::HResult>(0x8007007Au);
inline constexpr api::HResult kInvalidArgument = static_cast<api::HResult>(0x80070057u);
inline constexpr api::HResult kBusy = static_cast<api::HResult>(0x800700AAu);
inline constexpr api::HResult kNoInterface = static_cast<api::HResult>(0x80004002u);
}  // namespace hresult

// What the helper makes of the library's answer.
[[nodiscard]] LayoutResult map_apply_result(api::HResult result, const Bounds& rectangle);

inline constexpr std::uint64_t kApplyMessageTag = 0x514D5801u;
inline constexpr std::size_t kApplyPathUnits = 1024;
inline constexpr std::size_t kSessionKeyBytes = 16;
// The fields, the log path, then the session key.
inline constexpr std::size_t kApplyMessageBytes = 24 + 2 * kApplyPathUnits + kSessionKeyBytes;

// Known only to the program's helpers and the library they attached: the shell
// side acts on no message without it.
using SessionKey = std::array<std::uint8_t, kSessionKeyBytes>;

inline constexpr std::uint32_t kApplyCommand = 2;
inline constexpr std::uint32_t kReleaseCommand = 3;

struct TaskbarApplyMessage {
  std::uint32_t command = kApplyCommand;
  std::uint32_t sender_pid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t gap = 0;
  std::uint32_t placement = 0;
  std::array<char16_t, kApplyPathUnits> log_path{};
  SessionKey key{};
};

// The message for a log path; none when the path does not fit with its NUL.
[[nodiscard]] std::optional<TaskbarApplyMessage> make_apply_message(std::uint32_t sender_pid, std::uint32_t width,
                                                                    std::uint32_t height, std::uint32_t gap,
                                                                    TaskbarPlacement placement,
                                                                    std::u16string_view log_path);
[[nodiscard]] std::vector<std::uint8_t> encode_apply_message(const TaskbarApplyMessage& message);
// None unless the tag and the size are exactly those of the message.
[[nodiscard]] std::optional<TaskbarApplyMessage> decode_apply_message(std::uint64_t tag,
                                                                      std::span<const std::uint8_t> data);
// The checks the shell side makes before it touches anything.
[[nodiscard]] bool apply_message_is_valid(const TaskbarApplyMessage& message);

// Equal, or within 1/64 of a device-independent pixel.
[[nodiscard]] bool nearly_equal(double a, double b);

// The room a status window takes along the taskbar, in device-independent pixels.
[[nodiscard]] double room_dip(std::uint32_t width, std::uint32_t gap, std::uint32_t dpi);

struct XamlMeasurements {
  TaskbarPlacement placement = TaskbarPlacement::right;
  double room = 0;         // room_dip
  double frame_width = 0;  // the frame's actual width
  double desired = 0;      // what the buttons want, without any cap of ours
  double base_max = 0;     // the buttons' own maximum width
  std::uint32_t dpi = 96;
  // Only for BarRight: the taskbar's and the notification area's left edges, physical pixels.
  std::int32_t tray_left = 0;
  std::int32_t notify_left = 0;
};

struct XamlReservationPlan {
  bool centred = false;
  bool constrained = false;
  double need = 0;       // room taken out of the frame
  double max_width = 0;  // the maximum width the buttons get
};

// None when the frame is too narrow for the room (no more than 48 DIPs wider).
[[nodiscard]] std::optional<XamlReservationPlan> plan_xaml_reservation(const XamlMeasurements& m);

struct HostPlacementInput {
  TaskbarPlacement placement = TaskbarPlacement::right;
  Bounds tray;
  std::optional<Bounds> notify;  // the notification area's window, when found
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t gap = 0;
  // AfterStart: the island's screen origin, the target's left and width in DIPs and the scale.
  std::optional<std::int32_t> island_x;
  double target_left = 0;
  double target_width = 0;
  double scale = 1;
};

// The host window's screen rectangle; none (ask again) when a needed window is
// missing or the rectangle would leave the taskbar.
[[nodiscard]] std::optional<Bounds> host_window_rectangle(const HostPlacementInput& in);

}  // namespace quillmere::platform::windows::taskbar
