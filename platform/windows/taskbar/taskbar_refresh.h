#pragma once

// One refresh of the taskbar status window: from what the shell, the geometry
// snapshot and the layout helper say, whether the window may be shown and
// where, or why it stays hidden. The shell is reached through ShellView; the
// window itself is moved by the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/windows/taskbar/layout_helper_client.h"
#include "platform/windows/taskbar/slot_geometry.h"

namespace quillmere::platform::windows::taskbar {

// The status window's log lines, the refresh's among them.
inline constexpr std::string_view kStatusWindowLogTarget = "quillmere_lib::resident::taskbar_display::native";

enum class TaskbarVisibility : std::uint8_t {
  visible,
  disabled,
  geometry_unavailable,
  auto_hidden,
  shell_moving,
  fullscreen,
  unsupported_layout,
  no_space,
  shell_unavailable,
  paint_failed,
  position_failed,
};
[[nodiscard]] std::string_view visibility_name(TaskbarVisibility visibility);

enum class TaskbarDisplayStatus : std::uint8_t { tray, taskbar, shell_unavailable, unsupported_layout, no_space };

enum class TaskbarPosition : std::uint8_t { automatic, left, right };
// "Auto", "Left" or "Right", as the placement lines write a requested position.
[[nodiscard]] std::string_view position_name(TaskbarPosition position);

// Windows of other programs hosted in the taskbar.
struct TaskbarPeers {
  std::vector<Bounds> rects;  // the visible ones
  bool any = false;
  bool foreign = false;  // one of them is not the known companion window
};

// The geometry worker's latest measurement of the taskbar.
struct TaskbarGeometry {
  std::uint64_t shell = 0;
  Bounds taskbar;
  std::uint32_t dpi = 96;
  TaskbarLayoutKind layout_kind = TaskbarLayoutKind::unknown;
  bool off_screen = false;
  std::vector<Bounds> rects;  // the taskbar's own content the window must not cover
  HelperTime captured_at{};
};

struct ContentSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What a refresh reads from the shell; every call measures afresh.
class ShellView {
 public:
  virtual ~ShellView() = default;
  [[nodiscard]] virtual std::uint64_t shell_window() = 0;
  // The window's present parent, and whether the remembered parent still exists.
  [[nodiscard]] virtual std::uint64_t parent_of_status_window() = 0;
  [[nodiscard]] virtual bool window_exists(std::uint64_t window) = 0;
  [[nodiscard]] virtual TaskbarPeers peers(std::uint64_t parent) = 0;
  [[nodiscard]] virtual TaskbarLayoutKind layout_kind() = 0;
  [[nodiscard]] virtual std::uint32_t dpi_of(std::uint64_t window) = 0;
  [[nodiscard]] virtual std::optional<Bounds> window_rect(std::uint64_t window) = 0;
  [[nodiscard]] virtual bool window_visible(std::uint64_t window) = 0;
  // The monitor holding the point; none when no monitor does.
  [[nodiscard]] virtual std::optional<Bounds> monitor_at(std::int32_t x, std::int32_t y) = 0;
  // Whether the foreground window covers `monitor` and is not part of the shell.
  [[nodiscard]] virtual bool full_screen_in_front(const Bounds& monitor, std::uint64_t shell) = 0;
  [[nodiscard]] virtual std::optional<Bounds> client_rect_on_screen(std::uint64_t window) = 0;
  [[nodiscard]] virtual bool same_architecture(std::uint64_t shell) = 0;
  [[nodiscard]] virtual bool has_task_switch_windows(std::uint64_t parent) = 0;
};

struct RefreshInputs {
  bool requested = false;
  std::optional<TaskbarGeometry> geometry;
  // The content's size laid out for the taskbar; none when it cannot be laid out.
  std::optional<ContentSize> content;
  TaskbarPosition position = TaskbarPosition::automatic;
};

struct RefreshOutcome {
  // Set: the window is hidden for this reason. Unset with a slot: shown there.
  std::optional<TaskbarVisibility> hidden;
  TaskbarDisplayStatus status = TaskbarDisplayStatus::shell_unavailable;
  std::optional<Bounds> slot;
  // The shell or the parent went away: the window is destroyed and embedded anew.
  bool destroy = false;
  friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

using StartReservation = std::function<std::expected<std::unique_ptr<ReservationSession>, Failure>()>;

// The refresh's memory between calls, one per status window.
class TaskbarRefresh {
 public:
  TaskbarRefresh(std::uint64_t shell, std::uint64_t parent, StartReservation start, LayoutHelperSession::Now now);

  [[nodiscard]] RefreshOutcome refresh(ShellView& shell, const RefreshInputs& in);
  // Gives the room back; the window waits for a geometry measured after the helper ended.
  void release_reservation();

  [[nodiscard]] bool has_session() const { return session_ != nullptr; }
  [[nodiscard]] std::optional<Failure> last_reservation_failure() const { return last_failure_; }

 private:
  RefreshOutcome hide(TaskbarVisibility reason, TaskbarDisplayStatus status) const;
  void note_failure(const Failure& failure);

  std::uint64_t shell_;
  std::uint64_t parent_;
  StartReservation start_;
  LayoutHelperSession::Now now_;
  std::unique_ptr<ReservationSession> session_;
  HelperTime next_helper_start_;
  std::optional<StoppedHelper> settle_;
  std::optional<Failure> last_failure_;
  std::optional<bool> same_architecture_;
  // The last refresh hid the window for want of room: a lasting shortage is reported once.
  bool no_space_ = false;
  // Whether the geometry last used was stale, so each change between the two is reported once.
  bool geometry_delayed_ = false;
  // The edge, request, layout kind and shared hosting last reported; a placement line is written
  // only when one of them changes.
  struct PositionRecord {
    bool right_edge = false;
    TaskbarPosition requested = TaskbarPosition::automatic;
    TaskbarLayoutKind kind = TaskbarLayoutKind::unknown;
    bool shared_host = false;
    friend bool operator==(const PositionRecord&, const PositionRecord&) = default;
  };
  std::optional<PositionRecord> logged_position_;
};

}  // namespace quillmere::platform::windows::taskbar
