#include "platform/windows/windows_process_control.h"

#include <thread>

#include "platform/command/controlled_command.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

using system_resources::ProcessCloseAttempt;
using system_resources::ProcessCloseAttemptStatus;
using namespace std::chrono_literals;

// taskkill's answer when no process has the id.
constexpr std::int64_t kTaskkillNotFound = 128;

ProcessCloseAttempt ask_to_end(const WindowsProcessSnapshotSources& sources, std::uint32_t pid,
                               system_resources::ProcessCloseMode mode) {
  const bool force = mode == system_resources::ProcessCloseMode::Force;
  const std::string_view step = force ? "terminate_process" : "request_close";
  const auto windows_directory = sources.windows_directory();
  if (!windows_directory) return {ProcessCloseAttemptStatus::Failed, 0, std::string(step)};
  const auto taskkill = path::WindowsPath(*windows_directory).join("System32").join("taskkill.exe");
  const auto program = sources.resolve_tool(taskkill.text());
  if (!program) return {ProcessCloseAttemptStatus::Failed, 0, "taskkill_unavailable"};
  auto executable = command::identify_controlled_executable(*program);
  if (!executable) return {ProcessCloseAttemptStatus::Failed, 0, "taskkill_unavailable"};
  command::ControlledCommandRequest request;
  request.command_id = kWindowsProcessCloseCommandId;
  request.executable = std::move(*executable);
  if (force) request.arguments.push_back("/F");
  request.arguments.push_back("/PID");
  request.arguments.push_back(std::to_string(pid));
  request.environment = command::EnvironmentPolicy::Inherit;
  request.options = command::ControlledCommandOptions{64 * 1024, 64 * 1024, 10s};
  const auto output = command::run_controlled_command(request);
  if (!output) return {ProcessCloseAttemptStatus::Failed, 0, std::string(step)};
  if (output->exit_code == 0) return {ProcessCloseAttemptStatus::Requested, 0, {}};
  const auto code = static_cast<std::uint32_t>(output->exit_code);
  if (output->exit_code == kTaskkillNotFound) return {ProcessCloseAttemptStatus::Failed, code, "open_process"};
  return {ProcessCloseAttemptStatus::Failed, code, std::string(step)};
}

}  // namespace

WindowsProcessSnapshotSources machine_process_snapshot_sources() {
  WindowsProcessSnapshotSources sources;
  sources.windows_directory = []() -> std::expected<std::string, std::string> {
    const auto* system = api::windows_api().system;
    if (system == nullptr) return std::unexpected("no Windows system facilities");
    auto directory = system->windows_directory();
    if (!directory) return std::unexpected("windows directory lookup failed");
    return *directory;
  };
  sources.resolve_tool = [](std::string_view path) -> std::optional<std::filesystem::path> {
    const auto* tools = api::windows_api().tools;
    return tools == nullptr ? std::nullopt : tools->resolve_tool(path);
  };
  return sources;
}

system_resources::ProcessControlSnapshot windows_process_control_snapshot(
    const std::vector<WindowsListedProcess>& listed) {
  system_resources::ProcessControlSnapshot snapshot;
  snapshot.reserve(listed.size());
  for (const auto& process : listed) {
    system_resources::ProcessControlRecord record;
    record.identity = {process.pid, 0};
    record.image_name = process.image_name;
    record.owner_class = system_resources::ProcessOwnerClass::CurrentSession;
    record.image_reason = "process_image_unavailable";
    snapshot.push_back(std::move(record));
  }
  return snapshot;
}

system_resources::ProcessControlPort windows_process_control_port(WindowsProcessSnapshotSources sources) {
  system_resources::ProcessControlPort port;
  port.capture_snapshot = [sources]() -> std::expected<system_resources::ProcessControlSnapshot, error::PlatformError> {
    auto listed = capture_windows_process_list(sources, {});
    if (!listed) return std::unexpected(error::make_platform_error(error::PlatformErrorCode::OperationFailed, listed.error()));
    return windows_process_control_snapshot(*listed);
  };
  port.request_close = [sources](const system_resources::ProcessControlRecord& process,
                                 system_resources::ProcessCloseMode mode) {
    return ask_to_end(sources, process.identity.pid, mode);
  };
  port.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  port.now = [] { return std::chrono::steady_clock::now(); };
  // This program is not among the machine's processes.
  port.current_pid = 0;
  return port;
}

}  // namespace quillmere::platform::windows
