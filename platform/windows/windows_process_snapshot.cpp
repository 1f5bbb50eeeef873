#include "platform/windows/windows_process_snapshot.h"

#include <optional>

#include "base/text/utf8_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

using command::ControlledCommandErrorKind;
using namespace std::chrono_literals;

constexpr std::uint64_t kStdoutLimit = 4 * 1024 * 1024;
constexpr std::uint64_t kStderrLimit = 64 * 1024;
constexpr auto kTimeout = 5s;

// Any white space around a field goes, the wide and no-break spaces a console may write too.
std::string_view unquoted(std::string_view field) {
  field = base::text::trim_unicode_white_space(field);
  while (field.starts_with('"')) field.remove_prefix(1);
  while (field.ends_with('"')) field.remove_suffix(1);
  return field;
}

// The lines of the output, without their line ends.
template <typename Visit>
void for_each_line(const std::string& text, Visit&& visit) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const auto line_end = std::min(text.find('\n', line_start), text.size());
    std::string_view line(text.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

std::optional<std::uint32_t> process_id(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::expected<std::string, std::string> run_tasklist(const WindowsProcessSnapshotSources& sources,
                                                     const command::CancellationHook& cancellation) {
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
  command::ControlledCommandRequest request{.options = {
      .stdout_limit = kStdoutLimit, .stderr_limit = kStderrLimit, .timeout = kTimeout, .clock = sources.clock}};
  request.command_id = kWindowsProcessSnapshotCommandId;
  request.executable = std::move(*executable);
  request.arguments = {"/fo", "csv", "/nh"};
  request.environment = command::EnvironmentPolicy::Inherit;
  request.cancellation = cancellation;
  auto output = command::run_controlled_command(request);
  if (!output) {
    return std::unexpected("windows_process_snapshot_failed reason=" +
                           std::string(command::controlled_command_error_kind_name(output.error())));
  }
  if (output->exit_code != 0) {
    return std::unexpected("windows_process_snapshot_failed exit_code=Some(" + std::to_string(output->exit_code) + ")");
  }
  return std::move(output->stdout_bytes);
}

}  // namespace

std::vector<WindowsListedProcess> parse_tasklist_csv_processes(std::string_view output) {
  std::vector<WindowsListedProcess> processes;
  for_each_line(base::text::lossy_utf8(output), [&](std::string_view line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return;
    const auto name = unquoted(line.substr(0, comma));
    auto rest = line.substr(comma + 1);
    const auto pid = process_id(unquoted(rest.substr(0, rest.find(','))));
    if (!name.empty() && pid) processes.push_back({std::string(name), *pid});
  });
  return processes;
}

std::expected<std::vector<WindowsListedProcess>, std::string> capture_windows_process_list(
    const WindowsProcessSnapshotSources& sources, const command::CancellationHook& cancellation) {
  auto output = run_tasklist(sources, cancellation);
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_tasklist_csv_processes(*output);
}

std::vector<std::string> parse_tasklist_csv(std::string_view output) {
  std::vector<std::string> names;
  for_each_line(base::text::lossy_utf8(output), [&](std::string_view line) {
    const auto name = unquoted(line.substr(0, line.find(',')));
    if (!name.empty()) names.emplace_back(name);
  });
  return names;
}

std::expected<std::vector<std::string>, std::string> capture_windows_process_snapshot(
    const WindowsProcessSnapshotSources& sources, const command::CancellationHook& cancellation) {
  auto output = run_tasklist(sources, cancellation);
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_tasklist_csv(*output);
}

}  // namespace quillmere::platform::windows
