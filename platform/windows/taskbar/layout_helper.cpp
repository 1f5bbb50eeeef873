#include "platform/windows/taskbar/layout_helper.h"

#include <fmt/format.h>

#include "platform/host/file_append.h"
#include "platform/host/clock.h"

namespace quillmere::platform::windows::taskbar {

std::optional<std::filesystem::path> helper_log_path(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return std::nullopt;
  const std::filesystem::path path(arguments[2]);
  if (path.filename().native() != kHelperLogName) return std::nullopt;
  return path;
}

void serve_layout_requests(RecordLineReader& input, const std::function<bool(std::string_view)>& write_reply,
                           LayoutMethod& method) {
  for (;;) {
    const auto line = input.next();
    if (!line) return;
    const auto request = read_request(*line);
    if (!request || request->version != kLayoutProtocolVersion) return;
    const auto text = reply_line(Reply{kLayoutProtocolVersion, method.apply(*request)});
    if (!text || !write_reply(*text)) return;
  }
}

std::int32_t run_taskbar_layout_helper(const std::vector<std::string>& arguments, const HelperHost& host) {
  const auto log_path = helper_log_path(arguments);
  if (!log_path) return kHelperBadArguments;
  const std::shared_ptr<void> lock = host.acquire_lock ? host.acquire_lock(*log_path) : nullptr;
  if (!lock) return kHelperLockFailed;
  const TaskbarLayoutKind kind = host.layout_kind ? host.layout_kind() : TaskbarLayoutKind::unknown;
  std::unique_ptr<LayoutMethod> method = host.method ? host.method(kind, *log_path) : nullptr;
  if (!method) method = std::make_unique<FailedLayoutMethod>(failure(FailureStage::host));
  RecordLineReader input = host.input();
  serve_layout_requests(input, host.write_reply, *method);
  // The room is given back before the lock lets the next helper in.
  method.reset();
  return kHelperFinished;
}

std::string stamped_log_line(platform::host::WallTime now, std::string_view component,
                             std::string_view level, std::string_view message) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(floor<seconds>(now - day));
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count(),
                     component, level, message);
}

std::string helper_log_line(platform::host::WallTime now, std::string_view message) {
  return stamped_log_line(now, "taskbar_layout_helper", "INFO", message);
}

void append_helper_log_line(const host::Clock& clock, const std::filesystem::path& log_path, std::string_view message) {
  const auto file = host::open_existing_append_file(log_path);
  if (!file) return;
  (void)host::write_all(file->get(), helper_log_line(clock.wall_now(), message));
}

std::optional<std::filesystem::path> helper_files_folder(const std::filesystem::path& log_path) {
  const std::filesystem::path log_folder = log_path.parent_path();
  if (log_folder.empty() || !log_folder.has_relative_path()) return std::nullopt;
  const std::filesystem::path data_folder = log_folder.parent_path();
  if (data_folder.empty() || data_folder == log_folder) return std::nullopt;
  return data_folder / "taskbar-layout";
}

}  // namespace quillmere::platform::windows::taskbar
