#include "platform/windows/startup/startup_listing.h"

#include "platform/windows/startup/packaged_startup_tasks.h"

#include "platform/windows/startup/advanced_autorun_items.h"

#include <optional>
#include <thread>

#include "platform/windows/startup/scheduled_task_items.h"
#include "platform/windows/startup/service_items.h"
#include "platform/windows/startup/startup_folder_items.h"

namespace quillmere::platform::windows::startup {
namespace {

// One provider on a thread of its own; its result, or nothing when it ended by an exception.
template <class Result>
class ProviderRun {
 public:
  ProviderRun(const std::function<Result(const CancellationCheck&)>& provider,
              std::shared_ptr<const CancellationCheck> is_cancelled)
      : thread_([this, provider, is_cancelled = std::move(is_cancelled)] {
          try {
            result_ = provider(*is_cancelled);
          } catch (...) {
            result_.reset();
          }
        }) {}

  std::optional<Result> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(result_);
  }

 private:
  std::optional<Result> result_;
  std::jthread thread_;
};

}  // namespace

PlatformStartupSourceScan unavailable_source_scan(std::string_view source_id, bool required,
                                                  StartupCoverageReason reason) {
  PlatformStartupSourceScan scan;
  scan.source_id = std::string(source_id);
  scan.required = required;
  scan.status = StartupCoverageStatus::unavailable;
  scan.reason = reason;
  return scan;
}

// A source's listing bound to the facilities; each provider keeps its own copy of them, since the
// providers may outlive the caller's.
template <auto List>
auto provider(const api::WindowsApi& windows) {
  return [windows](const CancellationCheck& is_cancelled) { return List(windows, is_cancelled); };
}

StartupSourceProviders windows_startup_source_providers(const api::WindowsApi& windows) {
  StartupSourceProviders providers;
  providers.registry_run = provider<list_registry_run_items>(windows);
  providers.packaged_tasks = [windows](const CancellationCheck& is_cancelled) {
    return list_packaged_startup_tasks(windows, is_cancelled);
  };
  providers.startup_folders = provider<list_startup_folder_sources>(windows);
  providers.services = provider<list_service_startup_items>(windows);
  providers.scheduled_tasks = provider<list_scheduled_task_items>(windows);
  providers.advanced_autoruns = provider<list_advanced_autorun_items>(windows);
  return providers;
}

std::vector<PlatformStartupSourceScan> run_startup_source_providers(
    const StartupSourceProviders& providers, std::shared_ptr<const CancellationCheck> is_cancelled) {
  // Every thread is joined before this returns, in source order.
  using Single = ProviderRun<PlatformStartupSourceScan>;
  Single registry_run(providers.registry_run, is_cancelled);
  Single packaged(providers.packaged_tasks, is_cancelled);
  ProviderRun<std::vector<PlatformStartupSourceScan>> folders(providers.startup_folders, is_cancelled);
  Single services(providers.services, is_cancelled);
  Single tasks(providers.scheduled_tasks, is_cancelled);
  Single autoruns(providers.advanced_autoruns, is_cancelled);

  std::vector<PlatformStartupSourceScan> scans;
  auto join = [&scans](Single& run, std::string_view id, bool required) {
    auto scan = run.take();
    scans.push_back(scan ? std::move(*scan)
                         : unavailable_source_scan(id, required, StartupCoverageReason::invalidData));
  };
  join(registry_run, kRegistryRunSourceId, true);
  join(packaged, kPackagedStartupTasksSourceId, false);
  if (auto folder_scans = folders.take()) {
    for (auto& scan : *folder_scans) scans.push_back(std::move(scan));
  } else {
    scans.push_back(unavailable_source_scan(kStartupFolderSourceId, true, StartupCoverageReason::invalidData));
  }
  join(services, kServicesSourceId, true);
  join(tasks, kScheduledTasksSourceId, true);
  join(autoruns, kAdvancedAutorunsSourceId, false);
  return scans;
}

std::vector<PlatformStartupSourceScan> list_windows_startup_items(const StartupSourceProviders& providers,
                                                                  CancellationCheck is_cancelled) {
  if (is_cancelled && is_cancelled()) {
    return {unavailable_source_scan("windows.startup", true, StartupCoverageReason::cancelled)};
  }
  return run_startup_source_providers(providers, std::make_shared<const CancellationCheck>(std::move(is_cancelled)));
}

std::vector<PlatformStartupSourceScan> list_windows_startup_items(const api::WindowsApi& windows,
                                                                  CancellationCheck is_cancelled) {
  return list_windows_startup_items(windows_startup_source_providers(windows), std::move(is_cancelled));
}

}  // namespace quillmere::platform::windows::startup
