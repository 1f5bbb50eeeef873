#pragma once

// The geometry worker: about once a second it reads where the taskbar's own
// controls are and publishes one snapshot for the status window, which must
// never cover them. The shell and its automation tree are reached through
// GeometrySource.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/windows/api/com_result.h"
#include "platform/windows/taskbar/taskbar_refresh.h"

namespace quillmere::platform::windows::taskbar {

// At most this many automation elements are examined per read.
inline constexpr std::size_t kMaxTaskbarElements = 2048;

// One descendant of the taskbar as the automation tree caches it.
struct TaskbarElement {
  std::int32_t control_type = 0;
  bool offscreen = false;
  Bounds bounds;
};

class GeometrySource {
 public:
  virtual ~GeometrySource() = default;
  // The taskbar window and its rectangle; the system error as an HRESULT when either is missing.
  [[nodiscard]] virtual std::expected<std::pair<std::uint64_t, Bounds>, api::HResult> taskbar() = 0;
  [[nodiscard]] virtual std::expected<Bounds, api::HResult> primary_monitor() = 0;
  [[nodiscard]] virtual TaskbarLayoutKind layout_kind() = 0;
  [[nodiscard]] virtual std::uint32_t dpi_of(std::uint64_t shell) = 0;
  // The cached descendants, each read in one cross-process call.
  [[nodiscard]] virtual std::expected<std::vector<TaskbarElement>, api::HResult> elements(std::uint64_t shell) = 0;
  [[nodiscard]] virtual std::optional<Bounds> notification_area(std::uint64_t shell) = 0;
};

// The control types whose rectangles are obstacles: buttons, check boxes,
// edits, list items, menu items, sliders, texts and split buttons.
[[nodiscard]] bool is_obstacle_control(std::int32_t control_type);

class GeometryWorker {
 public:
  using Publish = std::function<void(TaskbarGeometry)>;
  GeometryWorker(GeometrySource& source, Publish publish, std::function<HelperTime()> now)
      : source_(source), publish_(std::move(publish)), now_(std::move(now)) {}

  // One cycle; answers how long to sleep before the next.
  [[nodiscard]] std::chrono::milliseconds cycle(bool taskbar_mode);

 private:
  std::expected<TaskbarGeometry, api::HResult> read(HelperTime captured_at);

  GeometrySource& source_;
  Publish publish_;
  std::function<HelperTime()> now_;
  bool failed_ = false;
};

// Turns bursts of foreground changes into one refresh message: posts only
// while the window exists and no refresh is already on its way.
class ShellEventGate {
 public:
  using Post = std::function<bool()>;
  void window_created(Post post) {
    post_ = std::move(post);
    pending_ = false;
  }
  void window_gone() {
    post_ = nullptr;
    pending_ = false;
  }
  void on_event();
  // The window received the refresh message.
  void on_refresh_message() { pending_ = false; }

 private:
  Post post_;
  bool pending_ = false;
};

}  // namespace quillmere::platform::windows::taskbar
