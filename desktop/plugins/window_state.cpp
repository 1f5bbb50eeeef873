#include "desktop/plugins/window_state.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "desktop/bridge/json_input.h"
#include "desktop/plugins/atomic_file.h"
#include "platform/host/file_system.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

bool SavedWindowState::is_empty() const { return *this == SavedWindowState{}; }

namespace {

template <class T>
void read_number(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return;
  auto value = it->get<std::int64_t>();
  if (value >= std::numeric_limits<T>::min() && value <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    out = static_cast<T>(value);
  }
}

void read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

// A saved place counts as visible when one of its four corners lies on a monitor (left and top
// edges included, right and bottom edges excluded).
bool on_a_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                  const std::vector<MonitorArea>& monitors) {
  const std::int64_t left = x;
  const std::int64_t top = y;
  const std::int64_t right = left + width;
  const std::int64_t bottom = top + height;
  for (const auto& m : monitors) {
    auto inside = [&](std::int64_t px, std::int64_t py) {
      return px >= m.x && px < std::int64_t{m.x} + m.width && py >= m.y && py < std::int64_t{m.y} + m.height;
    };
    if (inside(left, top) || inside(right, top) || inside(left, bottom) || inside(right, bottom)) return true;
  }
  return false;
}

// Brings a window's record up to date from the window itself.
void record_window(SavedWindowState& saved, const host::Window::State& s) {
  if (!s.maximized) {
    // A maximized window keeps the size and place it had before, to return to them.
    saved.width = static_cast<std::uint32_t>(std::lround(s.width * s.scale_factor));
    saved.height = static_cast<std::uint32_t>(std::lround(s.height * s.scale_factor));
    saved.x = saved.prev_x = s.x;
    saved.y = saved.prev_y = s.y;
  }
  saved.maximized = s.maximized;
  saved.visible = s.visible;
  saved.decorated = s.decorated;
  saved.fullscreen = s.fullscreen;
}

}  // namespace

std::map<std::string, SavedWindowState> read_window_states(const fs::path& file) {
  std::map<std::string, SavedWindowState> states;
  // Read as an own file: a pipe at the name never holds the start, a link never leads elsewhere.
  auto read = platform::host::read_own_file_bounded(file, kWindowStateFileByteLimit);
  if (read && read->set_aside) {
    base::log::warn("quillmere_lib::window_state", "window_state_file_set_aside",
                    {{"path", file.string()}, {"set_aside_path", read->set_aside->string()}});
  }
  if (!read || !read->bytes) return states;
  auto json = bridge::parse_outside_json(*read->bytes);
  if (!json.is_object()) return states;
  for (const auto& [label, value] : json.items()) {
    if (!value.is_object()) continue;
    SavedWindowState state;
    read_number(value, "width", state.width);
    read_number(value, "height", state.height);
    read_number(value, "x", state.x);
    read_number(value, "y", state.y);
    read_number(value, "prev_x", state.prev_x);
    read_number(value, "prev_y", state.prev_y);
    read_bool(value, "maximized", state.maximized);
    read_bool(value, "visible", state.visible);
    read_bool(value, "decorated", state.decorated);
    read_bool(value, "fullscreen", state.fullscreen);
    states[label] = state;
  }
  return states;
}

std::expected<void, platform::error::PlatformError> write_window_states(
    const fs::path& file, const std::map<std::string, SavedWindowState>& states) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    nlohmann::ordered_json entry;
    entry["width"] = s.width;
    entry["height"] = s.height;
    entry["x"] = s.x;
    entry["y"] = s.y;
    entry["prev_x"] = s.prev_x;
    entry["prev_y"] = s.prev_y;
    entry["maximized"] = s.maximized;
    entry["visible"] = s.visible;
    entry["decorated"] = s.decorated;
    entry["fullscreen"] = s.fullscreen;
    json[label] = std::move(entry);
  }
  return write_file_atomically(file, json.dump(2));
}

std::expected<void, platform::error::PlatformError> WindowStatePlugin::setup(host::AppHandle& app) {
  file_ = app.paths().config / settings_.file_name;
  states_ = read_window_states(file_);
  app.add_window_observer([this](const host::Window& window, host::WindowChange change) {
    if (change != host::WindowChange::Created || !settings_.track(window.label()) ||
        settings_.skip_initial_restore.contains(window.label())) {
      return;
    }
    restore(const_cast<host::Window&>(window), settings_.flags);
  });
  return {};
}

void WindowStatePlugin::restore(host::Window& window, std::uint32_t flags) {
  SavedWindowState saved;
  {
    std::lock_guard lock(mutex_);
    auto it = states_.find(window.label());
    if (it == states_.end() || it->second.is_empty()) {
      // Nothing saved yet: the window as it is becomes its record.
      if (settings_.track(window.label())) record_window(states_[window.label()], window.state());
      return;
    }
    saved = it->second;
  }
  // A place on a monitor that is gone (or on none known) would put the window out of reach.
  const bool place_visible = on_a_monitor(saved.x, saved.y, saved.width, saved.height, settings_.monitors());
  window.update([&](host::Window::State& s) {
    if (flags & kStateDecorations) s.decorated = saved.decorated;
    if ((flags & kStatePosition) && place_visible) {
      s.x = saved.maximized ? saved.prev_x : saved.x;
      s.y = saved.maximized ? saved.prev_y : saved.y;
    }
    if ((flags & kStateSize) && saved.width > 0 && saved.height > 0) {
      s.width = saved.width / s.scale_factor;
      s.height = saved.height / s.scale_factor;
    }
    if ((flags & kStateMaximized) && saved.maximized) s.maximized = true;
    if (flags & kStateFullscreen) s.fullscreen = saved.fullscreen;
    if (flags & kStateVisible) s.visible = saved.visible;
  });
}

std::expected<void, platform::error::PlatformError> WindowStatePlugin::save(const host::AppHandle& app) {
  std::map<std::string, SavedWindowState> states;
  {
    std::lock_guard lock(mutex_);
    for (const auto& window : app.windows()) {
      if (!settings_.track(window->label())) continue;
      record_window(states_[window->label()], window->state());
    }
    states = states_;
  }
  return write_window_states(file_, states);
}

void WindowStatePlugin::on_run_event(host::AppHandle& app, const host::RunEvent& event) {
  if (event.kind == host::RunEvent::Kind::ExitRequested) (void)save(app);
}

}  // namespace quillmere::desktop::plugins
