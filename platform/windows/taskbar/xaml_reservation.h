#pragma once

// The shell side of making room in a XAML taskbar: it changes one element of
// the taskbar's tree for the status window, remembers what the element had,
// and gives exactly that back when the owning helper releases it, ends or
// disappears, or when anything fails half-way. A value somebody else has
// changed since is left alone, so the taskbar is never left worse than found.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/com_result.h"
#include "platform/windows/taskbar/xaml_layout.h"

namespace quillmere::platform::windows::taskbar {

// An element of the tree; 0 is none. An element that is gone no longer resolves.
using XamlElement = std::uint64_t;

struct Thickness {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  friend bool operator==(const Thickness&, const Thickness&) = default;
};
[[nodiscard]] bool nearly_equal(const Thickness& a, const Thickness& b);

// A XAML call failed with this result; the apply turns it into a restore.
struct XamlCallFailed {
  api::HResult result = 0;
};

// The helper process that owns a reservation, held open so its end is seen
// even when its process id is used again.
class ReservationOwner {
 public:
  virtual ~ReservationOwner() = default;
  [[nodiscard]] virtual bool exited() = 0;
};

// The taskbar's tree and windows as the shell side reaches them. Element calls
// throw XamlCallFailed when the tree refuses them.
class XamlTaskbar {
 public:
  virtual ~XamlTaskbar() = default;
  [[nodiscard]] virtual bool resolves(XamlElement element) = 0;
  [[nodiscard]] virtual std::string name(XamlElement element) = 0;
  [[nodiscard]] virtual std::vector<XamlElement> children(XamlElement element) = 0;
  [[nodiscard]] virtual double actual_width(XamlElement element) = 0;
  [[nodiscard]] virtual double actual_height(XamlElement element) = 0;
  [[nodiscard]] virtual double min_width(XamlElement element) = 0;
  virtual void set_min_width(XamlElement element, double width) = 0;
  [[nodiscard]] virtual double max_width(XamlElement element) = 0;
  virtual void set_max_width(XamlElement element, double width) = 0;
  [[nodiscard]] virtual Thickness margin(XamlElement element) = 0;
  virtual void set_margin(XamlElement element, const Thickness& margin) = 0;
  [[nodiscard]] virtual double desired_width(XamlElement element) = 0;
  virtual void measure(XamlElement element, float width, float height) = 0;
  virtual void update_layout(XamlElement element) = 0;
  // The element's top-left in its island, device-independent pixels.
  [[nodiscard]] virtual double left_in_island(XamlElement element) = 0;
  [[nodiscard]] virtual double rasterization_scale(XamlElement element) = 0;

  // The taskbar window's DPI; 0 when there is none.
  [[nodiscard]] virtual std::uint32_t taskbar_dpi() = 0;
  [[nodiscard]] virtual std::optional<Bounds> tray_rect() = 0;
  [[nodiscard]] virtual std::optional<Bounds> notify_rect() = 0;
  [[nodiscard]] virtual std::optional<std::int32_t> island_screen_x() = 0;
  // Moves the hidden host window; the system's error number on failure.
  [[nodiscard]] virtual std::optional<std::int32_t> place_host(const Bounds& rect) = 0;
  // The system's error number when the process cannot be opened.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ReservationOwner>, std::int32_t> open_owner(
      std::uint32_t pid) = 0;
  // The 250 ms check of the owner; the system's error number (0 when none) when it cannot be set.
  [[nodiscard]] virtual std::optional<std::int32_t> start_owner_check() = 0;
  virtual void stop_owner_check() = 0;
  [[nodiscard]] virtual std::uint64_t now_ms() = 0;
  // One line of the library's log.
  virtual void log(std::string_view message, bool warning) = 0;
};

// What one host window remembers about its reservation.
struct XamlHostState {
  XamlElement frame = 0;
  XamlElement target = 0;
  Thickness original_margin;
  Thickness applied_margin;
  double original_min_width = 0;
  double target_width = 0;
  double original_max_width = 0;
  double applied_max_width = 0;
  double width_dip = 0;
  double desired_width = 0;
  double frame_width = 0;
  std::uint64_t measured_at = 0;
  TaskbarPlacement placement = TaskbarPlacement::right;
  bool applied = false;
  std::unique_ptr<ReservationOwner> owner;
  std::uint32_t owner_pid = 0;
};

inline constexpr std::size_t kMaxElementDepth = 12;

// The first element named `name` below `root`, depth first, at most 12 levels down.
[[nodiscard]] std::optional<XamlElement> find_named_element(XamlTaskbar& tree, XamlElement root, std::string_view name,
                                                            std::size_t depth = 0);

// Makes or keeps the room the message asks for and places the host window;
// any failure after a change gives the change back first.
[[nodiscard]] api::HResult apply_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar,
                                             const TaskbarApplyMessage& message);
// Gives back what the reservation changed and forgets its owner.
void restore_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar);
// The owner check's tick: the reservation ends with its owner.
void check_reservation_owner(XamlHostState& state, XamlTaskbar& taskbar);
// The owner's release: only the owner may end its reservation.
void release_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar, std::uint32_t sender_pid);

}  // namespace quillmere::platform::windows::taskbar
