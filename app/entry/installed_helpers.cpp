#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/entry/helper_table.h"

#include "core/cleanup/elevated_disk_cleanup.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/disk_cleanup_helper.h"
#include "platform/host/clock.h"
#include "platform/host/file_append.h"
#include "platform/host/lock_file.h"
#include "platform/host/paths.h"
#include "platform/windows/api/standin/process_machine.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/startup/startup_helper.h"
#include "platform/windows/startup/startup_helper_items.h"
#include "platform/windows/system_maintenance/maintenance_helper.h"
#include "platform/windows/system_settings/settings_helper.h"
#include "platform/windows/taskbar/layout_helper.h"
#include "platform/windows/uninstall/elevated_uninstall.h"
#include "platform/windows/uninstall/registration_removal.h"

namespace quillmere::app::entry {
namespace {

// The stand-in machine a helper was started for, when there is one, installed as the helper's
// Windows facilities while the object lives, and handed to the helpers that take it. What the helper may do on the
// machine follows its real rights, whatever its environment says.
class HelperStandinMachine {
 public:
  // The helper's own process: its start builds the clock the machine and its tools run on.
  explicit HelperStandinMachine(bool elevated) : clock_(platform::host::machine_clock()) {
    namespace standin = platform::windows::api::standin;
    const char* folder = std::getenv(std::string(standin::kMachineFolderVariable).c_str());
    if (folder == nullptr) return;
    auto opened = standin::open_process_standin_machine(std::filesystem::path(folder).parent_path(), clock_);
    if (!opened) return;
    machine_ = std::move(*opened);
    machine_->set_elevated(elevated);
  }

  // The machine's facilities; none when the helper was started without a machine.
  [[nodiscard]] std::optional<platform::windows::api::WindowsApi> api() const {
    if (!machine_) return std::nullopt;
    return machine_->api();
  }
  // The same, or, without a machine, facilities that hold nothing on the helper's clock.
  [[nodiscard]] platform::windows::api::WindowsApi facilities() const {
    return api().value_or(platform::windows::api::WindowsApi(clock_));
  }
  [[nodiscard]] const platform::host::Clock& clock() const { return clock_; }

 private:
  platform::host::Clock clock_;
  std::unique_ptr<platform::windows::api::standin::StandinMachine> machine_;
};

// The taskbar-layout helper on this system: there is no Windows taskbar, so
// every request is answered as a shell the helper does not know; the
// protocol, the lock and the exit codes are the real ones.
platform::windows::taskbar::HelperHost taskbar_layout_helper_host() {
  namespace taskbar = platform::windows::taskbar;
  taskbar::HelperHost host;
  // The helper's own process: its start builds its clock.
  host.acquire_lock = [clock = platform::host::machine_clock()](
                          const std::filesystem::path& log_path) -> std::shared_ptr<void> {
    const auto folder = taskbar::helper_files_folder(log_path);
    if (!folder || platform::host::create_private_directories(*folder)) return nullptr;
    // Bounded: a hung helper must not pin every later one.
    const auto deadline = clock.now() + taskbar::kHelperLockWait;
    for (;;) {
      auto lock = platform::host::LockFile::try_lock(*folder / "helper.lock", platform::host::LockMode::Exclusive);
      if (!lock) return nullptr;
      if (*lock) return std::make_shared<platform::host::LockFile>(std::move(**lock));
      if (clock.now() >= deadline) return nullptr;
      clock.pause(std::chrono::milliseconds(50));
    }
  };
  host.layout_kind = [] { return taskbar::TaskbarLayoutKind::unknown; };
  host.method = [](taskbar::TaskbarLayoutKind, const std::filesystem::path&) -> std::unique_ptr<taskbar::LayoutMethod> {
    return std::make_unique<taskbar::FailedLayoutMethod>(taskbar::failure(taskbar::FailureStage::host));
  };
  host.input = [] {
    return taskbar::RecordLineReader([](std::span<char> out) -> std::expected<std::size_t, int> {
      for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, out.data(), out.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return std::unexpected(errno);
      }
    });
  };
  host.write_reply = [](std::string_view line) { return platform::host::write_all(STDOUT_FILENO, line).has_value(); };
  return host;
}

}  // namespace

// Each helper's subsystem fills its slot here; until then its switch is
// claimed and refused.
HelperTable installed_helpers() {
  HelperTable table;
  table.taskbar_layout = [](const Arguments& arguments) {
    return platform::windows::taskbar::run_taskbar_layout_helper(arguments, taskbar_layout_helper_host());
  };
  table.elevation_broker = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace elevation = platform::elevation;
    // Only a well-formed switch may wait for the session token on standard input.
    if (arguments.size() != 5 || arguments[1] != elevation::kBrokerSwitch) return std::nullopt;
    const auto token = elevation::read_secret_line(STDIN_FILENO);
    auto parsed = elevation::parse_elevation_broker_arguments(arguments, token.value_or(""));
    if (!parsed) return std::nullopt;
    return RunStep([parsed = std::move(*parsed)] {
      // The broker is a process of its own: its waits run on the clock its start builds.
      auto services = elevation::linux_broker_services(platform::host::machine_clock().steady());
      // The broker carries out uninstalls itself, on the machine it was started for.
      const HelperStandinMachine machine(services.token_elevation().value_or(false));
      // Without a machine there are no facilities to check a request against: every one is refused.
      services.run_uninstall = [windows = machine.facilities()](
                                   const elevation::UninstallRequest& request) {
        return platform::windows::uninstall::run_elevated_uninstall_request(windows, request);
      };
      return elevation::run_elevation_broker(parsed, services).has_value();
    });
  };
  table.application_record = [](const Arguments& arguments) -> std::optional<ApplicationRecordStep> {
    namespace uninstall = platform::windows::uninstall;
    auto parsed = uninstall::parse_application_record_helper_arguments(arguments);
    if (!parsed) return std::nullopt;
    return ApplicationRecordStep([parsed = std::move(*parsed)]() -> std::expected<void, ApplicationRecordFailure> {
      // The key is waited for only once the caller's request for this removal is found.
      const auto answer = uninstall::receive_application_record_request(
          parsed, [] { return platform::elevation::read_secret_line(STDIN_FILENO); });
      const HelperStandinMachine machine(::geteuid() == 0);
      const auto windows = machine.facilities();
      // The helper removes machine keys only: the user's own keys need no rights.
      auto removed =
          uninstall::remove_application_registration_keys(windows, parsed.application_id, parsed.sources_digest, true);
      // The exit status keeps only the answer's low byte: the caller reads the whole of it from its file.
      if (answer) {
        (void)uninstall::answer_application_record_request(
            *answer, removed ? 0 : uninstall::application_record_helper_exit_code(removed.error()));
      }
      if (removed) return {};
      return std::unexpected(
          ApplicationRecordFailure{static_cast<std::uint32_t>(removed.error().stage), removed.error().code});
    });
  };
  table.disk_cleanup = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace elevation = platform::elevation;
    // The token comes on standard input, and only a well-formed switch waits for it.
    if (arguments.size() != 5 || arguments[1] != elevation::kDiskCleanupHelperSwitch) return std::nullopt;
    const auto token = elevation::read_secret_line(STDIN_FILENO);
    auto parsed = elevation::parse_disk_cleanup_helper_arguments(arguments, token.value_or(""));
    if (!parsed) return std::nullopt;
    return RunStep([parsed = std::move(*parsed)] {
      const HelperStandinMachine machine(elevation::disk_cleanup_helper_is_elevated());
      const auto windows = machine.facilities();
      const auto response = core::cleanup::windows_system::run_disk_cleanup_helper_action(windows, parsed);
      return elevation::send_disk_cleanup_helper_response(parsed.port, parsed.parent_pid, response,
                                                          machine.clock().steady())
          .has_value();
    });
  };
  table.startup = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace startup = platform::windows::startup;
    // Paths are checked before the key is read; only a well-formed switch waits for it.
    if (arguments.size() != 5 || arguments[1] != startup::kStartupHelperSwitch) return std::nullopt;
    auto parsed = startup::parse_startup_helper_arguments(arguments);
    if (!parsed) return std::nullopt;
    auto key = platform::elevation::read_secret_line(STDIN_FILENO);
    if (!key) return std::nullopt;
    return RunStep([parsed = std::move(*parsed), key = std::move(*key)] {
      const HelperStandinMachine machine(::geteuid() == 0);
      // Without a machine every source reads as unavailable and no item is changed.
      const auto windows = machine.facilities();
      return startup::run_startup_helper_batch(
                 parsed, key,
                 [&windows](std::span<const platform::elevation::StartupHelperRequestItem> items) {
                   return startup::apply_startup_helper_items(items, startup::windows_startup_helper_sources(windows));
                 })
          .has_value();
    });
  };
  table.system_settings = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace settings = platform::windows::system_settings;
    // Only a well-formed switch waits for the response key on standard input.
    if (arguments.size() != 5 || arguments[1] != settings::kSettingsHelperSwitch) return std::nullopt;
    auto key = settings::read_settings_helper_key();
    auto parsed = settings::parse_system_settings_helper_arguments(arguments);
    if (!key || !parsed) return std::nullopt;
    return RunStep([parsed = std::move(*parsed), key = std::move(*key)] {
      const HelperStandinMachine machine(::geteuid() == 0);
      const auto windows = machine.api();
      return windows && settings::execute_system_settings_helper_request(*windows, parsed, key).has_value();
    });
  };
  table.system_maintenance = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace maintenance = platform::windows::system_maintenance;
    // The session token comes on standard input, and only a well-formed switch waits for it.
    if (arguments.size() != 3 || arguments[1] != maintenance::kMaintenanceHelperSwitch) return std::nullopt;
    const auto token = platform::elevation::read_secret_line(STDIN_FILENO);
    auto parsed = maintenance::parse_system_maintenance_helper_arguments(arguments, token.value_or(""));
    if (!parsed) return std::nullopt;
    return RunStep([parsed = std::move(*parsed)] {
      const HelperStandinMachine machine(::geteuid() == 0);
      // Without a machine the recipe finds no Windows directory and refuses to run.
      return maintenance::serve_system_maintenance_helper(
                 parsed, {.clock = machine.clock(), .windows = machine.facilities()})
          .has_value();
    });
  };
  table.maintenance_elevation = []() -> std::expected<bool, platform::error::PlatformError> {
    return ::geteuid() == 0;
  };
  return table;
}

}  // namespace quillmere::app::entry
