#include "app/commands/cleanup_commands.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/commands/call_helpers.h"
#include "app/events/desktop_events.h"
#include "core/cleanup/close_applications.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "core/shared/processes/application_close.h"
#include "core/shared/processes/running_process_index.h"

namespace quillmere::app::commands {

namespace cleanup = core::cleanup;

ApplicationCloseAnswer application_close_answer(const core::shared::processes::ApplicationCloseResult& r) {
  ApplicationCloseAnswer answer{std::string(core::shared::processes::application_close_mode_name(r.mode)),
                                r.matched_process_count,
                                r.requested_process_count,
                                r.remaining_process_count,
                                r.failed_target_count,
                                {},
                                r.elapsed_ms};
  for (const auto& target : r.targets) {
    answer.targets.push_back(
        {target.target_id,
         target.status == core::shared::processes::ApplicationCloseTargetStatus::Completed ? "completed" : "failed",
         target.matched_process_count, target.requested_process_count, target.remaining_processes});
  }
  return answer;
}

namespace {

// The selected volumes of a scope as the folders they are walked in.
void to_volume_folders(std::optional<cleanup::CleanupScanScope>& scope, const MachineFolderResolver& resolve) {
  if (!scope || !resolve) return;
  if (auto* volumes = std::get_if<cleanup::SelectedVolumesScanScope>(&*scope)) {
    for (auto& mount : volumes->volume_mount_points) mount = machine_folder_or_text(resolve, std::move(mount));
  }
}

}  // namespace

void register_cleanup_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               CleanupCommandServices services) {
  // What runs is what the program's services see, for the scan's guards, the run's and the close.
  if (!services.execution.cleanup.capture_processes) {
    services.execution.cleanup.capture_processes = [&area] {
      return core::shared::processes::capture_running_process_index(area.processes(), {});
    };
  }
  if (!services.execution.cleanup.files_in_use) {
    services.execution.cleanup.files_in_use =
        [&area]() -> std::expected<std::vector<platform::host::FileIdentity>, std::string> {
      auto held = platform::system_resources::files_in_use(area.processes());
      if (!held) return std::unexpected(held.error().diagnostic);
      return std::move(*held);
    };
  }
  registry.add(
      kScanCleanupCandidates,
      [context = services.execution.cleanup, &icon_sources = services.icon_sources, volumes = services.volume_folders,
       &area](dispatch::CommandCall& call,
              ScanCleanupCandidatesArguments args) -> dispatch::Outcome<dispatch::Written<cleanup::CleanupScanResult>> {
        to_volume_folders(args.scan_scope, volumes);
        auto result =
            cleanup::scan_cleanup_candidates(args.scan_scope, args.excluded_paths.value_or(std::vector<std::string>{}),
                                             events::emit_cleanup_scan_progress(call.app()), area.coordinator(), context,
                                             area.time());
        if (!result) return dispatch::refused(std::move(result.error()));
        // The page asks for these icons next; only paths the scan itself resolved are served.
        for (const auto& icon : result->application_icons) icon_sources.admit(icon.icon_path);
        return written_lossily(*result);
      });

  registry.add(kExecuteCleanup,
               [context = services.execution, volumes = services.volume_folders, &area](
                   dispatch::CommandCall& call,
                   ExecuteCleanupArguments args) -> dispatch::Outcome<dispatch::Written<cleanup::CleanupExecutionResult>> {
                 to_volume_folders(args.scan_scope, volumes);
                 auto app = call.app();
                 auto result = cleanup::execute_cleanup(
                     std::move(args.request), args.scan_scope, args.excluded_paths.value_or(std::vector<std::string>{}),
                     std::move(args.deep_cleanup_operation_id),
                     [app](const cleanup::CleanupExecutionProgressEvent& event) {
                       events::emit_desktop_event(app, events::kCleanupExecutionProgress, event);
                     },
                     context, area);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 return written_lossily(*result);
               });

  registry.add(
      kScanWindowsPreviousInstallationsWithPrivileges,
      [elevated = services.elevated_disk_cleanup, presented = services.windows_presented](dispatch::CommandCall&, dispatch::NoArguments)
          -> dispatch::Outcome<dispatch::Written<cleanup::CleanupRuleScanResult>> {
        // Where the Windows areas are not presented there is nothing to measure, and
        // no administrator prompt may be started for it.
        if (!presented) {
          return dispatch::refused(core::shared::error::core_error_from_platform_error(
              platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                   "previous Windows installations exist only on Windows")));
        }
        auto result = cleanup::windows_system::scan_windows_previous_installations_with_privileges(elevated);
        if (!result) return dispatch::refused(std::move(result.error()));
        return written_lossily(*result);
      });

  registry.add(kCheckCustomCleanupRoots,
               [context = services.execution.cleanup](dispatch::CommandCall&, CheckCustomCleanupRootsArguments args)
                   -> dispatch::Outcome<dispatch::Written<std::vector<CustomCleanupRootRefusalAnswer>>> {
                 const auto unfit = [](const std::string& root) {
                   return root.size() > 4096 || root.find('\0') != std::string::npos;
                 };
                 if (args.roots.size() > kCheckedCustomRootLimit || std::ranges::any_of(args.roots, unfit)) {
                   return dispatch::refused(core::shared::error::make_core_error(
                       core::shared::error::CoreErrorCode::InvalidInput, "custom cleanup folders to check are invalid"));
                 }
                 const auto services = cleanup::complete_cleanup_services(context);
                 std::vector<CustomCleanupRootRefusalAnswer> answer;
                 for (auto& refused : cleanup::rules::check_custom_cleanup_roots(args.roots, *services.root_checker)) {
                   answer.push_back(
                       {std::move(refused.path),
                        refused.reason ? std::string(core::shared::error::core_error_reason_name(*refused.reason))
                                       : std::string("unchecked"),
                        refused.protection});
                 }
                 return written_lossily(answer);
               });

  registry.add(kCloseCleanupApplications,
               [context = services.execution.cleanup, &area](dispatch::CommandCall&,
                                                             CloseCleanupApplicationsArguments args)
                   -> dispatch::Outcome<dispatch::Written<ApplicationCloseAnswer>> {
                 auto result =
                     cleanup::close_cleanup_rule_applications(
                         args.request.rule_ids, args.request.mode, area.coordinator(), context,
                         [&area](const auto& targets, auto mode) {
                           return core::shared::processes::close_application_targets(targets, mode,
                                                                                     area.processes());
                         },
                         area.time());
                 if (!result) return dispatch::refused(std::move(result.error()));
                 return written_lossily(application_close_answer(*result));
               });
}

}  // namespace quillmere::app::commands
