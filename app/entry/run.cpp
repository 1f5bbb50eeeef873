#include "app/entry/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/run/application_run.h"
#include "app/run/presented_platform.h"
#include "app/run/program_services.h"
#include "core/shared/log/logger.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/entry_owner.h"
#include "platform/host/paths.h"
#include "platform/system_resources/process_control.h"
#include "platform/windows/api/standin/process_machine.h"

namespace quillmere::app::entry {

namespace {

namespace storage = core::shared::storage_paths;

// A start that cannot go on ends as the run's own start failures do.
constexpr int kStartRefused = 101;

// What makes a folder another account's to steer, in the words of the refusal.
std::string foreign_reason(const storage::ForeignStorageFolder& foreign, std::uint32_t acting) {
  using Reason = storage::ForeignStorageFolder::Reason;
  switch (foreign.reason) {
    case Reason::owner:
      break;
    case Reason::writable:
      return fmt::format("can be written by other accounts than its owner ({}, mode {:04o})", foreign.owned.string(),
                         foreign.mode);
    case Reason::link:
      return fmt::format("is reached through {}, a link of another account (uid {}) that can re-point it",
                         foreign.owned.string(), foreign.owner_uid);
  }
  return fmt::format("belongs to another account (uid {}) than the one it runs as (uid {})", foreign.owner_uid, acting);
}

// Says why the start cannot go on, on standard error and in the log (standard output only: the
// log's file would be in the folders refused), and gives the start's failure.
int refuse_start(const std::string& line, const platform::host::Clock& clock, std::string_view event,
                 std::initializer_list<core::shared::log::Field> fields) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  core::shared::log::init(core::shared::log::LogOptions{.clock = clock});
  core::shared::log::error("quillmere_lib", event, fields);
  std::fflush(stdout);
  return kStartRefused;
}

// Started by one account with another's folders (root under `sudo -E` with the user's home), or
// with folders another account made, may write in or reaches through its own links (a runtime
// folder in "/tmp"), the program would leave files, locks and its socket where that account
// could read, hold or redirect them, and would follow that account's links wherever they lead. It
// says so and ends before it makes anything.
std::optional<int> refuse_foreign_folders(const storage::XdgEnvironment& environment,
                                          const platform::host::Clock& clock) {
  const std::uint32_t acting = platform::host::current_user_id();
  const auto foreign = storage::foreign_storage_folder(environment, acting);
  if (!foreign) return std::nullopt;
  const std::string folder = foreign->folder.string();
  const std::string line = fmt::format(
      "Quillmere will not start: {} ({}) {}; it would leave files there that another account could change. "
      "Start it as that account, or give it folders of its own account (sudo -H, without -E).\n",
      folder, foreign->variable, foreign_reason(*foreign, acting));
  return refuse_start(line, clock, "start_refused_foreign_folder",
                      {{"variable", foreign->variable},
                       {"folder", folder},
                       {"entry", foreign->owned.string()},
                       {"owner_uid", foreign->owner_uid},
                       {"effective_uid", acting}});
}

}  // namespace

int run(const Arguments& arguments) {
  const auto environment = storage::xdg_environment_from_process();
  // The run's one clock, built before anything is logged or timed.
  const auto clock = platform::host::machine_clock();
  if (const auto refused = refuse_foreign_folders(environment, clock)) return *refused;

  run::RunOptions options(clock);
  options.arguments = arguments;
  std::error_code ignored;
  options.working_folder = std::filesystem::current_path(ignored).string();
  options.services = run::installed_shell_services(clock);
  // The run reads the same switch again and logs an unknown value once the log is open.
  const bool windows_presented =
      run::presented_platform(std::getenv(run::kPlatformSwitch.data())).value_or("linux") == "windows";
  // The folders of this user, resolved once: the services and the start both use these.
  const auto folders = storage::build_linux_application_storage_paths(environment);
  // Without folders of its own the program would have nowhere judged to keep its socket, locks and
  // documents, and no place it guessed would be safer.
  if (!folders) {
    return refuse_start(
        fmt::format("Quillmere will not start: it has no folders of its own: {}\n", folders.error().diagnostic), clock,
        "start_refused_no_folders", {{"error", folders.error().diagnostic}});
  }
  // A folder still missing at the check is made now, for this account alone, and all are judged
  // again: one another account made in between (in a shared folder such as "/tmp") is refused as
  // it would have been had it stood before.
  for (const auto* folder : {&folders->data_directory, &folders->log_directory, &folders->config_directory,
                             &folders->cache_directory, &folders->runtime_directory}) {
    (void)platform::host::create_private_directories(*folder);
  }
  if (const auto refused = refuse_foreign_folders(environment, clock)) return *refused;
  options.resolve_storage_paths = [folders] { return folders; };
  run::ProgramOptions program{.windows_presented = windows_presented,
                              .clock = clock,
                              .processes = platform::system_resources::host_process_control_port(clock),
                              .windows = platform::windows::api::WindowsApi(clock)};
  if (environment.home && environment.home->starts_with('/')) program.home = *environment.home;
  // Helpers and stand-in tools started later find the stand-in machine through the environment
  // they inherit. It is written here, before any thread starts that could read the environment.
  if (folders) {
    namespace standin = platform::windows::api::standin;
    const std::string variable(standin::kMachineFolderVariable);
    ::setenv(variable.c_str(), standin::process_standin_machine_folder(folders->data_directory).c_str(), 0);
  }
  if (folders) {
    if (auto checked = storage::StoragePaths::configure(*folders)) program.storage = std::move(*checked);
  }
  // The Windows facilities stand on this machine, opened once and kept for the run.
  std::unique_ptr<platform::windows::api::standin::StandinMachine> machine;
  if (folders) {
    if (auto opened = platform::windows::api::standin::open_process_standin_machine(folders->data_directory, clock)) {
      machine = std::move(*opened);
      program.windows = machine->api();
    } else {
      options.standin_machine_failure = opened.error();
    }
  }
  // Built once for the run and kept until it ends, past every command body that uses them.
  const auto services = run::build_program_services(std::move(program));
  options.register_commands = [&program = *services](dispatch::CommandRegistry& registry) {
    run::register_program_commands(registry, program);
  };
  options.deletion_journal = services->deletion_journal;
  options.history = services->history;
  options.note_judges = run::stopped_item_judges(*services);
  options.host_plugins = run::make_host_plugins;
  options.exit_on_termination_signal = true;
  return run::run_application(std::move(options),
                              {.launcher = *services->launcher, .storage = services->options.storage},
                              services->coordinator);
}

}  // namespace quillmere::app::entry
