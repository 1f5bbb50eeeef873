#include "app/main_window/window_state.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/shared/json/codec.h"
#include "core/shared/json/record.h"
#include "platform/linux/fs/durable_document.h"

namespace quillmere::core::shared::json {
template <>
struct Record<app::main_window::SavedWindowState> {
  using S = app::main_window::SavedWindowState;
  static constexpr std::string_view name = "WindowState";
  static constexpr auto fields = std::tuple{field("width", &S::width),
                                            field("height", &S::height),
                                            field("x", &S::x),
                                            field("y", &S::y),
                                            field("prev_x", &S::prev_x),
                                            field("prev_y", &S::prev_y),
                                            field("maximized", &S::maximized),
                                            field("visible", &S::visible),
                                            field("decorated", &S::decorated),
                                            field("fullscreen", &S::fullscreen)};
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip, .duplicate_keys = DuplicateKeys::refuse};
};
}  // namespace quillmere::core::shared::json

namespace quillmere::app::main_window {

namespace json = core::shared::json;

bool SavedWindowState::is_empty() const { return *this == SavedWindowState{}; }

SavedWindowStates parse_window_states(std::string_view text) {
  auto states = json::read_json<SavedWindowStates>(text);
  return states ? std::move(*states) : SavedWindowStates{};
}

std::string serialize_window_states(const SavedWindowStates& states) {
  // Writing plain numbers and flags cannot fail.
  return json::write_json(states, json::Layout::indented).value_or("{}");
}

bool is_on_a_monitor(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y, std::uint32_t width,
                     std::uint32_t height) {
  const std::int64_t left = x;
  const std::int64_t top = y;
  const std::int64_t right = left + width;
  const std::int64_t bottom = top + height;
  for (const auto& monitor : monitors) {
    auto inside = [&](std::int64_t px, std::int64_t py) {
      return px >= monitor.x && px < std::int64_t{monitor.x} + monitor.width && py >= monitor.y &&
             py < std::int64_t{monitor.y} + monitor.height;
    };
    if (inside(left, top) || inside(right, top) || inside(left, bottom) || inside(right, bottom)) return true;
  }
  return false;
}

namespace {

std::uint32_t physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

SavedWindowState state_of(const desktop::app::Window& window, const SavedWindowState& previous) {
  auto now = window.state();
  SavedWindowState state = previous;
  state.width = physical(now.width, now.scale_factor);
  state.height = physical(now.height, now.scale_factor);
  state.x = now.x;
  state.y = now.y;
  // The place to return to keeps the last one the window had before it was maximized.
  if (!now.maximized) {
    state.prev_x = now.x;
    state.prev_y = now.y;
  }
  state.maximized = now.maximized;
  state.visible = now.visible;
  state.decorated = window.definition().decorations;
  state.fullscreen = false;
  return state;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, MonitorSource monitors)
    : file_(std::move(file)), monitors_(std::move(monitors)) {}

void WindowStateStore::load() {
  std::ifstream in(file_, std::ios::binary);
  SavedWindowStates states;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    states = parse_window_states(text.str());
  }
  std::lock_guard lock(mutex_);
  states_ = std::move(states);
}

std::expected<void, std::string> WindowStateStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = serialize_window_states(states_);
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto written = platform::linux::fs::write_document_durably(file_, text);
  if (!written) return std::unexpected(written.error().display_text());
  return {};
}

std::expected<void, std::string> WindowStateStore::restore(desktop::app::Window& window, std::uint32_t flags) {
  std::lock_guard restoring(restore_mutex_);
  std::optional<SavedWindowState> saved;
  {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(window.label()); it != states_.end() && !it->second.is_empty()) saved = it->second;
  }
  if (!saved) {
    capture(window);
    return {};
  }
  namespace flag = window_state_flags;
  if (flags & flag::kPosition) {
    // A place on a monitor that is gone would leave the window out of sight.
    if (is_on_a_monitor(monitors(), saved->x, saved->y, saved->width, saved->height)) {
      window.update([&](desktop::app::Window::State& state) {
        state.x = saved->maximized ? saved->prev_x : saved->x;
        state.y = saved->maximized ? saved->prev_y : saved->y;
      });
    }
  }
  if (flags & flag::kSize) {
    window.update([&](desktop::app::Window::State& state) {
      state.width = saved->width / state.scale_factor;
      state.height = saved->height / state.scale_factor;
    });
  }
  if ((flags & flag::kMaximized) && saved->maximized) {
    window.update([](desktop::app::Window::State& state) { state.maximized = true; });
  }
  return {};
}

void WindowStateStore::capture(const desktop::app::Window& window) {
  if (!is_tracked(window.label())) return;
  std::lock_guard lock(mutex_);
  auto& record = states_[window.label()];
  record = state_of(window, record);
}

std::optional<SavedWindowState> WindowStateStore::record(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::vector<Monitor> WindowStateStore::monitors() const { return monitors_ ? monitors_() : std::vector<Monitor>{}; }

std::expected<void, std::string> WindowStatePlugin::setup(desktop::app::AppHandle& app) {
  auto store = std::make_shared<WindowStateStore>(app.paths().config / kWindowStateFileName, monitors_);
  store->load();
  app.manage(store);
  return {};
}

void WindowStatePlugin::on_run_event(desktop::app::AppHandle& app, const desktop::app::RunEvent& event) {
  if (event.kind != desktop::app::RunEvent::Kind::Exit) return;
  auto store = app.state<WindowStateStore>();
  if (!store) return;
  for (const auto& window : app.windows()) (*store)->capture(*window);
  (void)(*store)->save();
}

}  // namespace quillmere::app::main_window
