#include "app/run/application_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app/commands/inline_commands.h"
#include "platform/host/file_manager_opener.h"
#include "app/main_window/main_window_restore.h"
#include "app/product/product_context.h"
#include "app/product/windows.h"
#include "app/run/host_plugins.h"
#include "app/run/presented_platform.h"
#include "core/feedback/feedback_log_archive.h"
#include "core/shared/log/logger.h"
#include "desktop/assets/product_assets.h"
#include "desktop/config/application_context.h"
#include "desktop/plugins/fs.h"
#include "desktop/plugins/store.h"
#include "desktop/plugins/system.h"
#include "desktop/plugins/window_state.h"
#include "desktop/window_mode/host.h"
#include "platform/host/process.h"

namespace quillmere::app::run {

namespace log = core::shared::log;
namespace storage = core::shared::storage_paths;
using desktop::host::RunEvent;

namespace {

constexpr int kFatalStartFailure = 101;

int fail_start(std::string_view message) {
  const std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kFatalStartFailure;
}

// The context of the embedded front end. It is built on a thread of its own
// because hashing and indexing the whole asset table needs more stack than the
// main thread reserves.
struct ContextJob {
  const desktop::assets::EmbeddedAssetTable* assets = nullptr;
  std::optional<desktop::config::ApplicationContext> context;
  std::string failure;
};

void build_generated_context(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  try {
    job->context = product::product_context(*job->assets);
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
}

enum class ContextOutcome { Built, ThreadUnavailable, Panicked };

ContextOutcome build_context_on_large_stack(ContextJob& job) {
  if (!platform::host::run_on_fresh_stack(kContextThreadStackBytes, build_generated_context, &job)) {
    return ContextOutcome::ThreadUnavailable;
  }
  return job.context ? ContextOutcome::Built : ContextOutcome::Panicked;
}

// One log for the whole process: the host's and the platform layer's lines go through the same
// front end as the application's own, into its file and format.
void start_log(const std::optional<storage::ApplicationStoragePaths>& paths, const platform::host::Clock& clock) {
  // No secret the program is handed (a key, a token, a password, another process's command line)
  // reaches the log as it was given.
  log::LogOptions options{.clock = clock, .redact = core::feedback::redact_log_secrets};
  if (paths) options.folder = paths->log_directory;
  log::init(std::move(options));
}

desktop::host::AppPaths app_paths(const storage::ApplicationStoragePaths& paths) {
  return {paths.data_directory, paths.config_directory, paths.cache_directory, paths.log_directory,
          paths.runtime_directory};
}

// Ends the run on SIGINT or SIGTERM as an exit request with code 0, so that the
// usual exit path (saved window state, stopped services) runs. The waiting thread
// is owned: at the end of the run it is woken with a signal of its own and joined.
// It waits from the first moment of the run: a signal that comes while the program
// still starts (before there is an application to ask) ends the process at once with
// the same code, so that nothing the start waits on can keep it from ending.
class TerminationSignals {
 public:
  TerminationSignals() = default;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals() {
    if (!waiter_.joinable()) return;
    stopping_.store(true);
    ::pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

  // Must run before any other thread starts, so that every thread inherits the mask.
  void block() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr) == 0;
    if (!blocked_) return;
    waiter_ = std::thread([this] {
      int received = 0;
      if (::sigwait(&signals_, &received) != 0 || stopping_.load()) return;
      std::unique_lock lock(mutex_);
      if (app_) {
        AppHandle app = *app_;
        lock.unlock();
        app.exit(0);
        return;
      }
      // Only standard error: the log's own lock may be held by the start this ends.
      constexpr std::string_view kLine = "quillmere: ended by a termination signal while starting\n";
      (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
      std::fflush(stdout);
      std::_Exit(0);
    });
  }
  void forward_to(AppHandle app) {
    const std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }

 private:
  sigset_t signals_{};
  bool blocked_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::optional<AppHandle> app_;
  std::thread waiter_;
};

void handle_run_event(const ShellServices& services, bool update_required, AppHandle& app, const RunEvent& event) {
  // The resident monitor's threads end before the application is taken down.
  if (event.kind == RunEvent::Kind::Exit && services.stop_resident) services.stop_resident(app);
  if (event.kind == RunEvent::Kind::Exit && services.stop_app_update_scheduler) services.stop_app_update_scheduler(app);
  if (event.kind != RunEvent::Kind::Ready || update_required || !services.prewarm_resident_panel) return;
  auto prewarm = services.prewarm_resident_panel;
  (void)app.runtime().spawn([prewarm, app] { prewarm(app); });
}

}  // namespace

void window_event_handler(const ShellServices& services, const AppHandle& app, desktop::host::Window& window,
                          const desktop::host::WindowEvent& event) {
  if (services.hide_main_window_on_close_request) {
    services.hide_main_window_on_close_request(app, window, event);
    return;
  }
  // Nothing is resident to keep running for: closing the main window ends the application.
  if (event.kind == desktop::host::WindowEvent::Kind::CloseRequested && window.label() == product::kMainWindow)
    app.exit(0);
}

int run_application(RunOptions options, commands::InlineCommandServices inline_commands,
                    core::shared::operations::OperationCoordinator& coordinator) {
  TerminationSignals termination;
  if (options.exit_on_termination_signal) termination.block();
  ShellServices services = std::move(options.services);

  // 1. The runtime gate decides what the start may do; nothing is shown yet.
  const WebviewRuntimeCheck check =
      services.check_webview_runtime ? services.check_webview_runtime() : no_webview_runtime();

  const auto& resolve = options.resolve_storage_paths;
  std::optional<storage::ApplicationStoragePaths> paths;
  if (auto resolved = resolve()) paths = *resolved;

  // 2. Assembly, in this order.
  const bool update_required = check.update_required;
  HostPlugins host =
      options.host_plugins
          ? options.host_plugins(options.arguments,
                                 [services, update_required](const AppHandle& app, std::vector<std::string> arguments,
                                                             std::string working_folder) {
                                   if (services.handle_second_instance) {
                                     services.handle_second_instance(app, update_required, std::move(arguments),
                                                                     std::move(working_folder));
                                   } else {
                                     show_main_window_for_second_instance(app, update_required, arguments);
                                   }
                                 },
                                 options.clock)
          : HostPlugins{};
  desktop::host::AppBuilder builder(options.clock);
  const auto add = [&builder](const std::shared_ptr<desktop::host::Plugin>& plugin) {
    if (plugin) builder.plugin(plugin);
  };
  add(host.single_instance);
  auto running = std::make_shared<std::optional<AppHandle>>();
  builder.on_window_event([services, running](desktop::host::Window& window, const desktop::host::WindowEvent& event) {
    if (*running) window_event_handler(services, **running, window, event);
  });
  // The host's pages have no browser actions of their own (no reload, find, print
  // or developer tools are wired), so there is nothing to block here.
  if (services.manage_main_window_state) services.manage_main_window_state(builder);
  add(host.autostart);
  if (services.manage_uninstall_catalog_cache) services.manage_uninstall_catalog_cache(builder);
  if (services.manage_ai_runtime) services.manage_ai_runtime(builder);
  add(host.dialog);
  add(std::make_shared<desktop::plugins::FsPlugin>());
  start_log(paths, options.clock);
  add(std::make_shared<desktop::plugins::LogPlugin>());
  add(std::make_shared<desktop::plugins::OpenerPlugin>());
  const auto presented = presented_platform_from_environment();
  add(std::make_shared<desktop::plugins::OsPlugin>(std::string(presented)));
  add(std::make_shared<desktop::plugins::ProcessPlugin>());
  add(std::make_shared<desktop::plugins::PathPlugin>());
  add(std::make_shared<desktop::plugins::StorePlugin>());
  add(host.updater);
  add(host.window_state);
  // The window toolkit opens a link on the desktop through the program's launcher.
  builder.manage(
      std::shared_ptr<platform::host::ProcessLauncher>(std::shared_ptr<void>(), &inline_commands.launcher));
  // The main window's opening restores its saved state through this plugin.
  if (auto window_state = std::dynamic_pointer_cast<desktop::plugins::WindowStatePlugin>(host.window_state)) {
    builder.manage(window_state);
  }
  // A restored main window enlarged to its minimum is centred on the work area it is on: the
  // desktop's monitors as they are when it opens (none in browser mode).
  builder.manage(std::make_shared<main_window::MonitorWorkAreas>(main_window::MonitorWorkAreas{[] {
    std::vector<desktop::plugins::MonitorArea> areas;
    for (const auto& m : desktop::window_mode::monitors_now()) {
      areas.push_back({m.work_x, m.work_y, m.work_width, m.work_height});
    }
    return areas;
  }}));

  auto registry = std::make_shared<dispatch::CommandRegistry>();
  commands::register_inline_commands(*registry, coordinator, inline_commands);
  if (options.register_commands) options.register_commands(*registry);
  builder.invoke_handler(dispatch::make_invoke_handler(registry));

  SetupInputs inputs(options.clock);
  inputs.check = check;
  inputs.arguments = options.arguments;
  inputs.resolve_storage_paths = resolve;
  inputs.services = services;
  inputs.deletion_journal = options.deletion_journal;
  inputs.history = options.history;
  inputs.coordinator = &coordinator;
  inputs.standin_machine_failure = options.standin_machine_failure;
  inputs.note_judges = options.note_judges;
  builder.setup([inputs = std::move(inputs)](AppHandle& app) { return setup_hook(inputs, app); });
  if (paths) builder.paths(app_paths(*paths));

  // 3-4. The context, on its own large stack.
  const desktop::assets::EmbeddedAssetTable& assets =
      options.assets != nullptr ? *options.assets : desktop::assets::product_asset_table();
  ContextJob job{&assets, std::nullopt, {}};
  switch (build_context_on_large_stack(job)) {
    case ContextOutcome::Built:
      break;
    case ContextOutcome::ThreadUnavailable:
      return fail_start("Quillmere failed to start: unable to create thread with 8MiB stack");
    case ContextOutcome::Panicked:
      return fail_start("the generated application context panicked during its creation: " + job.failure);
  }

  // 5. Build.
  auto built = builder.build(std::move(*job.context));
  if (!built) return fail_start("Quillmere failed to start: " + built.error());
  AppHandle app = built->handle();
  *running = app;

  // Windows when there is a display, otherwise the pages are served to a browser.
  std::unique_ptr<desktop::window_mode::PageHost> server;
  if (options.serve_pages) {
    auto started = desktop::window_mode::start_page_host(app, assets);
    if (!started) return fail_start("Quillmere failed to start: " + started.error());
    server = std::move(*started);
  }
  if (options.exit_on_termination_signal) termination.forward_to(app);

  // 6. The event loop; the setup hook runs first, on this thread.
  const int code =
      built->run([services, update_required, observe = options.observe](AppHandle& handle, const RunEvent& event) {
        handle_run_event(services, update_required, handle, event);
        if (observe) observe(handle, event);
      });
  if (services.stop_resident) services.stop_resident(built->handle());
  if (server) server->stop();
  running->reset();
  return code;
}

}  // namespace quillmere::app::run
