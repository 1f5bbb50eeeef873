#include "platform/windows/windows_process_snapshot.h"

#include "base/text/utf8_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

using command::ControlledCommandErrorKind;
using namespace std::chrono_literals;

constexpr std::uint64_t kStdoutLimit = 4 * 1024 * 1024;
constexpr std::uint64_t kStderrLimit = 64 * 1024;
constexpr auto kTimeout = 5s;

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

}  // namespace

std::vector<std::string> parse_tasklist_csv(std::string_view output) {
  const std::string text = base::text::lossy_utf8(output);
  std::vector<std::string> names;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const auto line_end = std::min(text.find('\n', line_start), text.size());
    std::string_view line(text.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto name = trim(line.substr(0, line.find(',')));
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> capture_windows_process_snapshot(
    const WindowsProcessSnapshotSources& sources, const command::CancellationHook& cancellation) {
  const auto windows_directory = sources.windows_directory();
  if (!windows_directory) {
    return std::unexpected("windows_process_snapshot_resolve_failed error=" + windows_directory.error());
  }
  const auto tasklist = windows::path::WindowsPath(*windows_directory).join("System32").join("tasklist.exe");
  const auto program = sources.resolve_tool(tasklist.text());
  auto executable = program ? command::identify_controlled_executable(*program)
                            : std::unexpected(ControlledCommandErrorKind::InvalidExecutable);
  if (!executable) {
    return std::unexpected("windows_process_snapshot_capture_failed reason=" +
                           std::string(command::controlled_command_error_kind_name(executable.error())));
  }
  command::ControlledCommandRequest request;
  request.command_id = kWindowsProcessSnapshotCommandId;
  request.executable = std::move(*executable);
  request.arguments = {"/fo", "csv", "/nh"};
  request.environment = command::EnvironmentPolicy::Inherit;
  request.options = command::ControlledCommandOptions{kStdoutLimit, kStderrLimit, kTimeout};
  request.cancellation = cancellation;
  const auto output = command::run_controlled_command(request);
  if (!output) {
    return std::unexpected("windows_process_snapshot_failed reason=" +
                           std::string(command::controlled_command_error_kind_name(output.error())));
  }
  if (output->exit_code != 0) {
    return std::unexpected("windows_process_snapshot_failed exit_code=Some(" + std::to_string(output->exit_code) + ")");
  }
  return parse_tasklist_csv(output->stdout_bytes);
}

}  // namespace quillmere::platform::windows
