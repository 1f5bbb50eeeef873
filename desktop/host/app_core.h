#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "desktop/host/app.h"
#include "desktop/runtime/runtime.h"

namespace quillmere::desktop::host {

// Shared by every AppHandle; internal to the host.
class AppCore {
 public:
  AppCore(config::ApplicationContext context, platform::host::Clock clock, AppPaths paths);

  config::ApplicationContext context;
  config::PermissionAuthority permissions;
  AppPaths paths;
  runtime::EventLoop loop;
  runtime::Runtime runtime;

  std::vector<std::shared_ptr<Plugin>> plugins;
  WindowEventHandler window_event_handler;
  InvokeHandler invoke_handler;
  SetupHook setup;
  // Why the setup failed; the run then ends with it.
  std::optional<std::string> setup_error;

  std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> managed;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;
  std::uint64_t next_listener = 1;
  std::vector<WindowObserver> observers;

  std::atomic<bool> exiting{false};
  std::atomic<bool> restart{false};
  Relauncher relauncher;
  int exit_code = 0;
  RunEventHandler on_run_event;
};

// Registers the framework's own command groups (app, event, resources, window).
void add_builtin_plugins(std::vector<std::shared_ptr<Plugin>>& plugins);

// 256 random bits as 64 lower-case hex digits.
std::string mint_window_token();

}  // namespace quillmere::desktop::host
