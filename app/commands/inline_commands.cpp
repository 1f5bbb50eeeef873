#include "app/commands/inline_commands.h"

#include <array>

#include "core/filesystem/file_manager/file_manager_commands.h"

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

  platform::linux::file_manager::ProcessLauncher* launcher =
      services.launcher != nullptr ? services.launcher : &platform::linux::file_manager::host_process_launcher();
  registry.add("open_application_log_directory", [launcher](dispatch::CommandCall& call) {
    platform::linux::file_manager::FileManagerOpener opener(*launcher);
    auto opened = core::filesystem::file_manager::open_application_log_directory(opener);
    if (!opened) return (void)call.reject(command_error_from_failure(call.name(), opened.error()));
    call.resolve_null();
  });
}

}  // namespace quillmere::app::commands
