#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/bridge/invoke.h"
#include "desktop/config/application_context.h"
#include "desktop/host/relaunch.h"
#include "desktop/host/window.h"
#include "desktop/runtime/runtime.h"
#include "platform/error/platform_error.h"

namespace quillmere::desktop::host {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  int code = 0;
};

// The application's folders (named by the identifier), from the XDG base directories.
struct AppPaths {
  std::filesystem::path data;
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path log;
  std::filesystem::path runtime;  // the single-instance socket's folder
};
AppPaths resolve_app_paths(std::string_view identifier);

class AppCore;
class AppHandle;

// A framework command as a plugin receives it: the call, the command name after "|" and the
// scopes the permission table attached.
struct PluginCall {
  bridge::InvokeCall& call;
  std::string_view command;
  const std::vector<config::ScopeRules>& scopes;
};

// Why a plugin or the program's setup could not start: OperationFailed with the text the start
// prints ("Failed to setup app: <text>").
[[nodiscard]] inline platform::error::PlatformError setup_failure(std::string text) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed, std::move(text));
}

// A group of framework commands ("plugin:<name>|<command>") plus whatever the plugin does at
// setup and exit.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, platform::error::PlatformError> setup(AppHandle&) { return {}; }
  // Returns false when the plugin has no such command; otherwise answers the call (now or later).
  virtual bool handle(AppHandle& app, PluginCall& call) = 0;
  virtual void on_run_event(AppHandle&, const RunEvent&) {}
  // Sees every window event before the program's handler does.
  virtual void on_window_event(AppHandle&, Window&, const WindowEvent&) {}
};

// Gets every call of a program command; true when it took the call (and so will answer it).
using InvokeHandler = std::function<bool(const AppHandle&, bridge::InvokeCall)>;
using SetupHook = std::function<std::expected<void, platform::error::PlatformError>(AppHandle&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
using EventListener = std::function<void(const std::string& event, const std::string& payload_json)>;

enum class WindowChange { Created, Closed };
using WindowObserver = std::function<void(const Window&, WindowChange)>;

// Cloneable and thread-safe view of the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Managed state, by type. `manage` is false when a value of the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    auto value = state_erased(typeid(T));
    if (!value) return std::unexpected(std::string(kStateNotManaged));
    return std::static_pointer_cast<T>(value);
  }
  static constexpr std::string_view kStateNotManaged = "state not managed";

  // Events to every window and to the back end's listeners; to one window by label. Only an
  // event name the pages cannot listen to fails: InvalidData with the rejection text.
  std::expected<void, platform::error::PlatformError> emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload already written as JSON text (one value), which goes out as it is, so
  // pages and listeners see the writer's key order. Ill-formed UTF-8 in it becomes U+FFFD.
  std::expected<void, platform::error::PlatformError> emit_text(std::string_view event,
                                                                std::string_view payload_json) const;
  std::expected<void, platform::error::PlatformError> emit_to(std::string_view label, std::string_view event,
                                                              const nlohmann::json& payload) const;
  // To one window, with a payload already written as JSON text.
  std::expected<void, platform::error::PlatformError> emit_text_to(std::string_view label, std::string_view event,
                                                                   std::string_view payload_json) const;
  std::uint64_t listen_any(std::string event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  // Windows.
  std::expected<std::shared_ptr<Window>, std::string> create_window(config::WindowDefinition definition) const;
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Asks to close: the window-event handler may prevent it.
  void request_close(std::string_view label) const;
  // Closes without asking.
  void destroy_window(std::string_view label) const;
  // The window whose page holds this token, if any (constant-time comparison).
  std::shared_ptr<Window> window_by_token(std::string_view token) const;
  void add_window_observer(WindowObserver observer) const;
  void window_event(Window& window, const WindowEvent& event) const;

  // Hands one inbound call to the router on the main loop.
  void dispatch(bridge::InvokeCall call) const;
  // Routes now, on the calling thread (for hosts already on the main loop).
  void route(bridge::InvokeCall call) const;

  void post(std::function<void()> task) const;
  // The main-thread queue itself, for a host that runs it inside a toolkit's loop.
  runtime::EventLoop& event_loop() const;
  runtime::Runtime& runtime() const;
  // Ends the run with `code`; the run-event callback sees the request but cannot cancel it.
  void exit(int code) const;
  // Ends the run and starts the program again: once the loop has ended (the plugins have seen
  // Exit, so a single-instance lock is free), the same executable with the same arguments and
  // environment is started, and then `App::run` returns.
  void restart() const;

  const config::ApplicationContext& context() const;
  const AppPaths& paths() const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  // Nothing can run the loop once its App is gone, so the tasks still queued are dropped (their
  // calls answered) and later posts refused: a queued task that holds a handle would otherwise
  // keep the application core alive for good.
  ~App();
  App(App&&) noexcept = default;
  App& operator=(App&&) = delete;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the setup hook on this thread, reports Ready, then runs the main loop until an exit
  // request. Returns the exit code; a failing setup hook writes
  // "Failed to setup app: <error>" to standard error and returns 101.
  int run(RunEventHandler on_event = {});

 private:
  std::shared_ptr<AppCore> core_;
};

// Registration is kept in call order; `build` sets the plugins up in that order and fails with
// the first plugin's error.
class AppBuilder {
 public:
  // The app's runtime times everything on `clock`, the program's.
  explicit AppBuilder(platform::host::Clock clock);
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    managed_.emplace_back(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& paths(AppPaths paths);
  // How a restart starts the new instance; by default `start_process`.
  AppBuilder& relauncher(Relauncher relauncher);
  std::expected<App, std::string> build(config::ApplicationContext context);

 private:
  platform::host::Clock clock_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed_;
  WindowEventHandler window_event_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  std::optional<AppPaths> paths_;
  Relauncher relauncher_;
};

}  // namespace quillmere::desktop::host
