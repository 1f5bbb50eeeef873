#pragma once

// The services the command bodies share, built once when the program starts and kept for the
// whole run; every command group is handed the ones it uses.

#include <map>
#include <memory>
#include <string>

#include "app/commands/application_icon_commands.h"
#include "app/dispatch/dispatcher.h"
#include "core/applications/catalog/inventory_capture.h"
#include "core/applications/uninstall/native_uninstall_wait.h"
#include "core/applications/uninstall/uninstall_catalog_cache.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/cleanup/special_cleaners.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_store.h"
#include "core/maintenance/maintenance_service.h"
#include "core/operations/area_services.h"
#include "core/operations/operation_notes.h"
#include "core/operations/sealed_plans.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "core/storage/analysis/session.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "core/storage/index/analysis_cache.h"
#include "core/storage/large_files/large_file_session.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/file_layout/layout_device.h"

namespace quillmere::app::run {

struct ProgramOptions {
  // Whether the program presents the Windows areas (over the stand-in machine on this host).
  bool windows_presented = false;
  // The program's folders, resolved once at start; every area that keeps files is handed them.
  // Without them (a start whose folders could not be resolved) those areas refuse to write.
  core::shared::storage_paths::StoragePaths storage{};
  // The home of the user the program runs for, absolute, as the folders were resolved from it: a
  // folder the user types from it ("~/Downloads") is taken there, and the duplicate scan of it, or
  // of a folder above it, leaves out the program files kept there. Empty when none is known.
  std::string home{};
  // The program's one clock, which the start builds (`platform::host::machine_clock()`): every
  // time-out, wait, throttle and stamp the services own reads it (the areas' through `area.time()`
  // and their process view, the elevation session's handshake and its helpers' waits, the scans'
  // device probe), so a test moves it instead of waiting. No default: a start that hands none does
  // not compile.
  platform::host::Clock clock;
  // What runs on the machine and how a process is asked to close, as every area sees it: the
  // start hands the machine's (`host_process_control_port(clock)`), a test its own children or a
  // fake, each built on `clock` above, whose pauses and steady time it then keeps. No default.
  platform::system_resources::ProcessView processes;
  // The Windows facilities (the stand-in machine on this host), opened once at start and kept for
  // the run; every area that reaches Windows is handed these. Without facilities (on `clock`) when
  // no machine could be opened. No default.
  platform::windows::api::WindowsApi windows;
};

struct ProgramServices {
  explicit ProgramServices(ProgramOptions options);

  ProgramOptions options;

  // The one registry of long operations: every area begins its operations here, so that a second
  // of a kind is refused and the cancel commands reach the running one. Its lock files go to the
  // program's runtime folder; a program without folders refuses every operation.
  core::shared::operations::OperationCoordinator coordinator;
  // Where every deletion notes its run before the item moves; named its file at start, once the
  // earlier run's stranded deletions are settled. The area's deleter notes in it.
  std::shared_ptr<core::filesystem::permanent_delete::FileDeletionJournal> deletion_journal =
      std::make_shared<core::filesystem::permanent_delete::FileDeletionJournal>();
  // The history of the program's changes, in its folders; every area writes its records here.
  std::shared_ptr<core::history::HistoryStore> history;
  // What every area that changes something runs on: the coordinator, the history, the program's
  // clock, the program's folders, the process view on that clock and the one deleter (this host's
  // file system and protected locations, noting in `deletion_journal`), handed to each area by
  // reference.
  core::operations::AreaServices area;
  // Starts the programs that show a path on the desktop.
  std::unique_ptr<platform::host::ProcessLauncher> launcher;
  // The program's one elevation session, through which every area starts its elevated helper, so
  // that one consent serves them all while the session lasts; its waits read the program's clock.
  platform::elevation::HelperLaunch elevation =
      platform::elevation::launch_through(platform::elevation::make_program_elevation_client(options.clock.steady()));
  // The icon files the page may have decoded: those of the last cleanup scan and uninstall catalog.
  std::shared_ptr<commands::ApplicationIconSources> icon_sources;
  // The installed applications, captured again only when the platform's revision changes.
  std::shared_ptr<core::applications::catalog::ApplicationInventoryCache> inventory;
  // The last uninstall catalog, which the uninstall commands act on.
  std::shared_ptr<core::applications::uninstall::ApplicationUninstallCatalogCache> uninstall_catalog;
  // The uninstall batch prepared and not yet carried out, which the page sends back to run.
  core::operations::PendingPlanSlot<std::string> uninstall_batches;
  // The threads the native uninstallers of this run wait on, joined when the services end.
  std::shared_ptr<core::applications::uninstall::UninstallWorkerThreads> uninstall_workers =
      std::make_shared<core::applications::uninstall::UninstallWorkerThreads>();
  // The maintenance tasks' catalog and running jobs, over the coordinator.
  core::maintenance::SystemMaintenanceService maintenance;
  // The folders earlier project scans found, which the project cleaners and the toolchain
  // cleaner read and save, in the program's data folder.
  std::shared_ptr<core::cleanup::project_roots::ProjectRootIndex> project_roots =
      std::make_shared<core::cleanup::project_roots::ProjectRootIndex>();
  // The cleaners beyond the rule catalog: command-line tools, application caches, model stores,
  // toolchains, the Windows system cleaners and the project artifacts of this host.
  core::cleanup::SpecialCleanerRegistry special_cleaners;
  // The digests of the duplicate scans of this run, reused while a file is unchanged.
  core::storage::duplicates::DuplicateHashCache duplicate_hashes;
  // The analyses' index of folder sizes, kept in step by every deletion.
  core::storage::index::AnalysisIndexCache analysis_index;
  // The finished analyses the open, reveal and delete commands check an entry against.
  std::shared_ptr<core::storage::analysis::AnalysisResultSessionStore> analysis_sessions =
      std::make_shared<core::storage::analysis::AnalysisResultSessionStore>();
  // The kept large-file results the filter, open, reveal and delete commands read.
  std::shared_ptr<core::storage::large_files::LargeFileSessions> large_file_sessions =
      std::make_shared<core::storage::large_files::LargeFileSessions>();
  // The current duplicate result the page, open, reveal and delete commands read.
  std::shared_ptr<core::storage::duplicates::DuplicateSessions> duplicate_sessions =
      std::make_shared<core::storage::duplicates::DuplicateSessions>();
  // The machine's volumes that list their whole file layout at once, which the analysis and the
  // large-file scan of a volume root read instead of walking it; none unless the Windows areas are
  // presented over a machine that has volumes.
  std::unique_ptr<platform::windows::file_layout::FileLayoutVolumes> layout_volumes;
};

// Builds the services of this host, each special cleaner registered.
[[nodiscard]] std::unique_ptr<ProgramServices> build_program_services(ProgramOptions options);

// How the areas whose platform changes many items in one call check, at start, the items an earlier
// run was stopped in: the startup entries, the settings and the uninstall registrations, read
// through the program's own facilities.
[[nodiscard]] std::map<core::history::OperationCategory, core::operations::StoppedItemJudge> stopped_item_judges(
    const ProgramServices& services);

// Registers the body of every command this build serves over `services`, which must outlive the
// registry. The shell's inline commands are registered by the run itself.
void register_program_commands(dispatch::CommandRegistry& registry, ProgramServices& services);

}  // namespace quillmere::app::run
