#include "platform/windows/taskbar/taskbar_refresh.h"

#include <array>
#include <utility>

#include "base/log/log.h"
#include "platform/windows/taskbar/legacy_reservation.h"

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::chrono::seconds kHelperRestartDelay{2};
constexpr std::chrono::seconds kStaleAfter{3};

bool is_windows11(TaskbarLayoutKind kind) {
  return kind == TaskbarLayoutKind::windows11_centered || kind == TaskbarLayoutKind::windows11_left_aligned;
}

}  // namespace

std::string_view visibility_name(TaskbarVisibility visibility) {
  static constexpr std::array<std::string_view, 11> kNames{
      "Visible",           "Disabled", "GeometryUnavailable", "AutoHidden",  "ShellMoving",   "Fullscreen",
      "UnsupportedLayout", "NoSpace",  "ShellUnavailable",    "PaintFailed", "PositionFailed"};
  return kNames[static_cast<std::size_t>(visibility)];
}

std::string_view position_name(TaskbarPosition position) {
  static constexpr std::array<std::string_view, 3> kNames{"Auto", "Left", "Right"};
  return kNames[static_cast<std::size_t>(position)];
}

TaskbarRefresh::TaskbarRefresh(std::uint64_t shell, std::uint64_t parent, StartReservation start,
                               LayoutHelperSession::Now now)
    : shell_(shell), parent_(parent), start_(std::move(start)), now_(std::move(now)), next_helper_start_(now_()) {}

RefreshOutcome TaskbarRefresh::hide(TaskbarVisibility reason, TaskbarDisplayStatus status) const {
  return {reason, status, std::nullopt, false};
}

void TaskbarRefresh::release_reservation() {
  if (!session_) return;
  settle_ = session_->stop();
  session_.reset();
}

void TaskbarRefresh::note_failure(const Failure& failure) {
  if (last_failure_ == failure) return;
  base::log::warn(kStatusWindowLogTarget, "resident_taskbar_reservation_failed",
                  {{"stage", stage_name(failure.stage)}, {"code", failure.code}});
  last_failure_ = failure;
}

RefreshOutcome TaskbarRefresh::refresh(ShellView& shell, const RefreshInputs& in) {
  using V = TaskbarVisibility;
  using S = TaskbarDisplayStatus;
  const bool had_no_space = std::exchange(no_space_, false);
  if (!in.requested) {
    release_reservation();
    return hide(V::disabled, S::tray);
  }
  if (shell.shell_window() != shell_ || shell.parent_of_status_window() != parent_ || !shell.window_exists(parent_)) {
    return {std::nullopt, S::shell_unavailable, std::nullopt, true};
  }
  const TaskbarPeers peers = shell.peers(parent_);
  const TaskbarLayoutKind kind = shell.layout_kind();
  if ((is_windows11(kind) && peers.any) || (kind == TaskbarLayoutKind::windows10 && peers.foreign) ||
      kind == TaskbarLayoutKind::unknown) {
    release_reservation();
  }

  if (!in.geometry || in.geometry->shell != shell_) return hide(V::geometry_unavailable, S::shell_unavailable);
  const TaskbarGeometry& geometry = *in.geometry;
  const HelperTime now = now_();
  // Whole seconds of age, as the freshness of replies is counted.
  const bool stale = std::chrono::floor<std::chrono::seconds>(now - geometry.captured_at) >= kStaleAfter;
  if (stale && !(session_ && session_->has_fresh_reservation(shell_, parent_) &&
                 std::max<std::uint32_t>(shell.dpi_of(shell_), 96) == geometry.dpi && kind == geometry.layout_kind)) {
    return hide(V::geometry_unavailable, S::shell_unavailable);
  }
  if (stale != geometry_delayed_) {
    // A stale snapshot is only ever used beside a reservation, hence the fixed placement.
    base::log::info(
        kStatusWindowLogTarget, "resident_taskbar_geometry_delay",
        {{"delayed", stale},
         {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - geometry.captured_at).count()},
         {"placement", "reserved"}});
    geometry_delayed_ = stale;
  }
  if (geometry.off_screen) return hide(V::auto_hidden, S::taskbar);
  const auto shell_rect = shell.window_rect(geometry.shell);
  if (!shell_rect) return hide(V::shell_unavailable, S::shell_unavailable);
  if (*shell_rect != geometry.taskbar) return hide(V::shell_moving, S::taskbar);
  const Bounds& bar = geometry.taskbar;
  const auto monitor = shell.monitor_at(static_cast<std::int32_t>((std::int64_t{bar.left} + bar.right) / 2),
                                        static_cast<std::int32_t>((std::int64_t{bar.top} + bar.bottom) / 2));
  if (!monitor || !contains(*monitor, bar) || !shell.window_visible(geometry.shell)) {
    return hide(V::auto_hidden, S::taskbar);
  }
  if (shell.full_screen_in_front(*monitor, geometry.shell)) return hide(V::fullscreen, S::taskbar);

  if (!in.content) {
    release_reservation();
    return hide(V::unsupported_layout, S::unsupported_layout);
  }
  const bool right_edge = in.position == TaskbarPosition::right ||
                          (in.position == TaskbarPosition::automatic && kind != TaskbarLayoutKind::windows11_centered);
  if (const PositionRecord position{right_edge, in.position, kind, peers.any}; logged_position_ != position) {
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_position",
                    {{"requested", position_name(in.position)},
                     {"environment", layout_kind_name(kind)},
                     {"resolved", right_edge ? "Right" : "Left"},
                     {"shared_host", peers.any}});
    logged_position_ = position;
  }

  const auto band = shell.client_rect_on_screen(parent_);
  if (!band) return hide(V::shell_unavailable, S::shell_unavailable);
  if (band->width() <= 0 || band->height() <= 0 || !contains(bar, *band)) return hide(V::shell_moving, S::taskbar);

  bool wanted = false;
  if (is_windows11(kind)) {
    if (!peers.any) {
      if (!same_architecture_) same_architecture_ = shell.same_architecture(geometry.shell);
      wanted = *same_architecture_;
    }
  } else if (kind == TaskbarLayoutKind::windows10) {
    wanted = !peers.foreign && shell.has_task_switch_windows(parent_);
  }
  if (!wanted) release_reservation();
  std::vector<Bounds> obstacles = geometry.rects;
  obstacles.insert(obstacles.end(), peers.rects.begin(), peers.rects.end());

  if (settle_) {
    const auto exited = settle_->exit->at();
    if (exited && *exited < geometry.captured_at) {
      settle_.reset();
    } else {
      if (now - settle_->stopped_at >= kStaleAfter) return hide(V::shell_unavailable, S::shell_unavailable);
      return hide(V::shell_moving, S::taskbar);
    }
  }

  const auto gap = static_cast<std::int32_t>(geometry.dpi / 24);
  std::optional<Bounds> slot;
  if (!wanted) {
    slot = find_free_taskbar_slot(*band, obstacles, in.content->width, in.content->height, gap, right_edge,
                                  in.position == TaskbarPosition::automatic);
    if (!slot) {
      if (!had_no_space) {
        base::log::info(kStatusWindowLogTarget, "resident_taskbar_no_space",
                        {{"bar", bounds_text(bar)},
                         {"parent", bounds_text(*band)},
                         {"width", in.content->width},
                         {"height", in.content->height},
                         {"occupied_count", geometry.rects.size()}});
      }
      no_space_ = true;
      return hide(V::no_space, S::no_space);
    }
  } else {
    if (!session_) {
      if (now >= next_helper_start_) {
        auto started = start_();
        if (started) {
          session_ = std::move(*started);
        } else {
          note_failure(started.error());
          next_helper_start_ = now + kHelperRestartDelay;
        }
      }
      if (!session_) return hide(V::shell_moving, S::taskbar);
    }
    Request request;
    request.shell = shell_;
    request.parent = parent_;
    request.host = *band;
    request.width = in.content->width;
    request.height = in.content->height;
    request.gap = gap;
    request.edge = right_edge ? TaskbarEdge::right : TaskbarEdge::left;
    const auto answer = session_->request(request);
    if (!answer) return hide(V::shell_moving, S::taskbar);
    if (const auto* failed = std::get_if<Failure>(&*answer)) {
      switch (failed->stage) {
        case FailureStage::geometry:
          return hide(V::shell_moving, S::taskbar);
        case FailureStage::shared_host:
          release_reservation();
          return hide(V::shell_moving, S::taskbar);
        default:
          break;
      }
      note_failure(*failed);
      if (failed->stage == FailureStage::channel || failed->stage == FailureStage::protocol) {
        release_reservation();
        next_helper_start_ = now + kHelperRestartDelay;
        return hide(V::shell_unavailable, S::shell_unavailable);
      }
      if (failed->stage == FailureStage::space) {
        no_space_ = true;
        return hide(V::no_space, S::no_space);
      }
      return hide(V::shell_unavailable, S::shell_unavailable);
    }
    if (last_failure_) {
      base::log::info(kStatusWindowLogTarget, "resident_taskbar_reservation_recovered");
      last_failure_.reset();
    }
    slot = std::get<Bounds>(*answer);
  }
  return {std::nullopt, S::taskbar, slot, false};
}

}  // namespace quillmere::platform::windows::taskbar
