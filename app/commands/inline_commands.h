#pragma once

// The inline commands the shell answers itself: the cancellations of long
// operations by kind, the distribution query, the quit request and the opening
// of the log folder.

#include <span>
#include <string_view>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/linux/file_manager/file_manager_opener.h"

namespace quillmere::app::commands {

struct KindCancellation {
  std::string_view command;
  core::shared::operations::OperationKind kind;
};
// Each cancel command and the kind of operation it cancels.
[[nodiscard]] std::span<const KindCancellation> kind_cancellations() noexcept;

struct InlineCommandServices {
  core::shared::operations::OperationCoordinator* coordinator = nullptr;  // the process's when null
  platform::linux::file_manager::ProcessLauncher* launcher = nullptr;     // the host's when null
};

// Registers the cancel commands, "get_app_distribution", "resident_quit" and
// "open_application_log_directory".
void register_inline_commands(dispatch::CommandRegistry& registry, InlineCommandServices services = {});

}  // namespace quillmere::app::commands
