#include "core/applications/uninstall/catalog_close.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/shared/operations/operation_coordinator.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/windows_process_control.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace processes = shared::processes;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

CoreError invalid(std::string text) { return make_core_error(CoreErrorCode::InvalidInput, std::move(text)); }

std::optional<std::filesystem::path> machine_host_path(const platform::windows::api::WindowsApi& windows,
                                                       std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(windows_path);
}

namespace system_resources = platform::system_resources;

// The catalog's running state comes from its machine's process list, which gives names and ids only:
// a target with known executables is bound to the listed processes running one of them by file
// name, the very processes the scan found running, and closed through that machine. A target known
// only by its names stays unbound and is counted, never asked to end.
void bind_listed_processes(std::vector<processes::ApplicationCloseTarget>& targets,
                           const system_resources::ProcessControlSnapshot& snapshot) {
  for (auto& target : targets) {
    if (target.paths.empty()) continue;
    std::set<std::string> keys;
    system_resources::extend_process_name_keys_from_paths(target.paths, keys);
    for (const auto& process : snapshot) {
      const auto names = system_resources::process_image_name_keys(process.image_name);
      if (std::ranges::any_of(names, [&](const std::string& key) { return keys.contains(key); }) &&
          target.identities.size() < processes::kMaximumCloseTargetIdentities) {
        target.identities.push_back(process.identity);
      }
    }
  }
}

// The catalog machine as the closing service sees it: its listing as the snapshot (each process
// by its id, the listing giving no start time; counted as this session's, since the listing runs as
// the user and taskkill refuses what the user may not end) and taskkill as the close.
system_resources::ProcessView catalog_machine_port(const platform::windows::api::WindowsApi& machine,
                                                          const platform::host::Clock& clock) {
  namespace windows = platform::windows;
  const auto sources = windows::machine_process_snapshot_sources(machine, clock);
  system_resources::ProcessView port(clock);
  port.capture_snapshot = [sources]() -> std::expected<system_resources::ProcessControlSnapshot,
                                                      platform::error::PlatformError> {
    auto listed = windows::capture_windows_process_list(sources, {});
    if (!listed) {
      return std::unexpected(
          platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed, listed.error()));
    }
    system_resources::ProcessControlSnapshot snapshot;
    for (const auto& process : *listed) {
      system_resources::ProcessControlRecord record;
      record.identity = {process.pid, 0};
      record.image_name = process.image_name;
      record.owner_class = system_resources::ProcessOwnerClass::CurrentSession;
      snapshot.push_back(std::move(record));
    }
    return snapshot;
  };
  port.request_close = [sources](const system_resources::ProcessControlRecord& process,
                                 system_resources::ProcessCloseMode mode) {
    using Status = system_resources::ProcessCloseAttemptStatus;
    const bool force = mode == system_resources::ProcessCloseMode::Force;
    const auto ended = windows::end_windows_process(sources, process.identity.pid, force);
    switch (ended.status) {
      case windows::WindowsProcessEndStatus::requested:
        return system_resources::ProcessCloseAttempt{Status::Requested, 0, {}};
      case windows::WindowsProcessEndStatus::gone:
        return system_resources::ProcessCloseAttempt{Status::Failed, ended.exit_code, "open_process"};
      case windows::WindowsProcessEndStatus::unavailable:
        return system_resources::ProcessCloseAttempt{Status::Failed, 0, "taskkill_unavailable"};
      case windows::WindowsProcessEndStatus::failed:
        break;
    }
    return system_resources::ProcessCloseAttempt{Status::Failed, ended.exit_code,
                                                 force ? "terminate_process" : "request_close"};
  };
  // This program is not among the machine's processes.
  port.current_pid = 0;
  return port;
}

// What one look shows of each target: its processes still listed, as the close itself picks them.
ApplicationUninstallCloseProgress progress_of(const std::vector<processes::ApplicationCloseTarget>& targets,
                                              processes::ApplicationCloseMode mode,
                                              const system_resources::ProcessControlSnapshot& snapshot,
                                              std::uint32_t current_pid, std::chrono::nanoseconds waited) {
  ApplicationUninstallCloseProgress progress;
  progress.mode = mode;
  progress.elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  for (const auto& target : targets) {
    const system_resources::ProcessCloseTarget picked{target.image_names, target.paths, target.identities, {}};
    progress.targets.push_back(
        {target.target_id, system_resources::select_close_target_processes(picked, snapshot, current_pid).size()});
  }
  return progress;
}

std::expected<processes::ApplicationCloseResult, CoreError> close_on_catalog_machine(
    std::vector<processes::ApplicationCloseTarget> targets, processes::ApplicationCloseMode mode,
    const CatalogCloseServices& services) {
  const auto& port = services.port;
  const auto started = port.clock().now();
  auto snapshot = port.capture_snapshot();
  if (!snapshot) return std::unexpected(shared::error::core_error_from_platform_error(snapshot.error()));
  bind_listed_processes(targets, *snapshot);
  if (!services.progress) return processes::close_application_targets(targets, mode, port);
  // Every look the close takes is told as it comes, so the page can say what it is waiting for.
  auto watched = port;
  watched.capture_snapshot = [&]() {
    auto look = port.capture_snapshot();
    if (look) services.progress(progress_of(targets, mode, *look, port.current_pid, port.clock().now() - started));
    return look;
  };
  services.progress(progress_of(targets, mode, *snapshot, port.current_pid, port.clock().now() - started));
  return processes::close_application_targets(targets, mode, watched);
}

// A target answered completed with processes left would let the page uninstall over the running
// program; whichever closer answered (the shared one already fails such a target), it fails here.
void fail_targets_left_running(processes::ApplicationCloseResult& result) {
  for (auto& target : result.targets) {
    if (target.status == processes::ApplicationCloseTargetStatus::Completed && !target.remaining_processes.empty()) {
      target.status = processes::ApplicationCloseTargetStatus::Failed;
      ++result.failed_target_count;
    }
  }
}

}  // namespace

CatalogCloseServices catalog_machine_close_services(const platform::windows::api::WindowsApi& windows,
                                                    const platform::host::Clock& clock) {
  return {.close = {},
          .port = catalog_machine_port(windows, clock),
          .to_host = [windows](std::string_view path) { return machine_host_path(windows, path); }};
}

processes::ApplicationCloseTarget catalog_close_target(const ApplicationUninstallCandidate& candidate,
                                                       const CatalogCloseServices& services) {
  processes::ApplicationCloseTarget target;
  target.target_id = candidate.application_id;
  for (const auto& path : candidate.known_executable_paths) {
    auto host = services.to_host(path);
    if (host) target.paths.push_back(std::move(*host));
  }
  if (target.paths.empty()) {
    std::vector<std::string> keys = candidate.running_processes;
    keys.push_back(candidate.name);
    keys.push_back(candidate.primary_identifier);
    std::erase(keys, std::string());
    std::ranges::sort(keys);
    keys.erase(std::ranges::unique(keys).begin(), keys.end());
    target.image_names = std::move(keys);
  }
  return target;
}

ApplicationUninstallCapability idle_uninstall_capability(const std::optional<NativeUninstallCommand>& method) {
  if (!method) return ApplicationUninstallCapability::viewOnly;
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, platform::inventory::MsiUninstall>) {
          return m.machine_context ? ApplicationUninstallCapability::requiresElevation
                                   : ApplicationUninstallCapability::ready;
        } else if constexpr (std::is_same_v<T, platform::inventory::ChocolateyUninstall>) {
          return ApplicationUninstallCapability::requiresElevation;
        } else {
          return ApplicationUninstallCapability::ready;
        }
      },
      *method);
}

void refresh_closed_uninstall_candidates(ApplicationUninstallCatalog& catalog,
                                         const std::vector<processes::ApplicationCloseTargetResult>& results) {
  std::set<std::string_view> closed;
  for (const auto& result : results) {
    if (result.status == processes::ApplicationCloseTargetStatus::Completed && result.remaining_processes.empty())
      closed.insert(result.target_id);
  }
  for (auto& candidate : catalog.candidates) {
    if (!closed.contains(candidate.application_id) ||
        candidate.capability != ApplicationUninstallCapability::applicationRunning) {
      continue;
    }
    candidate.running_processes.clear();
    candidate.capability = idle_uninstall_capability(candidate.uninstall_method);
  }
  recount_uninstall_catalog(catalog);
}

std::expected<UninstallCloseOutcome, CoreError> close_uninstall_catalog_applications(
    const ApplicationUninstallCloseRequest& request, ApplicationUninstallCatalog& catalog,
    shared::operations::OperationCoordinator& coordinator, const CatalogCloseServices& services) {
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::application_close);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!catalog.catalog_actionable)
    return std::unexpected(
        make_core_error(CoreErrorCode::OperationFailed, "application uninstall catalog is not actionable"));
  const std::set<std::string_view> ids(request.application_ids.begin(), request.application_ids.end());
  if (ids.empty() || ids.size() < request.application_ids.size())
    return std::unexpected(invalid("the application close selection is invalid"));

  std::vector<processes::ApplicationCloseTarget> targets;
  std::vector<std::string> manual_close_ids;
  for (const auto& id : request.application_ids) {
    const auto candidate = std::ranges::find(catalog.candidates, id, &ApplicationUninstallCandidate::application_id);
    if (candidate == catalog.candidates.end())
      return std::unexpected(invalid("the application close request contains an unknown application"));
    if (candidate->running_processes.empty())
      return std::unexpected(invalid("the application close target is not running in the reviewed catalog"));
    auto target = catalog_close_target(*candidate, services);
    if (target.paths.empty()) {
      if (request.mode == processes::ApplicationCloseMode::Force)
        return std::unexpected(invalid("the application close target has no known executable to force closed"));
      manual_close_ids.push_back(id);
    }
    targets.push_back(std::move(target));
  }
  auto closed = services.close ? services.close(targets, request.mode)
                               : close_on_catalog_machine(std::move(targets), request.mode, services);
  if (!closed) return std::unexpected(std::move(closed.error()));
  fail_targets_left_running(*closed);
  refresh_closed_uninstall_candidates(catalog, closed->targets);
  guard->mark_completed();
  return UninstallCloseOutcome{std::move(*closed), std::move(manual_close_ids)};
}

}  // namespace quillmere::core::applications::uninstall
