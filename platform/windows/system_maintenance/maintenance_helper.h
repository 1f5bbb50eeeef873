#pragma once

// The elevated maintenance helper: a second process of this program, started
// through the elevation broker, that connects back to the application's
// loopback listener and runs task recipes for it. The application keeps one
// helper per run and reuses it while it answers pings.
//
// The session token reaches the helper on its standard input (never on its
// command line, which every local user can read), and the application takes a
// connection only from the process the broker launched. Closing the
// connection stops a running recipe: that is how a task is cancelled, and how
// a task that outlives its time limit is given up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"
#include "platform/windows/system_maintenance/maintenance_tasks.h"
#include "platform/windows/system_maintenance/recipe_run.h"

namespace quillmere::platform::windows::system_maintenance {

inline constexpr std::string_view kMaintenanceHelperSwitch = "--quillmere-system-maintenance-helper-v4";
inline constexpr std::string_view kMaintenanceHelperLogTarget = "quillmere_platform::system_maintenance_helper";

// The one helper session a program keeps between tasks, so that the user is asked once; closing
// it (drop, or the end of the object) ends the helper.
class MaintenanceHelperSession {
 public:
  MaintenanceHelperSession();
  ~MaintenanceHelperSession();
  MaintenanceHelperSession(const MaintenanceHelperSession&) = delete;
  MaintenanceHelperSession& operator=(const MaintenanceHelperSession&) = delete;

  void drop();

  struct State;
  [[nodiscard]] State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct MaintenanceHelperClientServices {
  // Starts the helper: the program's launch; none: the helper cannot start.
  elevation::HelperLaunch launch;
  std::chrono::milliseconds connection_limit{120000};
  // How long a task may take before the application gives it up.
  std::chrono::milliseconds task_limit = kMaintenanceRecipeTimeLimit + std::chrono::minutes(1);
  // The session the tasks share; the copies of these services share it too.
  std::shared_ptr<MaintenanceHelperSession> session = std::make_shared<MaintenanceHelperSession>();
};

// Runs one elevated task through the services' helper session, starting a helper when none answers.
[[nodiscard]] std::expected<SystemMaintenanceHelperOutcome, error::PlatformError>
open_system_maintenance_helper_session(std::string_view task_id, const MaintenanceProgressSink& progress,
                                       const MaintenanceCancellation& cancelled,
                                       const MaintenanceHelperClientServices& services = {});

struct MaintenanceHelperArguments {
  std::uint16_t port = 0;
  std::string token;  // lower case
};

// `arguments`: the program, the switch and the port; `token_line`: what came on standard input.
[[nodiscard]] std::expected<MaintenanceHelperArguments, error::PlatformError> parse_system_maintenance_helper_arguments(
    std::span<const std::string> arguments, std::string_view token_line);

// The helper's side: connects back, proves itself, and answers requests until the connection closes.
[[nodiscard]] std::expected<void, error::PlatformError> serve_system_maintenance_helper(
    const MaintenanceHelperArguments& arguments, const MaintenanceRecipeRunOptions& options);

}  // namespace quillmere::platform::windows::system_maintenance
