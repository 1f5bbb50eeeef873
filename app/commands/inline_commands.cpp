#include "app/commands/inline_commands.h"

#include <array>
#include <chrono>
#include <system_error>

#include "platform/command/controlled_command.h"

namespace quillmere::app::commands {

using core::shared::operations::OperationKind;

namespace {

constexpr std::array<KindCancellation, 14> kCancellations = {{
    {"cancel_cleanup_scan", OperationKind::cleanup_scan},
    {"cancel_analysis", OperationKind::analysis},
    {"cancel_large_files", OperationKind::large_files},
    {"cancel_duplicate_files", OperationKind::duplicate_files},
    {"cancel_application_uninstall_catalog_scan", OperationKind::application_scan},
    {"cancel_application_uninstall_execution", OperationKind::applications},
    {"cancel_application_leftovers", OperationKind::application_leftover_cleanup},
    {"cancel_cleanup_execution", OperationKind::cleanup},
    {"cancel_startup_catalog_scan", OperationKind::startup_scan},
    {"cancel_startup_change", OperationKind::startup_change},
    {"cancel_system_settings_scan", OperationKind::system_settings_scan},
    {"cancel_system_maintenance_scan", OperationKind::system_maintenance_scan},
    {"cancel_privacy_scan", OperationKind::privacy_scan},
    {"cancel_privacy_execution", OperationKind::privacy_execution},
}};

constexpr std::string_view kDistribution = "portable";

}  // namespace

std::span<const KindCancellation> kind_cancellations() noexcept { return kCancellations; }

std::expected<void, std::string> open_folder_in_file_manager(const std::filesystem::path& folder) {
  namespace command = platform::command;
  auto opener = command::find_system_executable("xdg-open");
  if (!opener) return std::unexpected(std::string("no file manager opener (xdg-open) is installed"));
  command::ControlledCommandRequest request;
  request.command_id = "open_application_log_directory";
  request.executable = std::move(*opener);
  // The folder is one argument; no shell ever reads it.
  request.arguments = {folder.string()};
  request.options.timeout = std::chrono::seconds(10);
  auto output = command::run_controlled_command(request);
  if (!output) {
    return std::unexpected("xdg-open failed: " +
                           std::string(command::controlled_command_error_kind_name(output.error())));
  }
  if (output->exit_code != 0) return std::unexpected("xdg-open exited with " + std::to_string(output->exit_code));
  return {};
}

void register_inline_commands(dispatch::CommandRegistry& registry, InlineCommandServices services) {
  auto* coordinator = services.coordinator != nullptr ? services.coordinator
                                                      : &core::shared::operations::process_operation_coordinator();
  for (const KindCancellation& cancellation : kCancellations) {
    registry.add(cancellation.command, [coordinator, kind = cancellation.kind](dispatch::CommandCall& call) {
      coordinator->cancel_operation_of_kind(kind);
      call.resolve_null();
    });
  }

  registry.add("get_app_distribution", [](dispatch::CommandCall& call) { call.resolve_string(kDistribution); });

  registry.add("resident_quit", [](dispatch::CommandCall& call) {
    // Only queued here: the loop ends after this handler has answered.
    call.app().exit(0);
    call.resolve_null();
  });

  FolderOpener open_folder = services.open_folder ? std::move(services.open_folder) : open_folder_in_file_manager;
  registry.add("open_application_log_directory", [open_folder](dispatch::CommandCall& call) {
    const std::filesystem::path folder = call.app().paths().log;
    std::error_code ignored;
    // The folder exists once the log has a file; a fresh one is made so the opener has a target.
    std::filesystem::create_directories(folder, ignored);
    auto opened = open_folder(folder);
    if (!opened) return (void)call.reject(command_error_from_failure(call.name(), opened.error()));
    call.resolve_null();
  });
}

}  // namespace quillmere::app::commands
