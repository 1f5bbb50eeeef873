#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Why a browser tab was given no page of its own.
enum class PageRefusal : std::uint8_t {
  malformed,  // the tab's id is not 32 lower-case hex digits
  tooMany,    // the window already serves as many tabs as it takes
  closed,     // the window is closed
};

// A browser tab's page and the stream it has just opened.
struct PageConnection {
  std::shared_ptr<bridge::Webview> page;
  std::uint64_t generation = 0;
};

// One window of the application and the pages in it. The window token authenticates its pages
// to the bridge and names its label; it is never shown anywhere but in the page's own address.
//
// A window shown in a view of our own has one page, `webview()`. A window served to a browser may
// be open in several tabs at once (the address copied into a second tab, a duplicated tab): each
// tab names itself with an id it chose at random when it loaded, and gets a page of its own, so
// its event stream, its listeners, its channels and its resources are its own and no tab can
// replace or close another's.
class Window {
 public:
  Window(config::WindowDefinition definition, std::string token);

  const std::string& label() const { return definition_.label; }
  const config::WindowDefinition& definition() const { return definition_; }
  // The page path, with its leading "/".
  std::string page() const;
  const std::string& token() const { return token_; }
  // The window's own page: the one a view of our own shows.
  const std::shared_ptr<bridge::Webview>& webview() const { return webview_; }

  // The most browser tabs one window serves at once.
  static constexpr std::size_t kMaxBrowserPages = 16;
  // Connects the stream of the browser tab `id`: its page, made on its first stream (when the
  // window is full, the tabs that went away are dropped first to make room). Each page dropped
  // is logged as "browser_mode_page_dropped label=… page=…".
  std::expected<PageConnection, PageRefusal> connect_browser_page(std::string_view id);
  // The page of the browser tab `id`, while the window holds it.
  std::shared_ptr<bridge::Webview> browser_page(std::string_view id) const;
  // Drops the tab's page, closing its resources, if it went away at `generation` and has not come
  // back since; true when it was dropped (and logged, as above).
  bool drop_browser_page(std::string_view id, std::uint64_t generation);
  // Every page of the window: its own and those of the browser tabs.
  std::vector<std::shared_ptr<bridge::Webview>> pages() const;
  // The window is closed: so is every page in it.
  void close_pages();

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
  mutable std::mutex pages_mutex_;
  std::map<std::string, std::shared_ptr<bridge::Webview>, std::less<>> browser_pages_;
  bool pages_closed_ = false;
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
