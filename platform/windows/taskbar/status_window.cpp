#include "platform/windows/taskbar/status_window.h"

#include <fmt/format.h>
#include <array>

#include "base/log/log.h"

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::string_view kMissingLabel = "—";
constexpr std::string_view kMenuSource = "taskbar_menu";

enum MenuId : std::uint32_t { kOpenMain = 1, kSettings = 2, kQuit = 3 };

std::string pointer_text(std::uint64_t handle) { return fmt::format("{:#x}", handle); }

std::string rect_text(const Bounds& rect) {
  return fmt::format("({},{},{},{})", rect.left, rect.top, rect.right, rect.bottom);
}

// Handlers that touch the state run alone: a message sent to the window while
// one of them runs (by moving it, showing it or tracking a menu) gets the
// system's default handling instead.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::int32_t& count) : count_(count) { count_ = -1; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  ~ExclusiveUse() { count_ = 0; }

 private:
  std::int32_t& count_;
};

}  // namespace

PanelEntry panel_entry_for(StatusItemKind kind) {
  struct Row {
    std::string_view identifier;
    PanelMetric metric;
  };
  static constexpr std::array<Row, 6> kRows{{{"resident", PanelMetric::none},
                                             {"resident-cpu", PanelMetric::cpu},
                                             {"resident-memory", PanelMetric::memory},
                                             {"resident-upload", PanelMetric::network},
                                             {"resident-download", PanelMetric::network},
                                             {"resident-disk", PanelMetric::disk}}};
  const Row& row = kRows[static_cast<std::size_t>(kind)];
  return {"taskbar-" + std::string(row.identifier), row.metric};
}

std::string optional_visibility_text(std::optional<TaskbarVisibility> visibility) {
  if (!visibility) return "None";
  return "Some(" + std::string(visibility_name(*visibility)) + ")";
}

std::optional<std::intptr_t> StatusWindow::handle(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  namespace m = window_message;
  if (in_exclusive_use()) return std::nullopt;
  switch (message) {
    case m::kClose:
      // Never destroyed on request; hidden, so the next refresh places it again.
      surface_.hide();
      shown_ = false;
      return 0;
    case m::kEraseBackground:
      return 1;
    case m::kMouseActivate:
      return kNoActivate;
    case m::kShowWindow:
      // Only somebody else shows or hides the window while no handler runs.
      base::log::info(kStatusWindowLogTarget, "resident_taskbar_external_visibility",
                      {{"show", wparam != 0},
                       {"reason", static_cast<std::int64_t>(lparam)},
                       {"expected", optional_visibility_text(visibility_)},
                       {"foreground", pointer_text(surface_.foreground().handle)}});
      return std::nullopt;
    default:
      break;
  }

  ExclusiveUse use(use_count_);
  switch (message) {
    case m::kPaint:
      if (content_.background) {
        surface_.paint_opaque(paint_request());
      } else {
        surface_.validate();
        (void)paint_transparent();
      }
      return 0;
    case m::kMouseMove:
      surface_.track_mouse_leave();
      update_hover();
      return 0;
    case m::kLeftButtonUp:
      update_hover();
      if (hover_ && *hover_ < content_.items.size())
        program_.open_panel_entry(panel_entry_for(content_.items[*hover_]));
      return 0;
    case m::kRightButtonUp:
    case m::kContextMenu:
      context_menu();
      return 0;
    case m::kMouseLeave:
      hover_.reset();
      surface_.invalidate();
      program_.hide_panel_if_unfocused();
      return 0;
    case m::kStateChanged:
      surface_.set_refresh_timer(program_.requested());
      refresh();
      return 0;
    case m::kTimer:
    case m::kShellEvent:
      refresh();
      return 0;
    default:
      return std::nullopt;
  }
}

void StatusWindow::refresh() { apply(program_.refresh()); }

void StatusWindow::apply(const StatusRefresh& decided) {
  const RefreshOutcome& outcome = decided.outcome;
  if (outcome.destroy) {
    // The shell or the parent went away: the window is embedded anew.
    hide(TaskbarVisibility::shell_unavailable);
    surface_.destroy();
    program_.set_display_status(TaskbarDisplayStatus::shell_unavailable);
    return;
  }
  if (outcome.hidden || !outcome.slot) {
    hide(outcome.hidden.value_or(TaskbarVisibility::shell_unavailable));
    program_.set_display_status(outcome.status);
    return;
  }
  const Bounds& slot = *outcome.slot;
  const StatusContent& next = decided.content;
  const bool needs_position = slot != bounds_ || next != content_ || paint_failed_;
  if (slot != bounds_ || next.vertical != content_.vertical) {
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_layout",
                    {{"vertical", next.vertical},
                     {"preference", position_name(next.preference)},
                     {"compact", next.compact},
                     {"width", slot.width()},
                     {"height", slot.height()},
                     {"left", slot.left},
                     {"top", slot.top},
                     {"dpi", next.dpi}});
  }
  if (next.background != content_.background) {
    base::log::debug(kStatusWindowLogTarget, "resident_taskbar_background", {{"enabled", next.background}});
  }
  content_ = next;
  // The placement is kept even when moving fails: the window is hidden then, and placed afresh.
  bounds_ = slot;
  if (hover_ && *hover_ >= content_.items.size()) hover_.reset();
  if (needs_position || !shown_) {
    if (!surface_.place(slot)) {
      if (!position_failed_) {
        base::log::warn(kStatusWindowLogTarget, "resident_taskbar_position_failed mode=child",
                        {{"bounds", rect_text(slot)}});
      }
      position_failed_ = true;
      hide(TaskbarVisibility::position_failed);
      program_.set_display_status(TaskbarDisplayStatus::shell_unavailable);
      return;
    }
    if (!content_.background && !paint_transparent()) return;
    if (position_failed_) {
      base::log::info(kStatusWindowLogTarget, "resident_taskbar_position_recovered mode=child");
      position_failed_ = false;
    }
    surface_.invalidate();
    shown_ = true;
  }
  set_visibility(TaskbarVisibility::visible);
  std::vector<std::pair<Bounds, StatusItemKind>> areas;
  for (std::size_t i = 0; i < content_.rects.size() && i < content_.items.size(); ++i) {
    const Bounds& r = content_.rects[i];
    areas.emplace_back(
        Bounds{r.left + bounds_.left, r.top + bounds_.top, r.right + bounds_.left, r.bottom + bounds_.top},
        content_.items[i]);
  }
  program_.set_hit_areas(std::move(areas));
  program_.set_display_status(TaskbarDisplayStatus::taskbar);
}

void StatusWindow::hide(TaskbarVisibility reason) {
  set_visibility(reason);
  if (shown_ || surface_.is_visible()) {
    surface_.hide();
    shown_ = false;
  }
  program_.set_hit_areas({});
}

void StatusWindow::set_visibility(TaskbarVisibility reason) {
  if (visibility_ == reason) return;
  if (base::log::enabled(base::log::Level::Info)) {
    const ForegroundWindow foreground = surface_.foreground();
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_visibility",
                    {{"previous", optional_visibility_text(visibility_)},
                     {"current", visibility_name(reason)},
                     {"foreground", pointer_text(foreground.handle)},
                     {"class", foreground.class_name},
                     {"style", fmt::format("{:#x}", foreground.style)},
                     {"maximized", foreground.maximized},
                     {"frame_available", foreground.frame.has_value()},
                     {"frame", rect_text(foreground.frame.value_or(Bounds{}))},
                     {"bounds", rect_text(bounds_)}});
  }
  visibility_ = reason;
}

PaintRequest StatusWindow::paint_request() const {
  return {&content_.rects, content_.dpi, content_.text_colour, hover_};
}

bool StatusWindow::paint_transparent() {
  const bool had_renderer = surface_.has_renderer();
  if (const auto failed = surface_.present_transparent(paint_request())) {
    // A renderer that failed once is made afresh on the next try.
    surface_.release_renderer();
    if (!paint_failed_) {
      base::log::warn(kStatusWindowLogTarget, "resident_taskbar_native_failed",
                      {{"stage", failed->stage}, {"code", failed->code}});
    }
    paint_failed_ = true;
    hide(TaskbarVisibility::paint_failed);
    program_.set_display_status(TaskbarDisplayStatus::shell_unavailable);
    return false;
  }
  if (!had_renderer) {
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_text_renderer " + surface_.renderer_description());
  }
  if (paint_failed_) {
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_paint_recovered");
    paint_failed_ = false;
  }
  return true;
}

void StatusWindow::update_hover() {
  std::optional<std::size_t> hit;
  if (const auto cursor = surface_.cursor_position()) {
    const std::int32_t x = cursor->x - bounds_.left;
    const std::int32_t y = cursor->y - bounds_.top;
    for (std::size_t i = 0; i < content_.rects.size(); ++i) {
      const Bounds& r = content_.rects[i];
      if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) {
        hit = i;
        break;
      }
    }
  }
  if (hit != hover_) {
    hover_ = hit;
    surface_.invalidate();
  }
}

void StatusWindow::context_menu() {
  const auto label = [&](std::string_view key) {
    return program_.status_label(key).value_or(std::string(kMissingLabel));
  };
  const std::vector<MenuItem> items{
      {kOpenMain, label("openMain")}, {kSettings, label("settings")}, {kQuit, label("quit")}};
  const Point at = surface_.cursor_position().value_or(Point{});
  switch (surface_.track_menu(items, at)) {
    case kOpenMain:
      program_.open_main_window(MainWindowDestination::main, kMenuSource);
      break;
    case kSettings:
      program_.open_main_window(MainWindowDestination::settings, kMenuSource);
      break;
    case kQuit:
      program_.request_exit(0);
      break;
    default:
      break;
  }
}

bool EmbeddingFailures::note(Record record) {
  failed_since_embedding_ = true;
  if (last_ == record) return false;
  last_ = std::move(record);
  return true;
}

bool EmbeddingFailures::note_embedding_failure(std::uint64_t parent, std::string_view stage, std::int64_t value) {
  if (!note({false, parent, std::string(stage), value})) return false;
  base::log::warn(kStatusWindowLogTarget, "resident_taskbar_embedding_failed",
                  {{"stage", stage}, {"value", value}, {"parent", pointer_text(parent)}, {"fallback", "tray"}});
  return true;
}

bool EmbeddingFailures::note_create_failure(std::uint64_t parent, std::int64_t code) {
  if (!note({true, parent, "create_window", code})) return false;
  base::log::warn(kStatusWindowLogTarget, "resident_taskbar_native_failed",
                  {{"stage", "create_window"}, {"code", code}, {"parent", pointer_text(parent)}});
  return true;
}

void EmbeddingFailures::embedded(std::uint64_t window, std::uint64_t parent, std::uint64_t shell, std::uint32_t dpi) {
  if (failed_since_embedding_) {
    base::log::info(kStatusWindowLogTarget, "resident_taskbar_embedding_recovered", {{"parent", pointer_text(parent)}});
    failed_since_embedding_ = false;
  }
  base::log::info(
      kStatusWindowLogTarget, "resident_taskbar_embedded",
      {{"hwnd", pointer_text(window)}, {"parent", pointer_text(parent)}, {"shell", pointer_text(shell)}, {"dpi", dpi}});
}

}  // namespace quillmere::platform::windows::taskbar
