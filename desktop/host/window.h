#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/bridge/webview.h"
#include "desktop/config/application_context.h"

namespace quillmere::desktop::host {

struct WindowEvent {
  enum class Kind { CloseRequested, Resized, Focused, DragDrop, Destroyed };
  Kind kind = Kind::CloseRequested;
  bool focused = false;
  double width = 0;
  double height = 0;
  std::vector<std::string> paths;
  // A handler of CloseRequested sets this to keep the window open.
  mutable bool prevent_close = false;
};

class WindowDriver;

// One window of the application and the page in it. The window token authenticates that page
// to the bridge and names its label; it is never shown anywhere but in the page's own address.
class Window {
 public:
  Window(config::WindowDefinition definition, std::string token);

  const std::string& label() const { return definition_.label; }
  const config::WindowDefinition& definition() const { return definition_; }
  // The page path, with its leading "/".
  std::string page() const;
  const std::string& token() const { return token_; }
  const std::shared_ptr<bridge::Webview>& webview() const { return webview_; }

  struct State {
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool skip_taskbar = false;  // left out of the taskbar
    double width = 0;           // logical
    double height = 0;          // logical
    double scale_factor = 1.0;
    std::int32_t x = 0;  // outer position, physical pixels
    std::int32_t y = 0;
    bool decorated = true;
    bool fullscreen = false;
    friend bool operator==(const State&, const State&) = default;
  };
  State state() const;
  // Changes the window; a host's driver carries the change out on the real window.
  void update(const std::function<void(State&)>& change);
  // Records what the real window did by itself (the user resized it, focus moved), without
  // handing it back to the driver.
  void record(const std::function<void(State&)>& change);

  enum class Action { Focus, Center, StartDragging };
  // Operations that are not a change of state; nothing without a driver.
  void perform(Action action);

  void set_driver(std::shared_ptr<WindowDriver> driver);

 private:
  config::WindowDefinition definition_;
  std::string token_;
  std::shared_ptr<bridge::Webview> webview_;
  mutable std::mutex mutex_;
  State state_;
  std::shared_ptr<WindowDriver> driver_;
};

// What a host does to the real window behind a Window; the headless host has none, and there
// the window is its state alone. Called on whatever thread changed the window.
class WindowDriver {
 public:
  virtual ~WindowDriver() = default;
  virtual void perform(Window& window, Window::Action action) = 0;
  // `update` moved the state from `before` to `after`.
  virtual void changed(Window& window, const Window::State& before, const Window::State& after) = 0;
};

}  // namespace quillmere::desktop::host
