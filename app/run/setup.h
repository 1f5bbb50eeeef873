#pragma once

// The start-up work that runs once, on the main thread, after the application
// is built and before its first run event.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run/shell_services.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_store.h"
#include "core/operations/operation_notes.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::app::run {

// The runtime version below which the prompt replaces the application.
inline constexpr std::string_view kMinimumWebviewRuntime = webview_runtime::kMinimumWebviewRuntimeVersion;
inline constexpr std::string_view kShellLogTarget = "quillmere_lib";
inline constexpr std::string_view kDistribution = "portable";

struct SetupInputs {
  explicit SetupInputs(platform::host::Clock clock_in) : clock(std::move(clock_in)) {}

  // The program's clock: the deletions and notes an earlier run left are settled at its wall time.
  platform::host::Clock clock;
  WebviewRuntimeCheck check;
  // The process's arguments, program path first.
  std::vector<std::string> arguments;
  // The folders of this user; resolved from the environment when the start asks for them.
  std::function<std::expected<core::shared::storage_paths::ApplicationStoragePaths, core::shared::error::CoreError>()>
      resolve_storage_paths;
  ShellServices services;
  // The program's deletion journal, named its file once the data folder is known; none: not kept.
  std::shared_ptr<core::filesystem::permanent_delete::FileDeletionJournal> deletion_journal;
  // The program's history, where the changes an earlier run was killed in are recorded; none: not
  // recorded.
  std::shared_ptr<core::history::HistoryStore> history;
  // The program's coordinator, handed the note book once the data folder is known; none: runs are
  // not noted.
  core::shared::operations::OperationCoordinator* coordinator = nullptr;
  // Why the Windows stand-in machine could not be opened; none: it was.
  std::optional<std::string> standin_machine_failure;
  // How the areas check the items an earlier run was stopped in against their sources; an area
  // without one keeps such an item as its note has it.
  std::map<core::history::OperationCategory, core::operations::StoppedItemJudge> note_judges;
};

// True when an argument after the program path is exactly "--background".
[[nodiscard]] bool launched_with_background_argument(const std::vector<std::string>& arguments);

// Resolves and checks the program's folders, settles the deletions an earlier run left, and logs
// a Windows stand-in machine that could not be opened.
[[nodiscard]] std::expected<core::shared::storage_paths::ApplicationStoragePaths, std::string>
setup_application_storage_paths(const SetupInputs& inputs);

// The whole start-up; an error ends the start. The folders become the application's managed
// StoragePaths, which the shell's own services (the tray's pictures) read.
[[nodiscard]] std::expected<void, platform::error::PlatformError> setup_hook(const SetupInputs& inputs,
                                                                             desktop::host::AppHandle& app);

}  // namespace quillmere::app::run
