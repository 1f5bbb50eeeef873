#include "platform/windows/system_maintenance/maintenance_tasks.h"

#include <array>
#include <chrono>
#include <filesystem>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/error/bounded_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/system_maintenance/recipe_script.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;
using error::PlatformFailureReason;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace log = base::log;

constexpr std::array<std::string_view, 11> kTaskIds{
    "windows.maintenance.system-integrity", "windows.maintenance.search-index",
    "windows.maintenance.explorer-cache",   "windows.maintenance.update-components",
    "windows.maintenance.print-queue",      "windows.maintenance.performance-counters",
    "windows.maintenance.system-disk",      "windows.maintenance.audio-service",
    "windows.maintenance.store-cache",      "windows.maintenance.dns-cache",
    "windows.maintenance.time-sync",
};

constexpr std::uint64_t kOutputLimit = 65536;
constexpr auto kCommandTimeout = 60s;

constexpr std::string_view kExplorerOneLiner =
    "Stop-Process -Name explorer -Force -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
    "\"$env:LOCALAPPDATA\\IconCache.db\" -Force -ErrorAction SilentlyContinue; Remove-Item -Path "
    "\"$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\iconcache*.db\" -Force -ErrorAction SilentlyContinue; "
    "Remove-Item -Path \"$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\thumbcache*.db\" -Force -ErrorAction "
    "SilentlyContinue; Start-Process explorer.exe";
constexpr std::string_view kExplorerQuery =
    "if ($null -ne (Get-Process -Name explorer -ErrorAction SilentlyContinue | Select-Object -First 1)) { "
    "Write-Output 'running' } else { Write-Output 'stopped' }";

std::string system32(std::string_view windows_directory, std::string_view tail) {
  return path::WindowsPath(std::string(windows_directory)).join("System32").join(tail).text();
}

// A tool is a file when its path exists, links followed, and is not a directory.
bool tool_is_file(const api::WindowsApi& windows, std::string_view windows_path) {
  const api::WindowsPathMapper* paths = windows.paths;
  if (paths == nullptr) return false;
  const auto host = paths->to_host(windows_path);
  std::error_code ignored;
  return host && fs::exists(*host, ignored) && !fs::is_directory(*host, ignored);
}

MutationState state_from_effect(MaintenanceCommandEffect effect) {
  return effect == MaintenanceCommandEffect::may_mutate ? MutationState::MayHaveChanged : MutationState::NotAttempted;
}

PlatformError command_could_not_complete(command::ControlledCommandErrorKind kind, MaintenanceCommandEffect effect) {
  using K = command::ControlledCommandErrorKind;
  PlatformError failure = error::make_platform_error(
      PlatformErrorCode::OperationFailed, "maintenance command could not complete: reason=" +
                                              std::string(command::controlled_command_error_kind_debug_name(kind)));
  switch (kind) {
    case K::InvalidExecutable:
    case K::ExecutableChanged:
      failure.code = PlatformErrorCode::Unsupported;
      break;
    case K::SpawnFailed:
      break;
    case K::ReaderFailed:
    case K::WaitFailed:
    case K::OutputLimitExceeded:
      failure.mutation_state = state_from_effect(effect);
      break;
    case K::Cancelled:
      failure.code = PlatformErrorCode::UserCancelled;
      failure.mutation_state = state_from_effect(effect);
      break;
    case K::TimedOut:
      failure.failure_reason = PlatformFailureReason::TimedOut;
      failure.mutation_state = state_from_effect(effect);
      break;
  }
  return failure;
}

std::string output_text(std::string_view bytes) { return base::text::lossy_utf8(bytes); }

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

WindowsMaintenanceInspection inspect_files(const api::WindowsApi& windows, std::string_view task_id,
                                           std::span<const std::string> files) {
  for (const std::string& file : files) {
    if (!windows_maintenance_tool_runs(windows, file)) {
      return {std::string(task_id), true, false, WindowsMaintenanceDiagnostic::tool_unavailable};
    }
  }
  return {std::string(task_id), true, true, std::nullopt};
}

WindowsMaintenanceInspection inspect_maintenance_service_task(const api::WindowsApi& windows, std::string_view task_id,
                                                              std::string_view service,
                                                              std::string_view windows_directory,
                                                              const MaintenanceCancellation& cancelled) {
  const auto known = query_maintenance_service(windows, windows_directory, service, cancelled);
  if (!known) return {std::string(task_id), true, false, WindowsMaintenanceDiagnostic::check_failed};
  if (!*known) return {std::string(task_id), true, false, WindowsMaintenanceDiagnostic::component_unavailable};
  return {std::string(task_id), true, true, std::nullopt};
}

std::optional<std::string_view> service_of_task(std::string_view task_id) {
  if (task_id == "windows.maintenance.search-index") return "WSearch";
  if (task_id == "windows.maintenance.print-queue") return "Spooler";
  if (task_id == "windows.maintenance.audio-service") return "Audiosrv";
  if (task_id == "windows.maintenance.time-sync") return "W32Time";
  return std::nullopt;
}

PlatformError verification_error(PlatformError failure) {
  failure.mutation_state = MutationState::MayHaveChanged;
  failure.failure_reason = failure.code == PlatformErrorCode::AccessDenied
                               ? PlatformFailureReason::VerificationPermissionDenied
                               : PlatformFailureReason::VerificationFailed;
  return failure;
}

}  // namespace

std::span<const std::string_view> windows_maintenance_task_ids() noexcept { return kTaskIds; }

bool windows_maintenance_tool_runs(const api::WindowsApi& windows, std::string_view windows_path) {
  return tool_is_file(windows, windows_path) && identify_windows_program(windows, windows_path).has_value();
}

std::expected<void, PlatformError> parse_windows_maintenance_task_id(std::span<const std::string> task_ids) {
  for (const std::string& id : task_ids) {
    if (std::find(kTaskIds.begin(), kTaskIds.end(), id) == kTaskIds.end()) {
      return std::unexpected(error::make_platform_error(PlatformErrorCode::Unsupported,
                                                        "system maintenance task identifier is unsupported"));
    }
  }
  return {};
}

std::expected<std::string, PlatformError> windows_directory_path(const api::WindowsApi& windows) {
  if (windows.system == nullptr) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::OperationFailed, "Windows directory is unavailable"));
  }
  const auto directory = windows.system->windows_directory();
  if (!directory || directory->empty()) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::OperationFailed, "Windows directory is unavailable"));
  }
  if (!base::text::is_valid_utf8(*directory)) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::InvalidData, "Windows directory contains invalid text"));
  }
  const auto host = windows.paths != nullptr ? windows.paths->to_host(*directory) : std::nullopt;
  std::error_code ignored;
  if (!host || !fs::is_directory(*host, ignored)) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidPath, "Windows directory is invalid"));
  }
  return *directory;
}

std::string windows_powershell_path(std::string_view windows_directory) {
  return system32(windows_directory, "WindowsPowerShell\\v1.0\\powershell.exe");
}

namespace {

// Runs the program to its end: a non-zero exit is an answer here, which the callers read apart
// from a run that could not start, timed out or could not be read.
std::expected<command::ControlledCommandOutput, PlatformError> run_maintenance_command_to_exit(
    const api::WindowsApi& windows, std::string_view executable, const std::vector<std::string>& arguments,
    const MaintenanceCancellation& cancelled, std::string_view command_id, MaintenanceCommandEffect effect) {
  auto identified = identify_windows_program(windows, executable);
  if (!identified) {
    auto failure = command_could_not_complete(
        identified ? command::ControlledCommandErrorKind::InvalidExecutable : identified.error(), effect);
    failure.mutation_state = MutationState::NotAttempted;
    return std::unexpected(failure);
  }
  command::ControlledCommandRequest request{.options = {
      .stdout_limit = kOutputLimit, .stderr_limit = kOutputLimit, .timeout = kCommandTimeout, .clock = windows.clock}};
  request.command_id = std::string(command_id);
  request.executable = std::move(*identified);
  request.arguments = arguments;
  request.environment = command::EnvironmentPolicy::Inherit;
  request.cancellation = cancelled;
  auto output = command::run_controlled_command(request);
  if (!output) return std::unexpected(command_could_not_complete(output.error(), effect));
  return std::move(*output);
}

// Logs a non-zero exit and answers it as a failure.
PlatformError exited_non_zero(const command::ControlledCommandOutput& output, std::string_view command_id,
                              MaintenanceCommandEffect effect) {
  const std::string detail = error::truncate_diagnostic_text(output_text(output.stdout_bytes), 8192);
  const std::string effect_name = effect == MaintenanceCommandEffect::may_mutate ? "MayMutate" : "ReadOnly";
  const std::string exit_code = "Some(" + std::to_string(output.exit_code) + ")";
  log::warn(kWindowsMaintenanceLogTarget, "windows_maintenance_command_failed",
            {{"command_id", command_id},
             {"effect", effect_name},
             {"exit_code", exit_code},
             {"stdout_detail", detail},
             {"stderr_bytes", output.stderr_byte_count}});
  return error::make_platform_error(PlatformErrorCode::OperationFailed,
                                    "maintenance command failed: command_id=" + std::string(command_id) +
                                        " exit_code=" + exit_code + " stdout_detail=" + detail +
                                        " stderr_bytes=" + std::to_string(output.stderr_byte_count),
                                    state_from_effect(effect));
}

}  // namespace

std::expected<std::string, PlatformError> run_maintenance_command(
    const api::WindowsApi& windows, std::string_view executable, const std::vector<std::string>& arguments,
    const MaintenanceCancellation& cancelled, std::string_view command_id, MaintenanceCommandEffect effect) {
  auto output = run_maintenance_command_to_exit(windows, executable, arguments, cancelled, command_id, effect);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->exit_code != 0) return std::unexpected(exited_non_zero(*output, command_id, effect));
  return std::move(output->stdout_bytes);
}

std::expected<bool, PlatformError> query_maintenance_service(const api::WindowsApi& windows,
                                                             std::string_view windows_directory,
                                                             std::string_view service_name,
                                                             const MaintenanceCancellation& cancelled) {
  const auto output = run_maintenance_command_to_exit(
      windows, system32(windows_directory, "sc.exe"), {"query", std::string(service_name)}, cancelled,
      "windows_maintenance_service_query", MaintenanceCommandEffect::read_only);
  // sc.exe exits non-zero for a service it does not know. A run that timed out or could not
  // start or be read says nothing about the service: that is a failed check, not a missing service.
  if (!output) return std::unexpected(output.error());
  if (output->exit_code == 0) return true;
  (void)exited_non_zero(*output, "windows_maintenance_service_query", MaintenanceCommandEffect::read_only);
  return false;
}

std::expected<bool, PlatformError> maintenance_service_is_running(const api::WindowsApi& windows,
                                                                  std::string_view windows_directory,
                                                                  std::string_view service_name,
                                                                  const MaintenanceCancellation& cancelled) {
  const auto output =
      run_maintenance_command(windows, system32(windows_directory, "sc.exe"), {"query", std::string(service_name)},
                              cancelled, "windows_maintenance_service_query", MaintenanceCommandEffect::read_only);
  if (!output) return std::unexpected(output.error());
  return output_text(*output).find("RUNNING") != std::string::npos;
}

std::expected<bool, PlatformError> query_explorer_running(const api::WindowsApi& windows,
                                                          std::string_view windows_directory,
                                                          const MaintenanceCancellation& cancelled) {
  const auto output =
      run_maintenance_command(windows, windows_powershell_path(windows_directory),
                              {"-NoProfile", "-NonInteractive", "-Command", std::string(kExplorerQuery)}, cancelled,
                              "windows_maintenance_powershell_query", MaintenanceCommandEffect::read_only);
  if (!output) return std::unexpected(output.error());
  return trim(output_text(*output)) == "running";
}

std::expected<std::vector<WindowsMaintenanceInspection>, PlatformError> inspect_windows_maintenance_tasks(
    const api::WindowsApi& windows, std::span<const std::string> task_ids, const MaintenanceCancellation& cancelled) {
  if (auto parsed = parse_windows_maintenance_task_id(task_ids); !parsed) return std::unexpected(parsed.error());
  const auto windows_directory = windows_directory_path(windows);
  if (!windows_directory) return std::unexpected(windows_directory.error());
  const std::string& w = *windows_directory;
  const std::string powershell = windows_powershell_path(w);
  // Every recipe, like the Explorer cache's one-liner, runs in PowerShell: a task is offered only
  // when the machine can start it.
  const bool powershell_runs = windows_maintenance_tool_runs(windows, powershell);
  std::vector<WindowsMaintenanceInspection> out;
  for (const std::string& id : task_ids) {
    if (cancelled && cancelled()) {
      return std::unexpected(
          error::make_platform_error(PlatformErrorCode::OperationFailed, "system maintenance scan was cancelled"));
    }
    if (const auto service = service_of_task(id)) {
      // Its recipe runs in PowerShell: without it the task cannot run, whatever the service.
      out.push_back(powershell_runs ? inspect_maintenance_service_task(windows, id, *service, w, cancelled)
                                    : WindowsMaintenanceInspection{id, true, false,
                                                                   WindowsMaintenanceDiagnostic::tool_unavailable});
    } else if (id == "windows.maintenance.update-components") {
      WindowsMaintenanceInspection inspection{id, true, true, std::nullopt};
      if (!powershell_runs) {
        inspection = {id, true, false, WindowsMaintenanceDiagnostic::tool_unavailable};
      } else {
        for (const std::string_view service : {"bits", "cryptsvc", "wuauserv"}) {
          const auto known = query_maintenance_service(windows, w, service, cancelled);
          if (!known || !*known) {
            inspection = {id, true, false,
                          known ? WindowsMaintenanceDiagnostic::component_unavailable
                                : WindowsMaintenanceDiagnostic::check_failed};
            break;
          }
        }
      }
      out.push_back(std::move(inspection));
    } else {
      std::vector<std::string> files;
      if (id == "windows.maintenance.system-integrity") {
        files = {system32(w, "dism.exe"), system32(w, "sfc.exe"), powershell};
      } else if (id == kExplorerCacheTaskId) {
        files = {powershell};
      } else if (id == "windows.maintenance.performance-counters") {
        files = {system32(w, "lodctr.exe"), system32(w, "wbem\\winmgmt.exe"), powershell};
      } else if (id == "windows.maintenance.system-disk") {
        files = {system32(w, "chkdsk.exe"), powershell};
      } else if (id == "windows.maintenance.store-cache") {
        files = {system32(w, "wsreset.exe"), powershell};
      } else {
        files = {system32(w, "ipconfig.exe"), powershell};
      }
      auto inspection = inspect_files(windows, id, files);
      inspection.requires_elevation = id != kExplorerCacheTaskId;
      out.push_back(std::move(inspection));
    }
  }
  return out;
}

std::expected<WindowsMaintenanceOutcome, PlatformError> run_windows_maintenance_task(
    const api::WindowsApi& windows, std::string_view task_id, const MaintenanceCancellation& cancelled,
    std::string_view /*authorization_prompt*/, const MaintenanceProgressSink& progress,
    const ElevatedMaintenanceRunner& elevated) {
  const std::string id(task_id);
  if (auto parsed = parse_windows_maintenance_task_id(std::span(&id, 1)); !parsed) {
    return std::unexpected(parsed.error());
  }
  const auto windows_directory = windows_directory_path(windows);
  if (!windows_directory) return std::unexpected(windows_directory.error());
  const std::string& w = *windows_directory;
  const auto send = [&](SystemMaintenancePhase phase) {
    if (progress) progress(SystemMaintenanceProgress{phase, std::nullopt, std::nullopt, std::nullopt});
  };
  if (task_id == kExplorerCacheTaskId) {
    send(SystemMaintenancePhase::refreshing_shell_caches);
    const auto ran =
        run_maintenance_command(windows, windows_powershell_path(w),
                                {"-NoProfile", "-NonInteractive", "-Command", std::string(kExplorerOneLiner)},
                                cancelled, "windows_maintenance_powershell", MaintenanceCommandEffect::may_mutate);
    if (!ran) return std::unexpected(ran.error());
    send(SystemMaintenancePhase::verifying);
    const auto running = query_explorer_running(windows, w, cancelled);
    if (!running) return std::unexpected(verification_error(running.error()));
    return WindowsMaintenanceOutcome{id, true, *running, false, false};
  }
  if (!elevated) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::OperationFailed,
                                                      "system maintenance helper session is unavailable"));
  }
  const auto helper = elevated(task_id, progress, cancelled);
  if (!helper) return std::unexpected(helper.error());
  WindowsMaintenanceOutcome outcome{id, true, true, false, false};
  const auto service_running = [&](std::string_view service) -> std::expected<bool, PlatformError> {
    const auto running = maintenance_service_is_running(windows, w, service, cancelled);
    if (!running) return std::unexpected(verification_error(running.error()));
    return *running;
  };
  if (task_id == "windows.maintenance.system-integrity") {
    send(SystemMaintenancePhase::verifying);
    outcome.requires_restart = helper->requires_restart;
  } else if (task_id == "windows.maintenance.search-index" || task_id == "windows.maintenance.print-queue" ||
             task_id == "windows.maintenance.audio-service") {
    const auto running = service_running(*service_of_task(task_id));
    if (!running) return std::unexpected(running.error());
    outcome.verified = *running;
    outcome.started_only = task_id == "windows.maintenance.search-index";
  } else if (task_id == "windows.maintenance.update-components") {
    outcome.started_only = true;
    for (const std::string_view service : {"bits", "cryptsvc", "wuauserv"}) {
      const auto known = query_maintenance_service(windows, w, service, cancelled);
      if (!known) return std::unexpected(verification_error(known.error()));
      outcome.verified = outcome.verified && *known;
    }
  } else if (task_id == "windows.maintenance.system-disk") {
    outcome.changed = false;
  }
  return outcome;
}

}  // namespace quillmere::platform::windows::system_maintenance
