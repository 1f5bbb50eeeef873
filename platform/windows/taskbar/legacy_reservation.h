#pragma once

// Room for the status window on the older taskbar: the helper shrinks the task
// list window and answers with the strip it left free, and gives the room back
// when it is done, unless somebody else has laid the list out since.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/windows/taskbar/layout_helper.h"
#include "platform/windows/taskbar/taskbar_refresh.h"

namespace quillmere::platform::windows::taskbar {

// The shell's windows as the reservation reaches them; window errors are system error numbers.
class TaskbarWindows {
 public:
  virtual ~TaskbarWindows() = default;
  [[nodiscard]] virtual std::uint64_t shell_window() = 0;
  // The first child of `parent` of that class, 0 when none.
  [[nodiscard]] virtual std::uint64_t child_of_class(std::uint64_t parent, std::u16string_view class_name) = 0;
  [[nodiscard]] virtual TaskbarLayoutKind layout_kind() = 0;
  [[nodiscard]] virtual std::expected<Bounds, std::int32_t> client_rect_on_screen(std::uint64_t window) = 0;
  [[nodiscard]] virtual TaskbarPeers peers(std::uint64_t parent) = 0;
  [[nodiscard]] virtual std::uint32_t process_of(std::uint64_t window) = 0;
  // The window's rectangle in the client coordinates of `other`.
  [[nodiscard]] virtual std::expected<Bounds, std::int32_t> rect_in_client_of(std::uint64_t window,
                                                                              std::uint64_t other) = 0;
  [[nodiscard]] virtual std::expected<void, std::int32_t> move_window(std::uint64_t window, const Bounds& to) = 0;
  [[nodiscard]] virtual std::uint64_t parent_of(std::uint64_t window) = 0;
  [[nodiscard]] virtual bool is_descendant(std::uint64_t ancestor, std::uint64_t window) = 0;
};

// "Bounds { left: L, top: T, right: R, bottom: B }", as log lines write rectangles.
[[nodiscard]] std::string bounds_text(const Bounds& bounds);
// "0x" and lowercase hexadecimal digits.
[[nodiscard]] std::string handle_text(std::uint64_t handle);

class LegacyReservation final : public LayoutMethod {
 public:
  using Log = std::function<void(std::string_view)>;
  LegacyReservation(TaskbarWindows& windows, Log log) : windows_(windows), log_(std::move(log)) {}
  LegacyReservation(const LegacyReservation&) = delete;
  LegacyReservation& operator=(const LegacyReservation&) = delete;
  ~LegacyReservation() override { restore(); }

  LayoutResult apply(const Request& request) override;
  // Gives the room back when this reservation still holds it; logs what it found.
  void restore();

  [[nodiscard]] bool active() const { return active_; }

 private:
  TaskbarWindows& windows_;
  Log log_;
  bool active_ = false;
  Bounds original_;
  Bounds applied_;
  std::uint64_t shell_ = 0;
  std::uint64_t buttons_ = 0;
  std::uint64_t list_ = 0;
  std::uint32_t shell_pid_ = 0;
};

}  // namespace quillmere::platform::windows::taskbar
