#pragma once

// The inline commands the shell answers itself: the cancellations of long
// operations by kind, the distribution query, the quit request and the opening
// of the log folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.h"
#include "core/shared/operations/operation_coordinator.h"

namespace quillmere::app::commands {

struct KindCancellation {
  std::string_view command;
  core::shared::operations::OperationKind kind;
};
// Each cancel command and the kind of operation it cancels.
[[nodiscard]] std::span<const KindCancellation> kind_cancellations() noexcept;

// Opens a folder in the user's file manager; the error is a display text.
using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// Starts the desktop's default handler for the folder, without a shell.
[[nodiscard]] std::expected<void, std::string> open_folder_in_file_manager(const std::filesystem::path& folder);

struct InlineCommandServices {
  core::shared::operations::OperationCoordinator* coordinator = nullptr;  // the process's when null
  FolderOpener open_folder;                                               // the file manager when empty
};

// Registers the cancel commands, "get_app_distribution", "resident_quit" and
// "open_application_log_directory".
void register_inline_commands(dispatch::CommandRegistry& registry, InlineCommandServices services = {});

}  // namespace quillmere::app::commands
