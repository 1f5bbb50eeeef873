#include "core/cleanup/elevated_disk_cleanup.h"

#include <array>

#include "base/log/log.h"
#include "core/cleanup/windows_system_cleaners.h"

namespace quillmere::core::cleanup::windows_system {

namespace elevation = platform::elevation;
using platform::error::PlatformError;

namespace {

WindowsDiskCleanupAvailability availability_of_helper(elevation::DiskCleanupAvailability value) {
  return static_cast<WindowsDiskCleanupAvailability>(value);
}
WindowsDiskCleanupExecutionStatus status_of_helper(elevation::DiskCleanupExecutionStatus value) {
  return static_cast<WindowsDiskCleanupExecutionStatus>(value);
}

}  // namespace

std::expected<WindowsDiskCleanupEstimate, PlatformError> estimate_windows_disk_cleanup_privileged(
    const elevation::DiskCleanupHelperRunServices& services) {
  auto payload = elevation::run_elevated_disk_cleanup_helper(
      elevation::DiskCleanupHelperAction::estimate, [] { return false; }, services);
  if (!payload) return std::unexpected(payload.error());
  auto accepted = elevation::accept_disk_cleanup_estimate(*payload);
  if (!accepted) return std::unexpected(accepted.error());
  const WindowsDiskCleanupEstimate estimate{WindowsDiskCleanupKind::PreviousInstallations,
                                            availability_of_helper(accepted->availability), accepted->bytes,
                                            accepted->item_count, accepted->elapsed_ms};
  base::log::info(elevation::kDiskCleanupLogTarget, "windows_disk_cleanup_privileged_scan_finished",
                  {{"kind", "previous_installations"},
                   {"availability", disk_cleanup_availability_name(estimate.availability)},
                   {"bytes", estimate.bytes},
                   {"item_count", estimate.item_count},
                   {"native_elapsed_ms", estimate.elapsed_ms}});
  return estimate;
}

std::expected<WindowsDiskCleanupExecutionResult, PlatformError> execute_windows_disk_cleanup_privileged(
    const DiskCleanupCancellation& cancellation, const elevation::DiskCleanupHelperRunServices& services) {
  auto payload =
      elevation::run_elevated_disk_cleanup_helper(elevation::DiskCleanupHelperAction::execute, cancellation, services);
  if (!payload) return std::unexpected(payload.error());
  auto accepted = elevation::accept_disk_cleanup_execution(*payload);
  if (!accepted) return std::unexpected(accepted.error());
  const WindowsDiskCleanupExecutionResult result{WindowsDiskCleanupKind::PreviousInstallations,
                                                 status_of_helper(accepted->status),
                                                 accepted->bytes_expected,
                                                 accepted->released_bytes,
                                                 accepted->affected_item_count,
                                                 accepted->failed_item_count};
  base::log::info(elevation::kDiskCleanupLogTarget, "windows_disk_cleanup_privileged_execution_finished",
                  {{"kind", "previous_installations"},
                   {"status", disk_cleanup_status_name(result.status)},
                   {"bytes_expected", result.bytes_expected},
                   {"released_bytes", result.released_bytes},
                   {"affected_item_count", result.affected_item_count},
                   {"failed_item_count", result.failed_item_count}});
  return result;
}

ElevatedDiskCleanup helper_elevated_disk_cleanup(const elevation::HelperLaunch& launch) {
  elevation::DiskCleanupHelperRunServices services;
  services.launch = launch;
  ElevatedDiskCleanup elevated;
  elevated.estimate = [services] { return estimate_windows_disk_cleanup_privileged(services); };
  elevated.execute = [services](const DiskCleanupCancellation& cancellation) {
    return execute_windows_disk_cleanup_privileged(cancellation, services);
  };
  return elevated;
}

elevation::DiskCleanupHelperResponse run_disk_cleanup_helper_action(
    const api::WindowsApi& windows, const elevation::DiskCleanupHelperArguments& arguments) {
  elevation::DiskCleanupHelperResponse response{std::string(elevation::kDiskCleanupProtocol), arguments.token,
                                                elevation::DiskCleanupHelperFailure{}};
  auto cancellation = elevation::open_disk_cleanup_helper_cancellation(arguments.token, arguments.parent_pid);
  // The helper's own rights, not the machine's view of them: only a process the system runs
  // with administrator rights may act for the application.
  if (!elevation::disk_cleanup_helper_is_elevated()) return response;
  if (!cancellation) {
    response.payload =
        elevation::DiskCleanupHelperFailure{elevation::disk_cleanup_error_code_for(cancellation.error().code)};
    return response;
  }
  const DiskCleanupCancellation requested = [query = *cancellation] { return query->requested(); };
  if (arguments.action == elevation::DiskCleanupHelperAction::execute) {
    const auto result =
        execute_machine_disk_cleanup_handler(windows, WindowsDiskCleanupKind::PreviousInstallations, requested);
    response.payload = elevation::DiskCleanupExecution{
        static_cast<elevation::DiskCleanupExecutionStatus>(result.status), result.bytes_expected, result.released_bytes,
        result.affected_item_count, result.failed_item_count};
    return response;
  }
  const std::array<WindowsDiskCleanupKind, 1> kinds{WindowsDiskCleanupKind::PreviousInstallations};
  const auto estimates = scan_windows_disk_cleanup(windows, kinds, requested, false, nullptr);
  if (estimates.empty()) return response;
  response.payload = elevation::DiskCleanupEstimate{
      static_cast<elevation::DiskCleanupAvailability>(estimates.front().availability), estimates.front().bytes,
      estimates.front().item_count, estimates.front().elapsed_ms};
  return response;
}

}  // namespace quillmere::core::cleanup::windows_system
