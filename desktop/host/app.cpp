#include "desktop/host/app.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "desktop/bridge/events.h"
#include "desktop/host/app_core.h"

namespace quillmere::desktop::host {

namespace {
std::filesystem::path xdg(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / fallback;
}
}  // namespace

AppPaths resolve_app_paths(std::string_view identifier) {
  AppPaths paths;
  paths.data = xdg("XDG_DATA_HOME", ".local/share") / identifier;
  paths.config = xdg("XDG_CONFIG_HOME", ".config") / identifier;
  paths.cache = xdg("XDG_CACHE_HOME", ".cache") / identifier;
  paths.log = paths.data / "logs";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  paths.runtime =
      runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime) / identifier : paths.cache / "runtime";
  return paths;
}

std::string mint_window_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("no random source for window tokens\n", stderr);
    std::abort();
  }
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

AppCore::AppCore(config::ApplicationContext context_in, platform::host::Clock clock, AppPaths paths_in)
    : context(std::move(context_in)),
      permissions(context.permission_table),
      paths(std::move(paths_in)),
      runtime(std::move(clock)) {}

// ---- AppHandle ----

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  return core_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

namespace {
void notify_listeners(AppCore& core, std::string_view event, std::string_view payload) {
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(core.mutex);
    for (const auto& [id, entry] : core.listeners) {
      if (entry.first == event) matching.push_back(entry.second);
    }
  }
  if (matching.empty()) return;
  const std::string name(event);
  const std::string text(payload);
  for (auto& listener : matching) listener(name, text);
}
}  // namespace

namespace {
platform::error::PlatformError invalid_event_name(std::string_view event) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidData,
                                              bridge::invalid_event_name_text(event));
}
}  // namespace

std::expected<void, platform::error::PlatformError> AppHandle::emit(std::string_view event,
                                                                    const nlohmann::json& payload) const {
  return emit_text(event, bridge::json_text(payload));
}

std::expected<void, platform::error::PlatformError> AppHandle::emit_text(std::string_view event,
                                                                         std::string_view payload_json) const {
  if (!bridge::is_valid_event_name(event)) return std::unexpected(invalid_event_name(event));
  // The payload is copied only where it must change or go somewhere: a scan's
  // event can be tens of megabytes.
  std::string replaced;
  std::string_view payload_text = payload_json;
  if (!base::text::is_valid_utf8(payload_json)) {
    replaced = base::text::lossy_utf8(payload_json);
    payload_text = replaced;
  }
  const std::string name(event);
  std::vector<std::shared_ptr<bridge::Webview>> listening;
  for (const auto& window : windows()) {
    for (auto& page : window->pages()) {
      if (page->listens_to(name)) listening.push_back(std::move(page));
    }
  }
  if (!listening.empty()) {
    std::string message = bridge::event_message(event, payload_text);
    // A page that has gone away simply misses the event; the last page takes the message itself.
    for (std::size_t i = 0; i + 1 < listening.size(); ++i) (void)listening[i]->push(message);
    (void)listening.back()->push(std::move(message));
  }
  notify_listeners(*core_, event, payload_text);
  return {};
}

std::expected<void, platform::error::PlatformError> AppHandle::emit_to(std::string_view label, std::string_view event,
                                                                       const nlohmann::json& payload) const {
  if (!bridge::is_valid_event_name(event)) return std::unexpected(invalid_event_name(event));
  return emit_text_to(label, event, bridge::json_text(payload));
}

std::expected<void, platform::error::PlatformError> AppHandle::emit_text_to(std::string_view label,
                                                                            std::string_view event,
                                                                            std::string_view payload_json) const {
  if (!bridge::is_valid_event_name(event)) return std::unexpected(invalid_event_name(event));
  auto target = window(label);
  if (!target) return {};
  const std::string name(event);
  std::optional<std::string> message;
  for (const auto& page : target->pages()) {
    if (!page->listens_to(name)) continue;
    if (!message) {
      auto payload_text =
          base::text::is_valid_utf8(payload_json) ? std::string(payload_json) : base::text::lossy_utf8(payload_json);
      message = bridge::event_message(event, payload_text);
    }
    (void)page->push(*message);
  }
  return {};
}

std::uint64_t AppHandle::listen_any(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->mutex);
  auto id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(
    config::WindowDefinition definition) const {
  std::shared_ptr<Window> window;
  std::vector<WindowObserver> observers;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->windows.contains(definition.label)) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", definition.label));
    }
    window = std::make_shared<Window>(std::move(definition), mint_window_token());
    core_->windows.emplace(window->label(), window);
    observers = core_->observers;
  }
  for (auto& observer : observers) observer(*window, WindowChange::Created);
  return window;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : core_->windows) all.push_back(window);
  return all;
}

std::shared_ptr<Window> AppHandle::window_by_token(std::string_view token) const {
  std::lock_guard lock(core_->mutex);
  std::shared_ptr<Window> found;
  for (const auto& [label, window] : core_->windows) {
    const auto& expected = window->token();
    // Compare every window in full, so timing tells nothing about which prefix matched.
    if (expected.size() == token.size() && CRYPTO_memcmp(expected.data(), token.data(), token.size()) == 0) {
      found = window;
    }
  }
  return found;
}

void AppHandle::add_window_observer(WindowObserver observer) const {
  std::lock_guard lock(core_->mutex);
  core_->observers.push_back(std::move(observer));
}

void AppHandle::window_event(Window& window, const WindowEvent& event) const {
  WindowEventHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    handler = core_->window_event_handler;
  }
  auto self = *this;
  for (const auto& plugin : core_->plugins) plugin->on_window_event(self, window, event);
  if (handler) handler(window, event);
}

void AppHandle::request_close(std::string_view label) const {
  auto target = window(label);
  if (!target) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  window_event(*target, event);
  if (!event.prevent_close) destroy_window(label);
}

void AppHandle::destroy_window(std::string_view label) const {
  std::shared_ptr<Window> target;
  std::vector<WindowObserver> observers;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) return;
    target = it->second;
    core_->windows.erase(it);
    observers = core_->observers;
  }
  target->close_pages();
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  window_event(*target, destroyed);
  for (auto& observer : observers) observer(*target, WindowChange::Closed);
}

void AppHandle::dispatch(bridge::InvokeCall call) const {
  auto shared = std::make_shared<bridge::InvokeCall>(std::move(call));
  auto self = *this;
  post([self, shared]() mutable { self.route(std::move(*shared)); });
}

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";

std::string not_local_text(std::string_view command) {
  return fmt::format("command {} is only available to the application's own pages", command);
}
}  // namespace

void AppHandle::route(bridge::InvokeCall call) const {
  const std::string command = call.command();
  if (command.starts_with(kPluginPrefix)) {
    auto bar = command.find('|');
    if (bar == std::string::npos) {
      call.reject_text(bridge::command_not_found_text(command));
      return;
    }
    auto scopes = core_->permissions.check(command, call.window_label(), call.webview()->label(), call.origin());
    if (!scopes) {
      call.reject_text(scopes.error());
      return;
    }
    auto group = std::string_view(command).substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    auto name = std::string_view(command).substr(bar + 1);
    for (const auto& plugin : core_->plugins) {
      if (plugin->name() != group) continue;
      PluginCall plugin_call{call, name, *scopes};
      auto self = *this;
      if (plugin->handle(self, plugin_call)) return;
      break;
    }
    call.reject_text(bridge::command_not_found_text(command));
    return;
  }
  // The program's own commands are outside the permission table, so only our own pages may
  // reach them at all.
  if (call.origin() != bridge::Origin::Local) {
    call.reject_text(not_local_text(command));
    return;
  }
  if (!core_->invoke_handler) {
    call.reject_text(bridge::command_not_found_text(command));
    return;
  }
  // Held so that a call the handler declines (and drops) gets the not-found answer rather than
  // the dropped-call one.
  auto answer = call.answer_state();
  bool handled = core_->invoke_handler(*this, std::move(call));
  if (!handled) answer->answer({false, bridge::json_text(nlohmann::json(bridge::command_not_found_text(command)))});
}

void AppHandle::post(std::function<void()> task) const { core_->loop.post(std::move(task)); }

runtime::EventLoop& AppHandle::event_loop() const { return core_->loop; }

runtime::Runtime& AppHandle::runtime() const { return core_->runtime; }

void AppHandle::exit(int code) const {
  auto core = core_;
  core_->loop.post([core, code] {
    if (core->exiting.exchange(true)) return;
    core->exit_code = code;
    AppHandle self(core);
    RunEvent requested{RunEvent::Kind::ExitRequested, code};
    if (core->on_run_event) core->on_run_event(self, requested);
    for (const auto& plugin : core->plugins) plugin->on_run_event(self, requested);
    RunEvent exit_event{RunEvent::Kind::Exit, code};
    if (core->on_run_event) core->on_run_event(self, exit_event);
    for (const auto& plugin : core->plugins) plugin->on_run_event(self, exit_event);
    core->loop.quit();
  });
}

void AppHandle::restart() const {
  core_->restart = true;
  exit(0);
}

const config::ApplicationContext& AppHandle::context() const { return core_->context; }


const AppPaths& AppHandle::paths() const { return core_->paths; }

// ---- App ----

namespace {
// The new instance of a restart. A failure leaves the program ended, as the user asked, and says
// why in the log.
void start_again(const AppCore& core) {
  auto start = this_process_start();
  auto started = !start            ? std::expected<void, platform::error::PlatformError>(std::unexpected(start.error()))
                 : core.relauncher ? core.relauncher(*start)
                                   : start_process(*start);
  if (!started) {
    base::log::write(base::log::Level::Error, "quillmere_desktop::app",
                     "restart_failed error=" + started.error().diagnostic);
  }
}
}  // namespace

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

App::~App() {
  if (!core_) return;
  core_->loop.discard_pending();
  // The states, windows and listeners often hold a handle themselves; with the run over nothing
  // can reach them through this application any more, so they are let go here rather than
  // keeping one another (and the core) alive for good.
  std::map<std::type_index, std::shared_ptr<void>> managed;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;
  std::vector<WindowObserver> observers;
  {
    std::lock_guard lock(core_->mutex);
    managed.swap(core_->managed);
    windows.swap(core_->windows);
    listeners.swap(core_->listeners);
    observers.swap(core_->observers);
  }
}

int App::run(RunEventHandler on_event) {
  core_->on_run_event = std::move(on_event);
  AppHandle handle(core_);
  auto fail = [](const std::string& error) {
    std::cerr << "Failed to setup app: " << error << std::endl;
    return 101;
  };
  core_->loop.run();
  // Whatever is still queued can never run now; dropping it answers its calls.
  core_->loop.discard_pending();
  if (core_->setup_error) return fail(*core_->setup_error);
  for (const auto& window : handle.windows()) window->close_pages();
  if (core_->restart) start_again(*core_);
  return core_->exit_code;
}

// ---- AppBuilder ----

AppBuilder::AppBuilder(platform::host::Clock clock) : clock_(std::move(clock)) { add_builtin_plugins(plugins_); }

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::relauncher(Relauncher relauncher) {
  relauncher_ = std::move(relauncher);
  return *this;
}

AppBuilder& AppBuilder::paths(AppPaths paths) {
  paths_ = std::move(paths);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(config::ApplicationContext context) {
  auto paths = paths_ ? *paths_ : resolve_app_paths(context.configuration.identifier);
  auto core = std::make_shared<AppCore>(std::move(context), clock_, std::move(paths));
  for (auto& plugin : plugins_) {
    for (const auto& existing : core->plugins) {
      if (existing->name() == plugin->name()) {
        return std::unexpected(fmt::format("plugin `{}` is registered twice", plugin->name()));
      }
    }
    core->plugins.push_back(plugin);
  }
  for (auto& [type, value] : managed_) {
    if (!core->managed.emplace(type, value).second) {
      return std::unexpected(fmt::format("state of type `{}` is managed twice", type.name()));
    }
  }
  core->window_event_handler = window_event_handler_;
  core->invoke_handler = invoke_handler_;
  core->setup = setup_;
  core->relauncher = relauncher_;
  AppHandle handle(core);
  for (const auto& plugin : core->plugins) {
    if (auto ok = plugin->setup(handle); !ok) return std::unexpected(std::move(ok.error().diagnostic));
  }
  // Setup runs inside the loop so that it is on the loop's thread with posting already live. It is
  // queued now, before anything outside can post: a call a page sends as soon as it can (a browser
  // page served before the loop runs) is answered only after the setup has readied what commands
  // rely on, such as the deletion journal's file.
  core->loop.post([weak = std::weak_ptr<AppCore>(core)] {
    const auto core = weak.lock();
    if (!core) return;
    AppHandle handle(core);
    if (core->setup) {
      if (auto ok = core->setup(handle); !ok) {
        core->setup_error = std::move(ok.error().diagnostic);
        core->loop.quit();
        return;
      }
    }
    RunEvent ready{RunEvent::Kind::Ready, 0};
    if (core->on_run_event) core->on_run_event(handle, ready);
    for (const auto& plugin : core->plugins) plugin->on_run_event(handle, ready);
  });
  return App(core);
}

}  // namespace quillmere::desktop::host
