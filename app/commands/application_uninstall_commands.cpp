#include "app/commands/application_uninstall_commands.h"

#include <algorithm>
#include <limits>
#include <set>

#include "app/commands/call_helpers.h"
#include "app/dispatch/command_error.h"
#include "app/events/desktop_events.h"
#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "core/applications/catalog/inventory_probes.h"
#include "core/applications/uninstall/native_uninstall_wait.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/installed_apps_settings.h"
#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::app::commands {

namespace uninstall = core::applications::uninstall;

namespace {

namespace catalog = core::applications::catalog;

constexpr std::string_view kUninstallCommandsLog = "quillmere_lib::commands::applications";

// A batch is tied to the catalog revision it was planned from, not to a time: it waits until run or replaced.
constexpr std::uint64_t kBatchNeverExpires = std::numeric_limits<std::uint64_t>::max();

// The page sends back only the batch it prepared last, so a batch under another id is as unknown as one run already.
constexpr core::operations::RefusalTable<core::operations::PendingPlanRefusal, 4> kBatchRefusals{{{
    {core::operations::PendingPlanRefusal::unknown, "unknown_plan",
     "the plan is unknown or was already carried out; prepare it again"},
    {core::operations::PendingPlanRefusal::replaced, "unknown_plan",
     "the plan is unknown or was already carried out; prepare it again"},
    {core::operations::PendingPlanRefusal::expired, "expired_plan", "the plan expired; prepare it again"},
    {core::operations::PendingPlanRefusal::stale, "stale_revision",
     "the plan was made from an older state; prepare it again"},
}}};
constexpr std::string_view kBatchDigestMismatch = "the plan does not match its digest";
using core::shared::error::CoreError;

// Whether a process of the application runs: by its known executables when it
// has any, else by its name keys.
std::expected<bool, std::string> close_target_runs(const uninstall::UninstallCloseTarget& target,
                                                   const uninstall::UninstallCatalogSources& sources) {
  if (!sources.processes) return std::unexpected(std::string("application process identity is unavailable"));
  const auto processes = sources.processes([] { return false; });
  if (!processes) return std::unexpected(processes.error());
  namespace path = platform::windows::path;
  if (!target.executable_paths.empty()) {
    std::set<std::string> wanted;
    for (const auto& executable : target.executable_paths) wanted.insert(path::normalize_windows_path(executable));
    return std::ranges::any_of(*processes, [&](const catalog::RunningProcess& process) {
      return process.executable_path && wanted.contains(path::normalize_windows_path(*process.executable_path));
    });
  }
  std::set<std::string> wanted;
  for (const auto& key : target.process_keys) {
    for (auto& k : catalog::application_path_keys(key)) wanted.insert(std::move(k));
  }
  return std::ranges::any_of(*processes, [&](const catalog::RunningProcess& process) {
    return std::ranges::any_of(catalog::process_match_keys(process), [&](const auto& k) { return wanted.contains(k); });
  });
}

uninstall::RegistrationStateQuery platform_registration_state(const platform::windows::api::WindowsApi& windows) {
  return [windows](const uninstall::NativeUninstallCommand& target) {
    return platform::windows::uninstall::query_native_uninstall_registration_state(windows, target);
  };
}

CoreError operation_failed(std::string message) {
  return core::shared::error::make_core_error(core::shared::error::CoreErrorCode::OperationFailed, std::move(message));
}

CoreError plan_refused(std::string message) {
  return core::shared::error::make_core_error(core::shared::error::CoreErrorCode::InvalidInput, std::move(message));
}

void log_application_uninstall_details(const uninstall::ApplicationUninstallCatalogCache& cache,
                                       std::string_view application_id, std::string_view catalog_revision) {
  if (!base::log::enabled(base::log::Level::Info)) return;
  // Any catalog of that revision will do, also one that no longer prepares a batch.
  const auto catalog = cache.read_uninstall_catalog_cache(catalog_revision, false);
  if (!catalog) return;
  const auto found =
      std::ranges::find(catalog->candidates, application_id, &uninstall::ApplicationUninstallCandidate::application_id);
  if (found == catalog->candidates.end()) return;
  base::log::info(kUninstallCommandsLog, "application_uninstall_details_opened",
                  {{"application_id", found->application_id},
                   {"application_name", base::text::truncated_text(found->name, base::text::kLogTextLimit)},
                   {"capability", uninstall::capability_debug_name(found->capability)},
                   {"record_state", uninstall::record_state_debug_name(found->record_state)},
                   {"system_kind", uninstall::system_kind_debug_name(found->system_kind)},
                   {"reason", uninstall::diagnostic_log_name(found->uninstall_diagnostic)}});
}

}  // namespace

NativeUninstallRun platform_native_uninstall(std::shared_ptr<uninstall::UninstallWorkerThreads> workers,
                                             platform::windows::api::WindowsApi windows,
                                             platform::windows::uninstall::ElevatedUninstallOptions elevated,
                                             const platform::host::Clock& clock) {
  return [workers = std::move(workers), windows = std::move(windows), elevated = std::move(elevated), clock](
             const uninstall::NativeComponentInspection& inspection, const std::string& plan_id,
             const std::stop_token& stop, const uninstall::UninstallerStarted& started) {
    return uninstall::wait_for_native_uninstaller(
        *workers, inspection, plan_id, stop,
        [elevated, windows](const uninstall::NativeUninstallCommand& target, const std::stop_token& shutdown,
                            const uninstall::UninstallerStarted& launched) {
          return platform::windows::uninstall::run_native_uninstall(windows, target, shutdown, elevated, launched);
        },
        started, clock);
  };
}

void register_application_uninstall_commands(dispatch::CommandRegistry& registry,
                                             const core::operations::AreaServices& area,
                                             ApplicationUninstallCommandServices services) {
  registry.add(kPrepareApplicationUninstallBatch,
               [services, &area](dispatch::CommandCall&, PrepareApplicationUninstallBatchArguments args)
                   -> dispatch::Outcome<dispatch::Written<uninstall::ApplicationUninstallBatchPreparation>> {
                 if (auto valid = uninstall::validate_uninstall_batch_selection(args.selections); !valid) {
                   return dispatch::refused(plan_refused(std::move(valid.error())));
                 }
                 auto guard = area.coordinator().begin_operation(
                     core::shared::operations::OperationKind::application_preparation);
                 if (!guard) return dispatch::refused(std::move(guard.error()));
                 // The reviewed catalog stands in for a scan only while it is still the one execution may start from;
                 // otherwise the batch is planned against a fresh scan and carries that scan's revision.
                 auto catalog = services.cache.read_uninstall_catalog_cache(args.catalog_revision, true);
                 if (catalog) {
                   base::log::info(kUninstallCommandsLog, "application_uninstall_prepare_catalog_cache_hit");
                 } else {
                   base::log::info(kUninstallCommandsLog, "application_uninstall_prepare_catalog_cache_miss");
                   auto scanned = uninstall::build_application_uninstall_catalog(
                       guard->operation_id(), false, {}, guard->cancellation_token(), services.sources);
                   if (!scanned) return dispatch::refused(std::move(scanned.error()));
                   catalog = std::move(*scanned);
                 }
                 // An uninstaller an earlier run left running still works on it: nothing to plan.
                 for (const auto& selection : args.selections) {
                   const auto candidate = std::ranges::find(catalog->candidates, selection.application_id,
                                                            &uninstall::ApplicationUninstallCandidate::application_id);
                   if (candidate != catalog->candidates.end() &&
                       candidate->capability == uninstall::ApplicationUninstallCapability::uninstallerRunning) {
                     return dispatch::refused(plan_refused("the application's uninstaller is still running"));
                   }
                 }
                 auto prepared =
                     uninstall::plan_uninstall_batch(guard->operation_id(), args.selections, *catalog,
                                                     platform_registration_state(services.windows), area.time());
                 if (!prepared) return dispatch::refused(operation_failed(std::move(prepared.error())));
                 services.prepared_batches.put(prepared->plan.batch_id, kBatchNeverExpires, prepared->plan.batch_hash,
                                                prepared->plan.catalog_revision);
                 guard->mark_completed();
                 return written_lossily(*prepared);
               });
  registry.add(
      kExecuteApplicationUninstallBatch,
      [services, &area](dispatch::CommandCall& call, ExecuteApplicationUninstallBatchArguments args)
          -> dispatch::Outcome<dispatch::Written<uninstall::ApplicationUninstallBatchResult>> {
        const auto& sources = services.sources;
        uninstall::UninstallBatchServices run;
        run.scan_catalog = [&sources](std::uint64_t operation_id, const std::stop_token& stop) {
          return uninstall::build_application_uninstall_catalog(operation_id, false, {}, stop, sources);
        };
        run.query_state = platform_registration_state(services.windows);
        run.execution.target_running = [&sources](const uninstall::UninstallCloseTarget& target) {
          return close_target_runs(target, sources);
        };
        run.execution.run_native = services.run_native;
        auto app = call.app();
        run.progress = [app](const uninstall::ApplicationUninstallExecutionProgressEvent& event) {
          events::emit_desktop_event(app, events::kApplicationUninstallExecutionProgress, event);
        };
        // The authorization prompt is carried for the page's sake; the run asks for rights
        // per application, as each uninstaller needs them.
        // A batch is carried out once: the page sends the plan back, so only a plan this group
        // prepared and has not yet run is taken. A dry run changes nothing and takes nothing, and a
        // plan altered on the way back is refused by the run without using up the prepared one.
        if (!args.dry_run && uninstall::verify_application_uninstall_batch_plan(args.plan)) {
          auto taken = services.prepared_batches.take(args.plan.batch_id, 0, args.plan.catalog_revision);
          // A plan never prepared, already carried out or replaced since is refused as sent: sending
          // it again cannot succeed. One that has aged (made from an older catalog) failed as the
          // other expired results do; both ask the page to prepare a new one.
          if (!taken) {
            using core::operations::PendingPlanRefusal;
            const bool aged = taken.error() == PendingPlanRefusal::expired || taken.error() == PendingPlanRefusal::stale;
            return dispatch::refused(aged ? kBatchRefusals.error(taken.error()) : kBatchRefusals.invalid(taken.error()));
          }
          if (*taken != args.plan.batch_hash) return dispatch::refused(plan_refused(std::string(kBatchDigestMismatch)));
        }
        auto result = uninstall::run_application_uninstall_batch(args.plan, args.dry_run, run, area);
        if (!result) return dispatch::refused(std::move(result.error()));
        // The page keeps showing this catalog without what the run took off the machine; so does
        // every later answer from it.
        services.cache.remove_uninstalled_applications(args.plan.catalog_revision,
                                                       uninstall::uninstalled_application_ids(*result));
        return written_lossily(*result);
      });
  registry.add(kRemoveApplicationRecord,
               [services, &area](dispatch::CommandCall&,
                                 RemoveApplicationRecordArguments args) -> dispatch::Outcome<void> {
                 // Only a registration the machine shows orphaned right now is removed: the
                 // catalog is scanned afresh inside the removal's operation.
                 const auto& sources = services.sources;
                 auto removed = uninstall::remove_uninstall_application_record(
                     args.application_id, false, area.coordinator(),
                     {.remove = services.remove_registration,
                      .catalog = [&sources](std::uint64_t operation_id, const std::stop_token& stop) {
                        return uninstall::build_application_uninstall_catalog(operation_id, false, {}, stop, sources);
                      }});
                 if (!removed) {
                   // What the registry now holds is unknown: every reader scans again.
                   services.cache.clear_uninstall_catalog_cache();
                   return dispatch::refused(std::move(removed.error()));
                 }
                 services.cache.remove_uninstall_catalog_cache_record(args.application_id);
                 return {};
               });
  registry.add(
      kOpenWindowsInstalledApps,
      [windows = services.windows](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<void> {
        base::log::info(kUninstallCommandsLog, "windows_installed_apps_open_requested",
                        {{"destination", "appsfeatures"}});
        auto opened = platform::windows::uninstall::open_installed_apps_settings(windows);
        if (!opened) {
          base::log::warn(kUninstallCommandsLog, "windows_installed_apps_open_failed",
                          {{"error", base::text::truncated_text(opened.error().message, base::text::kLogTextLimit)}});
          auto answer = dispatch::command_error_from_operation_error(
              call.name(), operation_failed("Windows installed apps settings could not be opened"));
          // A machine where nothing shows the page is told as such: asking again changes nothing.
          if (opened.error().page_unavailable()) {
            answer.details.insert_or_assign("reason", "windowsSettingsUnavailable");
            answer.retryable = false;
          }
          return dispatch::refused(std::move(answer));
        }
        base::log::info(kUninstallCommandsLog, "windows_installed_apps_open_finished", {{"outcome", "opened"}});
        return {};
      });
  registry.add(kLogApplicationUninstallDetails,
               [&cache = services.cache](dispatch::CommandCall&, LogApplicationUninstallDetailsArguments args) {
                 log_application_uninstall_details(cache, args.application_id, args.catalog_revision);
               });
  registry.add(
      kScanApplicationUninstallCatalog,
      [services = std::move(services), &area](dispatch::CommandCall& call, dispatch::NoArguments)
          -> dispatch::Outcome<dispatch::Written<uninstall::ApplicationUninstallCatalog>> {
        auto guard = area.coordinator().begin_operation(core::shared::operations::OperationKind::application_scan);
        if (!guard) return dispatch::refused(std::move(guard.error()));
        auto catalog = uninstall::build_application_uninstall_catalog(
            guard->operation_id(), true, events::ScanProgressEmitter(call.app(), events::kApplicationUninstallProgress),
            guard->cancellation_token(), services.sources);
        if (!catalog) return dispatch::refused(std::move(catalog.error()));
        guard->mark_completed();
        services.cache.store_uninstall_catalog_cache(*catalog);
        std::vector<std::string> icons;
        for (const auto& candidate : catalog->candidates) {
          if (candidate.icon_path) icons.push_back(*candidate.icon_path);
        }
        services.icon_sources.replace_catalog(std::move(icons));
        return written_lossily(*catalog);
      });
}

}  // namespace quillmere::app::commands
