#include "app/run/setup.h"

#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/operations/operation_notes.h"
#include "core/shared/log/logger.h"

namespace quillmere::app::run {

namespace log = core::shared::log;
namespace storage = core::shared::storage_paths;

bool launched_with_background_argument(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--background") return true;
  }
  return false;
}

std::expected<storage::ApplicationStoragePaths, std::string> setup_application_storage_paths(
    const SetupInputs& inputs) {
  auto paths = inputs.resolve_storage_paths
                   ? inputs.resolve_storage_paths()
                   : storage::build_linux_application_storage_paths(storage::xdg_environment_from_process());
  if (!paths) return std::unexpected(paths.error().display_text());
  if (auto checked = storage::StoragePaths::configure(*paths); !checked) {
    return std::unexpected(checked.error().display_text());
  }
  // The Windows facilities stand on this machine; without it they fail one by
  // one, which is no reason to keep the rest of the application from starting.
  if (inputs.standin_machine_failure) {
    log::warn(kShellLogTarget, "standin_machine_unavailable",
              {{"error", log::bounded_error_text(*inputs.standin_machine_failure)}});
  }
  // Deletions an earlier run did not live to end are finished or put back before any new one
  // can start; from then on the engine notes each run before moving its item. Then every change
  // an earlier run was killed in gets its history record from its note.
  const auto deletion_journal = paths->data_directory / core::filesystem::permanent_delete::kStrandedDeletionsFileName;
  const auto settled = core::filesystem::permanent_delete::recover_deletion_journal(
      deletion_journal, inputs.clock, core::filesystem::permanent_delete::host_deletion_file_system());
  if (inputs.deletion_journal) inputs.deletion_journal->keep_in(deletion_journal);
  core::operations::NoteRecovery recovered;
  if (inputs.history) {
    recovered.save = [history = inputs.history](core::history::OperationRecord record) {
      return core::operations::save_recovered_record(*history, std::move(record));
    };
  }
  recovered.judges = inputs.note_judges;
  (void)core::operations::recover_operation_notes(core::operations::operation_notes_folder(paths->data_directory),
                                                  settled.deleted_targets, recovered, inputs.clock);
  if (inputs.coordinator) core::operations::keep_program_notes(*inputs.coordinator, paths->data_directory);
  return *paths;
}

std::expected<void, platform::error::PlatformError> setup_hook(const SetupInputs& inputs,
                                                               desktop::host::AppHandle& app) {
  const ShellServices& services = inputs.services;
  log::info(kShellLogTarget, "application_started",
            {{"version", app.context().package_information.version_text}, {"distribution", kDistribution}});
  if (inputs.check.version) {
    log::info(
        kShellLogTarget, "webview_runtime_version",
        {{"platform", inputs.check.platform}, {"engine", inputs.check.engine}, {"version", *inputs.check.version}});
  } else if (inputs.check.engine_not_loaded) {
    log::info(kShellLogTarget, "webview_runtime_not_loaded",
              {{"platform", inputs.check.platform},
               {"engine", inputs.check.engine},
               {"reason", log::bounded_error_text(inputs.check.version.error().diagnostic)}});
  } else {
    log::warn(kShellLogTarget, "webview_runtime_version_failed",
              {{"platform", inputs.check.platform},
               {"engine", inputs.check.engine},
               {"error", log::bounded_error_text(inputs.check.version.error().diagnostic)}});
  }
  if (inputs.check.update_required) {
    log::warn(kShellLogTarget, "webview_runtime_update_required", {{"minimum", kMinimumWebviewRuntime}});
    if (services.show_webview_runtime_update_dialog) services.show_webview_runtime_update_dialog(app, inputs.check);
    return {};
  }

  auto paths = setup_application_storage_paths(inputs);
  if (!paths) return std::unexpected(desktop::host::setup_failure(std::move(paths.error())));
  app.manage(std::make_shared<storage::StoragePaths>(storage::StoragePaths::configure(*paths).value()));

  if (services.start_resident) {
    if (auto started = services.start_resident(app); !started) {
      return std::unexpected(desktop::host::setup_failure(std::move(started.error().diagnostic)));
    }
  }
  if (services.start_app_update_scheduler) services.start_app_update_scheduler(app);
  if (services.start_feedback_drafts) {
    // The application's local data folder holds the drafts' own folder.
    const std::filesystem::path local_data = paths->data_directory;
    // Earlier runs' drafts go through the program's deleter, noted in its journal like any removal.
    const auto journal = inputs.deletion_journal
                             ? inputs.deletion_journal
                             : std::make_shared<core::filesystem::permanent_delete::FileDeletionJournal>(
                                   local_data / core::filesystem::permanent_delete::kStrandedDeletionsFileName);
    if (auto drafts =
            services.start_feedback_drafts(app, local_data, core::filesystem::permanent_delete::host_deleter(journal));
        !drafts) {
      return std::unexpected(std::move(drafts.error()));
    }
  }

  const bool background = launched_with_background_argument(inputs.arguments);
  const bool resident = services.is_resident_enabled && services.is_resident_enabled(app);
  if (background && resident) {
    log::info(kShellLogTarget, "background_launch_ready");
    return {};
  }
  const std::string_view source = background ? kLoginLaunch : kManualLaunch;
  auto opened = services.open_main_window ? services.open_main_window(app, kMainDestination, source)
                                          : show_configured_main_window(app);
  if (!opened) return std::unexpected(desktop::host::setup_failure(std::move(opened.error())));
  return {};
}

}  // namespace quillmere::app::run
