#include "app/run/program_services.h"

#include <string>
#include <utility>
#include <vector>

#include "app/commands/ai_commands.h"
#include "app/commands/app_update_commands.h"
#include "app/commands/application_icon_commands.h"
#include "app/commands/application_leftover_commands.h"
#include "app/commands/application_uninstall_commands.h"
#include "app/commands/cleanup_commands.h"
#include "app/commands/duplicate_file_commands.h"
#include "app/commands/feedback_commands.h"
#include "app/commands/file_icon_commands.h"
#include "app/commands/folder_listing_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/large_file_commands.h"
#include "app/commands/privacy_commands.h"
#include "app/commands/startup_commands.h"
#include "app/commands/storage_commands.h"
#include "app/commands/system_maintenance_commands.h"
#include "app/commands/system_settings_commands.h"
#include "app/product/service_overrides.h"
#include "app/resident/main_window_commands.h"
#include "app/resident/monitoring_commands.h"
#include "core/applications/uninstall/catalog_close.h"
#include "core/applications/uninstall/uninstall_execution.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "core/privacy/privacy_service.h"
#include "core/startup/startup_service.h"
#include "core/storage/file_layout/platform_layout.h"
#include "core/system_settings/service.h"
#include "platform/windows/local_volumes.h"
#include "platform/windows/system_folders.h"
#include "platform/windows/uninstall/registration_removal.h"

namespace quillmere::app::run {

namespace {

// The folders of this host that hold the presented machine's system drive and its user's profile,
// where they exist: a duplicate scan of one of them, or of a folder above one, has a broad root.
std::vector<std::string> presented_broad_folders(const platform::windows::api::WindowsApi& windows) {
  std::vector<std::string> folders;
  if (windows.paths == nullptr) return folders;
  std::vector<std::string> machine_paths{platform::windows::system_drive_root(windows)};
  if (auto profile =
          platform::windows::known_folder_path(windows, platform::windows::api::KnownFolder::Profile, "Profile")) {
    machine_paths.push_back(std::move(*profile));
  }
  for (const auto& path : machine_paths) {
    if (auto host = windows.paths->to_host_existing(path)) folders.push_back(host->string());
  }
  return folders;
}

// The host folder of the presented machine's user's profile, where it exists: the home a folder
// typed from "~" names under the Windows presentation.
std::optional<std::string> presented_home(const platform::windows::api::WindowsApi& windows) {
  if (windows.paths == nullptr) return std::nullopt;
  auto profile = platform::windows::known_folder_path(windows, platform::windows::api::KnownFolder::Profile, "Profile");
  if (!profile) return std::nullopt;
  auto host = windows.paths->to_host_existing(*profile);
  if (!host) return std::nullopt;
  return host->string();
}

// The presented machine's drives, each at the folder of this host that holds it.
std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError> machine_drive_folders(
    const platform::windows::api::WindowsApi& windows) {
  auto drives = platform::windows::windows_local_volumes(windows);
  if (!drives || windows.paths == nullptr) return drives;
  std::vector<platform::host::VolumeDetails> folders;
  for (auto& drive : *drives) {
    auto host = windows.paths->to_host_existing(drive.mount_point.string());
    if (!host) continue;
    drive.mount_point = std::move(*host);
    folders.push_back(std::move(drive));
  }
  return folders;
}

// The folders of this host that hold the presented machine's user profile and the user folders
// in it, where they exist: a duplicate scan offers none of them as a copy.
std::vector<std::string> presented_user_folders(const platform::windows::api::WindowsApi& windows) {
  std::vector<std::string> folders;
  if (windows.paths == nullptr) return folders;
  using platform::windows::api::KnownFolder;
  const auto profile = platform::windows::known_folder_path(windows, KnownFolder::Profile, "Profile");
  std::vector<std::string> machine_paths;
  if (profile) {
    machine_paths.push_back(*profile);
    for (const char* name : {"Documents", "Downloads", "Music", "Pictures", "Videos"}) {
      machine_paths.push_back(*profile + "\\" + name);
    }
  }
  if (auto desktop = platform::windows::known_folder_path(windows, KnownFolder::Desktop, "Desktop")) {
    machine_paths.push_back(std::move(*desktop));
  }
  for (const auto& path : machine_paths) {
    if (auto host = windows.paths->to_host_existing(path)) folders.push_back(host->string());
  }
  return folders;
}

// The registry's removal, its machine keys through the program's elevated helper.
core::applications::uninstall::RegistrationRemover registration_remover(
    const platform::windows::api::WindowsApi& windows, const platform::elevation::HelperLaunch& launch) {
  return [windows, elevated = platform::windows::uninstall::elevated_registration_removal(launch)](
             std::string_view id, bool preview, const std::stop_token& stop) {
    return platform::windows::uninstall::remove_application_registration(windows, id, preview, stop, elevated);
  };
}

// The uninstall catalog's sources over the program's inventory, which is captured again only when
// the platform's revision changes.
core::applications::uninstall::UninstallCatalogSources uninstall_catalog_sources(const ProgramServices& services) {
  auto sources = core::applications::uninstall::default_uninstall_catalog_sources(
      services.options.windows, services.options.storage, services.options.clock);
  sources.inventory =
      [inventory = services.inventory](const core::applications::catalog::InventoryCancellation& cancellation) {
        return inventory->capture(cancellation);
      };
  sources.revision =
      [inventory = services.inventory](const core::applications::catalog::InventoryCancellation& cancellation) {
        return inventory->current_revision(cancellation);
      };
  sources.kept_inventory = [inventory = services.inventory] { return inventory->kept(); };
  sources.running_uninstallers =
      [history = services.history,
       still_runs = core::applications::uninstall::uninstaller_lookup(services.area.processes())](
          const core::applications::uninstall::ApplicationUninstallCatalog& catalog) {
        return core::applications::uninstall::settle_running_uninstalls(*history, catalog, still_runs);
      };
  return sources;
}

}  // namespace

std::map<core::history::OperationCategory, core::operations::StoppedItemJudge> stopped_item_judges(
    const ProgramServices& services) {
  using core::history::OperationCategory;
  std::map<OperationCategory, core::operations::StoppedItemJudge> judges;
  const core::startup::StartupServiceContext startup{.windows = services.options.windows};
  judges[OperationCategory::startupManagement] = [startup](core::history::OperationRecord record,
                                                           const core::operations::StoppedItems& stopped) {
    return core::startup::judge_stopped_startup_change(std::move(record), stopped.checks, startup);
  };
  judges[OperationCategory::systemOptimization] =
      [settings = core::system_settings::default_settings_platform(services.options.windows, services.elevation)](
          core::history::OperationRecord record, const core::operations::StoppedItems& stopped) {
        return core::system_settings::judge_stopped_settings_change(std::move(record), stopped.checks, settings);
      };
  judges[OperationCategory::privacyCleanup] =
      [host =
           services.options.windows_presented ? core::shared::HostPlatform::windows : core::shared::HostPlatform::linux,
       windows = services.options.windows](core::history::OperationRecord record,
                                           const core::operations::StoppedItems& stopped) {
        const auto sources = core::privacy::default_privacy_platform(host, windows);
        return core::privacy::judge_stopped_privacy_cleanup(std::move(record), stopped.checks, *sources);
      };
  judges[OperationCategory::deepCleanup] = [](core::history::OperationRecord record,
                                              const core::operations::StoppedItems& stopped) {
    return core::cleanup::judge_stopped_cleanup(std::move(record), stopped);
  };
  judges[OperationCategory::applicationUninstall] =
      [sources = uninstall_catalog_sources(services),
       still_runs = core::applications::uninstall::uninstaller_lookup(services.area.processes())](
          core::history::OperationRecord record, const core::operations::StoppedItems& stopped) {
        return core::applications::uninstall::judge_stopped_uninstall(
            std::move(record), stopped,
            [&sources] {
              return core::applications::uninstall::build_application_uninstall_catalog(0, false, {}, {}, sources);
            },
            still_runs);
      };
  return judges;
}

void register_program_commands(dispatch::CommandRegistry& registry, ProgramServices& services) {
  // Each feature adds its group's registration here as it lands.
  commands::StorageCommandServices storage;
  storage.analysis.cache = &services.analysis_index;
  storage.sessions = services.analysis_sessions;
  storage.large_file_sessions = services.large_file_sessions;
  storage.duplicate_sessions = services.duplicate_sessions;
  if (services.layout_volumes) {
    storage.analysis.platform_layout = core::storage::file_layout::file_layout_analyzer(*services.layout_volumes,
                                                                                       services.area.time().steady());
  }
  // A folder may be typed from the home ("~/Downloads"), and under the Windows switch as that
  // machine names it ("D:" and below), the home then being its user's.
  const std::string typed_home = services.options.windows_presented
                                     ? presented_home(services.options.windows).value_or(services.options.home)
                                     : services.options.home;
  const auto machine_folders = commands::typed_folder_resolver(
      typed_home, services.options.windows_presented
                                 ? commands::machine_folder_resolver(services.options.windows.paths)
                                 : commands::MachineFolderResolver{});
  storage.machine_folders = machine_folders;
  // A folder left out of a scan is typed the same ways, and may not exist yet.
  const auto excluded_folders = commands::typed_folder_resolver(
      typed_home,
      services.options.windows_presented
          ? commands::machine_folder_resolver(services.options.windows.paths, commands::MachineFolders::also_missing)
          : commands::MachineFolderResolver{});
  storage.excluded_folders = excluded_folders;
  if (services.options.windows_presented && services.options.windows.paths != nullptr) {
    // And shown as that machine names it: the drive's folders are what the user calls "D:\".
    storage.analysis.presented_path = [paths = services.options.windows.paths](const std::string& native) {
      return paths->to_windows(std::filesystem::path(native));
    };
  }
  if (services.options.windows_presented) storage.presented_machine = &services.options.windows;
  commands::register_storage_commands(registry, services.area, *services.launcher, storage);
  // Each device is probed once for the session, on the program's clock; both scans plan their
  // workers by its verdict.
  const platform::host::DeviceAccessProber probe_device =
      [probes = std::make_shared<platform::host::DeviceAccessMemory>(services.options.clock.steady())](
          const std::filesystem::path& root) { return probes->probe(root); };
  commands::CleanupCommandServices cleanup{.icon_sources = *services.icon_sources,
                                           .execution = {.cleanup = core::cleanup::host_cleanup_services()}};
  cleanup.execution.cleanup.probe_device = probe_device;
  cleanup.execution.cleanup.cleaners = &services.special_cleaners;
  cleanup.windows_presented = services.options.windows_presented;
  cleanup.elevated_disk_cleanup = core::cleanup::windows_system::helper_elevated_disk_cleanup(services.elevation);
  cleanup.execution.cleanup.installed_applications = [inventory = services.inventory] {
    return inventory->capture({}).inventory;
  };
  if (services.options.windows_presented) {
    // The Windows rules, over the stand-in machine's folders and installed programs.
    cleanup.execution.cleanup =
        core::cleanup::windows_rule_services(std::move(cleanup.execution.cleanup), services.options.windows);
    // Its volumes are the machine's drives, which the page chooses as the disk listing names them
    // and the scan walks in the folders that hold them.
    cleanup.volume_folders = commands::machine_folder_resolver(services.options.windows.paths);
    cleanup.execution.cleanup.list_volumes = [windows = services.options.windows] {
      return machine_drive_folders(windows);
    };
  }
  commands::register_cleanup_commands(registry, services.area, std::move(cleanup));
  // Deleting selected large files keeps the analysis's cached sizes in step.
  commands::LargeFileCommandServices large_files;
  large_files.sessions = services.large_file_sessions;
  large_files.deletion.cache = &services.analysis_index;
  if (services.layout_volumes) {
    large_files.scan.producer = core::storage::file_layout::file_layout_candidate_producer(
        *services.layout_volumes, services.area.time().steady());
  }
  large_files.machine_folders = machine_folders;
  large_files.excluded_folders = excluded_folders;
  large_files.home = services.options.home;
  if (services.options.windows_presented) large_files.presented_machine = &services.options.windows;
  commands::register_large_file_commands(registry, services.area, *services.launcher, std::move(large_files));
  commands::DuplicateFileCommandServices duplicates;
  duplicates.sessions = services.duplicate_sessions;
  duplicates.scan.cache = &services.duplicate_hashes;
  duplicates.scan.list_volumes = platform::host::list_local_volumes;
  duplicates.scan.probe_device = probe_device;
  duplicates.scan.home_folder = services.options.home;
  if (services.options.windows_presented) {
    duplicates.scan.presented_broad_folders = [windows = services.options.windows] {
      return presented_broad_folders(windows);
    };
  }
  duplicates.scan.kept_folders = [home = services.options.home, windows = services.options.windows,
                                  presented = services.options.windows_presented] {
    return commands::duplicate_kept_folders(home, presented ? presented_user_folders(windows)
                                                            : std::vector<std::string>{});
  };
  duplicates.deletion.hash_cache = &services.duplicate_hashes;
  duplicates.deletion.cache = &services.analysis_index;
  duplicates.machine_folders = machine_folders;
  duplicates.excluded_folders = excluded_folders;
  commands::register_duplicate_file_commands(registry, services.area, *services.launcher, std::move(duplicates));
  commands::register_history_commands(registry, {.store = services.history});
  auto settings = core::system_settings::default_settings_platform(services.options.windows, services.elevation);
  commands::register_system_settings_commands(
      registry, core::system_settings::make_system_settings_state(std::move(settings), services.area),
      services.options.windows);
  commands::register_system_maintenance_commands(registry, {.service = &services.maintenance});
  commands::register_app_update_commands(registry, services.area.time());
  const auto overrides = product::service_overrides();
  auto assistant = std::make_shared<core::assistant::AssistantServices>(
      core::assistant::AssistantServices{.clock = services.area.time(), .storage = services.options.storage});
  if (overrides.ai_service_origin) {
    assistant->official = {*overrides.ai_service_origin, *overrides.ai_service_signing_key,
                           product::kTestAiServiceKeyId, product::kTestAiServiceSchemeLabel};
    assistant->transport =
        core::assistant::make_curl_https_transport(services.area.time().steady(), {.ca_file = overrides.ca_file});
  }
  commands::register_ai_commands(registry, std::move(assistant));
  commands::register_feedback_commands(registry,
                                       {services.area.time(), overrides.feedback_origin, overrides.ca_file});
  commands::register_folder_listing_commands(registry, machine_folders);
  resident::register_main_window_commands(registry);
  resident::register_resident_monitoring_commands(registry, services.area.processes());
  commands::register_file_icon_commands(
      registry, platform::file_icon::host_file_icon_sources(platform::file_icon::installed_icon_decoder(services.area.time())));
  commands::register_application_icon_commands(
      registry,
      {.sources = *services.icon_sources,
       .decode = commands::installed_application_icon_decode(services.options.windows, services.area.time())});
  commands::StartupCommandServices startup{
      .context = {.helper_launch = services.elevation, .windows = services.options.windows}};
  commands::register_startup_commands(registry, services.area, std::move(startup));
  auto uninstall_sources = uninstall_catalog_sources(services);
  commands::register_application_uninstall_commands(
      registry, services.area,
      {.cache = *services.uninstall_catalog,
       .icon_sources = *services.icon_sources,
       .sources = std::move(uninstall_sources),
       .run_native = commands::platform_native_uninstall(services.uninstall_workers, services.options.windows,
                                                         {.launch = services.elevation}, services.options.clock),
       .remove_registration = registration_remover(services.options.windows, services.elevation),
       .prepared_batches = services.uninstall_batches,
       .windows = services.options.windows});
  core::privacy::PrivacyServiceDependencies privacy{
      .host_platform = services.options.windows_presented ? core::shared::HostPlatform::windows
                                                          : core::shared::HostPlatform::linux,
      .windows = services.options.windows};
  if (services.options.windows_presented) {
    // The applications whose traces wait for their close run on the machine the view presents,
    // as the uninstall view reads them: its process list, which tells no command lines.
    auto machine = core::applications::uninstall::catalog_machine_close_services(services.options.windows,
                                                                                 services.options.clock)
                       .port;
    machine.arguments = [](const platform::system_resources::ProcessIdentity&) {
      return std::optional<std::vector<std::string>>();
    };
    privacy.processes = std::move(machine);
  }
  commands::register_privacy_commands(
      registry, {.service = std::make_shared<core::privacy::PrivacyService>(std::move(privacy), services.area)});
  commands::register_application_leftover_commands(
      registry, services.area,
      {.service = std::make_shared<core::applications::leftovers::ApplicationLeftoverService>(
           core::applications::leftovers::default_leftover_scan_sources(
               services.options.windows, services.options.storage, services.options.clock),
           services.area),
       .catalog_cache = *services.uninstall_catalog,
       .close = core::applications::uninstall::catalog_machine_close_services(services.options.windows,
                                                                              services.options.clock)});
}

}  // namespace quillmere::app::run
