#include "app/entry/run.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/run/application_run.h"
#include "app/run/presented_platform.h"
#include "app/run/program_services.h"
#include "platform/windows/api/standin/process_machine.h"

namespace quillmere::app::entry {

int run(const Arguments& arguments) {
  run::RunOptions options;
  options.arguments = arguments;
  std::error_code ignored;
  options.working_folder = std::filesystem::current_path(ignored).string();
  options.services = run::installed_shell_services();
  // The run reads the same switch again and logs an unknown value once the log is open.
  const bool windows_presented =
      run::presented_platform(std::getenv(run::kPlatformSwitch.data())).value_or("linux") == "windows";
  // The folders of this user, resolved once: the services and the start both use these.
  namespace storage = core::shared::storage_paths;
  const auto environment = storage::xdg_environment_from_process();
  const auto folders = storage::build_linux_application_storage_paths(environment);
  options.resolve_storage_paths = [folders] { return folders; };
  run::ProgramOptions program{.windows_presented = windows_presented};
  if (environment.home && std::filesystem::path(*environment.home).is_absolute())
    program.home_folder = *environment.home;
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
    if (auto opened = platform::windows::api::standin::open_process_standin_machine(folders->data_directory)) {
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
  options.inline_commands = {.launcher = services->launcher.get(), .storage = services->options.storage};
  options.host_plugins = run::make_host_plugins;
  options.exit_on_termination_signal = true;
  return run::run_application(std::move(options), services->coordinator);
}

}  // namespace quillmere::app::entry
