#pragma once

// The window application: assembles the program on the desktop host, builds
// its context on a thread with a large stack, serves the pages and runs the
// event loop until an exit request.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/inline_commands.h"
#include "app/dispatch/dispatcher.h"
#include "app/run/host_plugins.h"
#include "app/run/setup.h"
#include "desktop/assets/asset_table.h"
#include "platform/host/clock.h"

namespace quillmere::app::run {

// The context thread's stack.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct RunOptions {
  explicit RunOptions(platform::host::Clock clock_in) : clock(std::move(clock_in)) {}

  // The program's clock, which the app's runtime times everything on.
  platform::host::Clock clock;
  // The process's arguments, program path first, and its working folder.
  std::vector<std::string> arguments;
  std::string working_folder;
  ShellServices services;
  // Registers every command body of this build.
  std::function<void(dispatch::CommandRegistry&)> register_commands;
  // The embedded front end; the program's own when null.
  const desktop::assets::EmbeddedAssetTable* assets = nullptr;
  // The folders of this user (the program's: resolved from the environment once, at start).
  std::function<std::expected<core::shared::storage_paths::ApplicationStoragePaths, core::shared::error::CoreError>()>
      resolve_storage_paths;
  // The program's deletion journal, named its file at start; runs go unnoted when null (tests).
  std::shared_ptr<core::filesystem::permanent_delete::FileDeletionJournal> deletion_journal;
  // The program's history, which records the changes an earlier run was killed in; none when null
  // (tests).
  std::shared_ptr<core::history::HistoryStore> history;
  // Why the Windows stand-in machine could not be opened, logged once the log is open; none: it was
  // (or none was asked for).
  std::optional<std::string> standin_machine_failure;
  // How the areas check the items an earlier run was stopped in against their sources (see
  // SetupInputs); an area without one leaves such items as its note has them (tests).
  std::map<core::history::OperationCategory, core::operations::StoppedItemJudge> note_judges;
  // The host's optional plugins; a run not handed this function starts none (tests).
  std::function<HostPlugins(const std::vector<std::string>& arguments, SecondInstanceCallback,
                            const platform::host::Clock&)>
      host_plugins;
  // Show the pages: in windows, or on loopback for a browser; tests drive the loop without it.
  bool serve_pages = true;
  // End the run on SIGINT and SIGTERM, as an exit request with code 0.
  bool exit_on_termination_signal = false;
  // Called after the shell's own handling of each run event.
  desktop::host::RunEventHandler observe;
};

// Returns the exit code; a start that cannot go on returns 101 after its line on standard error.
// The program's `coordinator` is the one the shell's cancel commands reach and the start hands the
// note book; `inline_commands` what those commands work with besides it (the program's one launcher,
// which also opens the window toolkit's links, and its folders).
[[nodiscard]] int run_application(RunOptions options, commands::InlineCommandServices inline_commands,
                                  core::shared::operations::OperationCoordinator& coordinator);

// The handler of window events: the main window's close request.
void window_event_handler(const ShellServices& services, const AppHandle& app, desktop::host::Window& window,
                          const desktop::host::WindowEvent& event);

}  // namespace quillmere::app::run
