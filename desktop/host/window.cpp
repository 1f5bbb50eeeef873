#include "desktop/host/window.h"

namespace quillmere::desktop::host {

Window::Window(config::WindowDefinition definition, std::string token)
    : definition_(std::move(definition)),
      token_(std::move(token)),
      webview_(std::make_shared<bridge::Webview>(definition_.label, definition_.label)) {
  state_.visible = definition_.visible;
  state_.focused = definition_.visible && definition_.focus;
  state_.maximized = definition_.maximized;
  state_.width = definition_.width;
  state_.height = definition_.height;
  state_.decorated = definition_.decorations;
  state_.fullscreen = definition_.fullscreen;
}

std::string Window::page() const {
  auto url = definition_.url;
  if (url.empty()) url = "index.html";
  return url.front() == '/' ? url : "/" + url;
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Window::update(const std::function<void(State&)>& change) {
  std::shared_ptr<WindowDriver> driver;
  State before;
  State after;
  {
    std::lock_guard lock(mutex_);
    before = state_;
    change(state_);
    after = state_;
    driver = driver_;
  }
  if (driver && before != after) driver->changed(*this, before, after);
}

void Window::record(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

void Window::perform(Action action) {
  std::shared_ptr<WindowDriver> driver;
  {
    std::lock_guard lock(mutex_);
    driver = driver_;
  }
  if (driver) driver->perform(*this, action);
}

void Window::set_driver(std::shared_ptr<WindowDriver> driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
}

}  // namespace quillmere::desktop::host
