#include "platform/windows/windows_process_control.h"

#include "platform/command/controlled_command.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

using namespace std::chrono_literals;

// taskkill's answer when no process has the id.
constexpr std::int64_t kTaskkillNotFound = 128;

}  // namespace

WindowsProcessSnapshotSources machine_process_snapshot_sources(const api::WindowsApi& windows,
                                                               const host::Clock& clock) {
  return {.windows_directory = [system = windows.system]() -> std::expected<std::string, std::string> {
            if (system == nullptr) return std::unexpected("no Windows system facilities");
            auto directory = system->windows_directory();
            if (!directory) return std::unexpected("windows directory lookup failed");
            return *directory;
          },
          .resolve_tool = [tools = windows.tools](std::string_view path) -> std::optional<std::filesystem::path> {
            return tools == nullptr ? std::nullopt : tools->resolve_tool(path);
          },
          .clock = clock};
}

WindowsProcessEnd end_windows_process(const WindowsProcessSnapshotSources& sources, std::uint32_t pid, bool force) {
  const auto windows_directory = sources.windows_directory();
  if (!windows_directory) return {WindowsProcessEndStatus::unavailable, 0};
  const auto taskkill = path::WindowsPath(*windows_directory).join("System32").join("taskkill.exe");
  const auto program = sources.resolve_tool(taskkill.text());
  if (!program) return {WindowsProcessEndStatus::unavailable, 0};
  auto executable = command::identify_controlled_executable(*program);
  if (!executable) return {WindowsProcessEndStatus::unavailable, 0};
  command::ControlledCommandRequest request{.options = {.stdout_limit = 64 * 1024, .stderr_limit = 64 * 1024, .timeout = 10s, .clock = sources.clock}};
  request.command_id = kWindowsProcessCloseCommandId;
  request.executable = std::move(*executable);
  if (force) request.arguments.push_back("/F");
  request.arguments.push_back("/PID");
  request.arguments.push_back(std::to_string(pid));
  request.environment = command::EnvironmentPolicy::Inherit;
  const auto output = command::run_controlled_command(request);
  if (!output) return {WindowsProcessEndStatus::failed, 0};
  const auto code = static_cast<std::uint32_t>(output->exit_code);
  if (output->exit_code == 0) return {WindowsProcessEndStatus::requested, 0};
  if (output->exit_code == kTaskkillNotFound) return {WindowsProcessEndStatus::gone, code};
  return {WindowsProcessEndStatus::failed, code};
}

}  // namespace quillmere::platform::windows
