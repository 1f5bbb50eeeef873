#include "platform/windows/taskbar/xaml_reservation.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::uint64_t kRemeasureAfterMs = 1000;
constexpr std::int32_t kNotEnoughMemory = 8;

bool centred(TaskbarPlacement placement) {
  return placement == TaskbarPlacement::bar_left || placement == TaskbarPlacement::bar_right;
}

api::HResult from_error(std::int32_t code) { return api::hresult_from_status(static_cast<api::WinStatus>(code)); }

api::HResult position_host_window(XamlHostState& state, XamlTaskbar& taskbar, const TaskbarApplyMessage& message) {
  const auto tray = taskbar.tray_rect();
  if (!tray) return hresult::kPending;
  HostPlacementInput in;
  in.placement = static_cast<TaskbarPlacement>(message.placement);
  in.tray = *tray;
  in.width = static_cast<std::int32_t>(message.width);
  in.height = static_cast<std::int32_t>(message.height);
  in.gap = static_cast<std::int32_t>(message.gap);
  if (in.placement == TaskbarPlacement::after_start) {
    if (state.target == 0 || !taskbar.resolves(state.target)) return hresult::kPending;
    in.island_x = taskbar.island_screen_x();
    in.target_left = taskbar.left_in_island(state.target);
    in.target_width = taskbar.actual_width(state.target);
    in.scale = taskbar.rasterization_scale(state.frame);
  } else if (in.placement != TaskbarPlacement::bar_left) {
    in.notify = taskbar.notify_rect();
  }
  const auto rect = host_window_rectangle(in);
  if (!rect) return hresult::kPending;
  if (const auto error = taskbar.place_host(*rect)) return from_error(*error);
  return api::hresult::kOk;
}

api::HResult apply_unguarded(XamlHostState& state, XamlTaskbar& taskbar, const TaskbarApplyMessage& message) {
  if (!apply_message_is_valid(message)) return hresult::kInvalidArgument;
  if (state.owner && state.owner->exited()) restore_xaml_layout(state, taskbar);
  if (state.owner && state.owner_pid != message.sender_pid) return hresult::kBusy;
  if (state.frame == 0 || !taskbar.resolves(state.frame)) return hresult::kPending;
  const std::uint32_t dpi = taskbar.taskbar_dpi();
  if (dpi == 0) return hresult::kPending;
  const auto placement = static_cast<TaskbarPlacement>(message.placement);
  const double room = room_dip(message.width, message.gap, dpi);
  const auto found = find_named_element(
      taskbar, state.frame, placement == TaskbarPlacement::after_start ? "LaunchListButton" : "TaskbarFrameRepeater");
  if (!found) return hresult::kNoInterface;
  const XamlElement target = *found;
  const double frame_width = taskbar.actual_width(state.frame);
  if (taskbar.actual_width(target) <= 0 || frame_width <= 0) return hresult::kPending;

  const bool is_centred = centred(placement);
  const bool same_target = state.target == target;
  // Our own cap still in force: the buttons' own maximum is the one remembered.
  const bool our_cap = state.applied && same_target && centred(state.placement) &&
                       nearly_equal(taskbar.max_width(target), state.applied_max_width);
  XamlMeasurements m;
  m.placement = placement;
  m.room = room;
  m.frame_width = frame_width;
  m.base_max = our_cap ? state.original_max_width : taskbar.max_width(target);
  m.dpi = dpi;
  if (placement == TaskbarPlacement::bar_right) {
    const auto tray = taskbar.tray_rect();
    const auto notify = taskbar.notify_rect();
    if (!tray || !notify) return hresult::kPending;
    m.tray_left = tray->left;
    m.notify_left = notify->left;
  }
  m.desired = taskbar.desired_width(target);
  if (is_centred && our_cap && !nearly_equal(state.applied_max_width, state.original_max_width)) {
    // The desired width seen is the capped one: what the buttons want comes from a
    // measurement without the cap, repeated at most once a second for the same inputs.
    const std::uint64_t now = taskbar.now_ms();
    const bool recent = now - state.measured_at < kRemeasureAfterMs && state.width_dip == room &&
                        state.placement == placement && state.frame_width == frame_width;
    if (!recent) {
      taskbar.set_max_width(target, state.original_max_width);
      taskbar.measure(target, static_cast<float>(frame_width), static_cast<float>(taskbar.actual_height(state.frame)));
      state.desired_width = taskbar.desired_width(target);
      state.frame_width = frame_width;
      state.measured_at = now;
      taskbar.set_max_width(target, state.applied_max_width);
      taskbar.update_layout(state.frame);
    }
    m.desired = state.desired_width;
  }
  const auto plan = plan_xaml_reservation(m);
  if (!plan) {
    restore_xaml_layout(state, taskbar);
    return hresult::kNoRoom;
  }

  const bool unchanged = state.applied && state.placement == placement && state.width_dip == room && same_target &&
                         nearly_equal(taskbar.margin(target), state.applied_margin) &&
                         (!is_centred || (nearly_equal(state.applied_max_width, plan->max_width) &&
                                          nearly_equal(taskbar.max_width(target), state.applied_max_width)));
  if (unchanged) return position_host_window(state, taskbar, message);

  restore_xaml_layout(state, taskbar);
  auto owner = taskbar.open_owner(message.sender_pid);
  if (!owner) return from_error(owner.error());
  state.owner = std::move(*owner);
  state.owner_pid = message.sender_pid;
  state.original_margin = taskbar.margin(target);
  state.original_min_width = taskbar.min_width(target);
  state.original_max_width = taskbar.max_width(target);
  state.applied_max_width = plan->max_width;
  state.desired_width = m.desired;
  state.frame_width = frame_width;
  state.measured_at = taskbar.now_ms();
  state.target_width = taskbar.actual_width(target);
  state.applied_margin = state.original_margin;
  if (!is_centred) state.applied_margin.right += room;
  state.width_dip = room;
  state.placement = placement;
  state.target = target;
  state.applied = true;
  if (placement == TaskbarPlacement::after_start) taskbar.set_min_width(target, state.target_width);
  if (is_centred) taskbar.set_max_width(target, state.applied_max_width);
  taskbar.set_margin(target, state.applied_margin);
  taskbar.update_layout(state.frame);
  if (const auto error = taskbar.start_owner_check()) {
    restore_xaml_layout(state, taskbar);
    return from_error(*error != 0 ? *error : kNotEnoughMemory);
  }
  taskbar.log(
      fmt::format("resident_taskbar_xaml_reserved edge={} centered={} constrained={} buttons_dip={:f} "
                  "frame_dip={:f} width_dip={:f} max_width_dip={:f} dpi={} owner={}",
                  placement_name(placement), is_centred ? 1 : 0, plan->constrained ? 1 : 0, m.desired, frame_width,
                  room, is_centred ? state.applied_max_width : state.original_max_width, dpi, state.owner_pid),
      false);
  return position_host_window(state, taskbar, message);
}

}  // namespace

bool nearly_equal(const Thickness& a, const Thickness& b) {
  return nearly_equal(a.left, b.left) && nearly_equal(a.top, b.top) && nearly_equal(a.right, b.right) &&
         nearly_equal(a.bottom, b.bottom);
}

std::optional<XamlElement> find_named_element(XamlTaskbar& tree, XamlElement root, std::string_view name,
                                              std::size_t depth) {
  if (depth > kMaxElementDepth) return std::nullopt;
  if (tree.name(root) == name) return root;
  for (const XamlElement child : tree.children(root)) {
    if (auto found = find_named_element(tree, child, name, depth + 1)) return found;
  }
  return std::nullopt;
}

api::HResult apply_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar, const TaskbarApplyMessage& message) {
  try {
    return apply_unguarded(state, taskbar, message);
  } catch (const XamlCallFailed& failed) {
    // Half a change is never left in the taskbar.
    restore_xaml_layout(state, taskbar);
    return failed.result;
  }
}

void restore_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar) {
  taskbar.stop_owner_check();
  if (state.applied) {
    // Each value is given back on its own: one refused call must not keep the others.
    const auto attempt = [&](auto&& step) {
      try {
        step();
      } catch (const XamlCallFailed& failed) {
        taskbar.log(
            fmt::format("resident_taskbar_xaml_restore_failed code={}", static_cast<std::int32_t>(failed.result)),
            true);
      }
    };
    int owned = 0;
    int max_width_owned = 0;
    const XamlElement target = state.target;
    if (target != 0 && taskbar.resolves(target)) {
      // Only values still as we set them are ours to give back.
      attempt([&] {
        if (!nearly_equal(taskbar.margin(target), state.applied_margin)) return;
        taskbar.set_margin(target, state.original_margin);
        owned = 1;
      });
      attempt([&] {
        if (!centred(state.placement) || !nearly_equal(taskbar.max_width(target), state.applied_max_width)) return;
        taskbar.set_max_width(target, state.original_max_width);
        max_width_owned = 1;
      });
      attempt([&] {
        if (state.placement != TaskbarPlacement::after_start ||
            !nearly_equal(taskbar.min_width(target), state.target_width)) {
          return;
        }
        taskbar.set_min_width(target, state.original_min_width);
      });
    }
    attempt([&] {
      if (state.frame != 0 && taskbar.resolves(state.frame)) taskbar.update_layout(state.frame);
    });
    taskbar.log(fmt::format("resident_taskbar_xaml_restored owned={} max_width_owned={} owner={}", owned,
                            max_width_owned, state.owner_pid),
                false);
  }
  state.applied = false;
  state.target = 0;
  state.owner.reset();
  state.owner_pid = 0;
}

void check_reservation_owner(XamlHostState& state, XamlTaskbar& taskbar) {
  if (state.owner && state.owner->exited()) restore_xaml_layout(state, taskbar);
}

void release_xaml_layout(XamlHostState& state, XamlTaskbar& taskbar, std::uint32_t sender_pid) {
  if (state.owner && state.owner_pid == sender_pid) restore_xaml_layout(state, taskbar);
}

}  // namespace quillmere::platform::windows::taskbar
