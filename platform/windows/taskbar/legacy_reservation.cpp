#include "platform/windows/taskbar/legacy_reservation.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere::platform::windows::taskbar {

std::string bounds_text(const Bounds& b) {
  return fmt::format("Bounds {{ left: {}, top: {}, right: {}, bottom: {} }}", b.left, b.top, b.right, b.bottom);
}

std::string handle_text(std::uint64_t handle) { return fmt::format("0x{:x}", handle); }

LayoutResult LegacyReservation::apply(const Request& request) {
  const TaskbarLayoutKind kind = windows_.layout_kind();
  const std::uint64_t shell = windows_.shell_window();
  const std::uint64_t parent =
      kind == TaskbarLayoutKind::windows10 && shell != 0 ? windows_.child_of_class(shell, u"ReBarWindow32") : shell;
  if (shell == 0 || parent == 0 || shell != request.shell || parent != request.parent ||
      kind != TaskbarLayoutKind::windows10) {
    return failure(FailureStage::host);
  }
  const auto band = windows_.client_rect_on_screen(parent);
  if (!band) return failure(FailureStage::host, band.error());
  // A taskbar in motion: the program measured another band.
  if (*band != request.host) return failure(FailureStage::geometry);
  const TaskbarPeers peers = windows_.peers(parent);
  if (peers.foreign) {
    restore();
    return failure(FailureStage::shared_host);
  }
  const std::uint64_t buttons = windows_.child_of_class(parent, u"MSTaskSwWClass");
  const std::uint64_t list = buttons != 0 ? windows_.child_of_class(buttons, u"MSTaskListWClass") : 0;
  if (list == 0) return failure(FailureStage::geometry);
  const auto area = windows_.client_rect_on_screen(buttons);
  if (!area || !contains(*band, *area)) return failure(FailureStage::geometry);
  const std::uint32_t shell_pid = windows_.process_of(shell);
  if (shell_pid != windows_.process_of(list)) return failure(FailureStage::host);
  const auto current = windows_.rect_in_client_of(list, buttons);
  if (!current) return failure(FailureStage::host, current.error());
  if (active_ && (buttons_ != buttons || list_ != list || shell_pid_ != shell_pid)) restore();
  const Bounds base = active_ ? rect_to_restore(*current, original_, applied_) : *current;
  if (base.width() <= 0 || base.height() <= 0 || base.left < 0 || base.top < 0 || base.right > area->width() ||
      base.bottom > area->height()) {
    return failure(FailureStage::geometry);
  }
  if (request.width < 1 || request.width > 32768 || request.height < 1 || request.height > 32768 || request.gap < 1 ||
      request.gap > 128) {
    return failure(FailureStage::protocol);
  }
  const auto split =
      split_band_for_slot(base, request.width, request.height, request.gap, request.edge == TaskbarEdge::right);
  if (!split) {
    restore();
    return failure(FailureStage::space);
  }
  const Bounds bounds{split->slot.left + area->left, split->slot.top + area->top, split->slot.right + area->left,
                      split->slot.bottom + area->top};
  if (std::ranges::any_of(peers.rects, [&](const Bounds& peer) { return intersects(bounds, peer); })) {
    restore();
    return failure(FailureStage::space);
  }
  if (split->list != *current) {
    if (auto moved = windows_.move_window(list, split->list); !moved) {
      return failure(FailureStage::position, moved.error());
    }
    log_(
        fmt::format("resident_taskbar_space_reserved shell={} parent={} buttons={} edge={} original={} applied={} "
                    "monitor={}",
                    handle_text(shell), handle_text(buttons), handle_text(list), edge_name(request.edge),
                    bounds_text(base), bounds_text(split->list), bounds_text(split->slot)));
  }
  active_ = true;
  original_ = base;
  applied_ = split->list;
  shell_ = shell;
  buttons_ = buttons;
  list_ = list;
  shell_pid_ = shell_pid;
  // Confirmed only when the list is where it was put; the reservation stays recorded either way.
  const auto confirmed = windows_.rect_in_client_of(list, buttons);
  if (!confirmed || *confirmed != split->list) return failure(FailureStage::geometry);
  return bounds;
}

void LegacyReservation::restore() {
  if (!active_) return;
  active_ = false;
  if (windows_.shell_window() != shell_ || windows_.process_of(shell_) != shell_pid_ ||
      windows_.parent_of(list_) != buttons_ || !windows_.is_descendant(shell_, list_)) {
    log_("resident_taskbar_space_released reason=shell_replaced");
    return;
  }
  const auto current = windows_.rect_in_client_of(list_, buttons_);
  if (!current) {
    log_("resident_taskbar_space_released reason=layout_replaced current=None applied=" + bounds_text(applied_));
    return;
  }
  const Bounds target = rect_to_restore(*current, original_, applied_);
  if (target == *current) {
    log_("resident_taskbar_space_released reason=layout_replaced current=Some(" + bounds_text(*current) +
         ") applied=" + bounds_text(applied_));
    return;
  }
  const auto moved = windows_.move_window(list_, target);
  log_(fmt::format("resident_taskbar_space_restored success={} code={} buttons={} original={}", moved.has_value(),
                   moved ? 0 : moved.error(), handle_text(list_), bounds_text(target)));
}

}  // namespace quillmere::platform::windows::taskbar
