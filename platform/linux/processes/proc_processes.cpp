#include "platform/linux/processes/proc_processes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/error/io_error.h"
#include "platform/linux/processes/proc_text.h"
#include "platform/system_resources/program_hosts.h"

namespace quillmere::platform::linux::processes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedMarker = " (deleted)";
// The executable of a process started from a memory file (memfd_create, then fexecve).
constexpr std::string_view kMemoryFilePrefix = "/memfd:";

// The text after "<key>:" of a /proc/<pid>/status line.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
  std::size_t line_start = 0;
  while (line_start < status.size()) {
    const auto line_end = std::min(status.find('\n', line_start), status.size());
    const auto line = status.substr(line_start, line_end - line_start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_real_uid(std::string_view status) {
  const auto field = status_field(status, "Uid");
  if (!field) return std::nullopt;
  std::istringstream fields{std::string(*field)};
  std::uint32_t real = 0;
  if (fields >> real) return real;
  return std::nullopt;
}

// Whether the status's mask of ignored signals holds this one; unknown counts as not ignored.
bool ignores_signal(std::string_view status, int signal_number) {
  const auto field = status_field(status, "SigIgn");
  if (!field || signal_number < 1 || signal_number > 64) return false;
  const auto fields = split_fields(*field, " \t");
  if (fields.empty()) return false;
  std::uint64_t mask = 0;
  const auto [end, error] =
      std::from_chars(fields.front().data(), fields.front().data() + fields.front().size(), mask, 16);
  if (error != std::errc()) return false;
  return (mask >> (signal_number - 1)) & 1u;
}

std::optional<std::uint32_t> parse_login_session(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.empty()) return std::nullopt;
  return parse_decimal<std::uint32_t>(fields.front());
}

// The file a process runs, as a snapshot names it (a deleted file by its old path).
std::expected<fs::path, std::error_code> running_executable(std::uint32_t pid) {
  std::error_code error;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error) return std::unexpected(error);
  std::string text = target.string();
  if (text.ends_with(kDeletedMarker)) text.resize(text.size() - kDeletedMarker.size());
  return fs::path(text).lexically_normal();
}

}  // namespace

bool runs_from_memory(const std::optional<fs::path>& executable) {
  return executable && executable->native().starts_with(kMemoryFilePrefix);
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the command name: state (field 3), ppid (4), …, starttime (22).
  const auto fields = split_fields(text.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  const auto parent = parse_decimal<std::uint32_t>(fields[1]);
  const auto start = parse_decimal<std::uint64_t>(fields[19]);
  if (!parent || !start || fields[0].size() != 1) return std::nullopt;
  return ProcStat{*parent, *start, fields[0].front()};
}

std::string process_display_name(const std::optional<fs::path>& executable, std::string_view cmdline,
                                 std::string_view command) {
  // A file replaced by an update keeps its name, the one its user knows; a file that only ever
  // lived in memory ("memfd:sealed-91173221a7ea") has none a person knows the program by, so the
  // command it was started as names it.
  if (executable && executable->has_filename() && !runs_from_memory(executable)) {
    return executable->filename().string();
  }
  const auto argv0 = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = argv0.rfind('/');
  const auto started_as = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (!started_as.empty()) return std::string(started_as);
  return executable ? std::string(command) : std::string();
}

std::string_view proc_stat_command(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return text.substr(open + 1, close - open - 1);
}

std::optional<ProcProcess> read_proc_process(std::uint32_t pid, const fs::path& proc_root) {
  const fs::path folder = proc_root / std::to_string(pid);
  const auto stat_text = read_small_file(folder / "stat");
  if (!stat_text) return std::nullopt;
  const auto stat = parse_proc_stat(*stat_text);
  if (!stat) return std::nullopt;

  ProcProcess process;
  process.identity = ProcessIdentity{pid, stat->start_time};
  process.parent_pid = stat->parent_pid;
  if (const auto status = read_small_file(folder / "status")) process.uid = parse_real_uid(*status);
  if (const auto session = read_small_file(folder / "sessionid")) process.login_session = parse_login_session(*session);

  std::error_code error;
  auto target = fs::read_symlink(folder / "exe", error);
  if (error) {
    process.executable_error = error.value();
  } else {
    std::string text = target.string();
    if (text.ends_with(kDeletedMarker)) {
      text.resize(text.size() - kDeletedMarker.size());
      process.executable_deleted = true;
    }
    process.executable_path = fs::path(text);
  }
  // The command line is only needed when the executable does not name the program (it takes the
  // target's memory lock, so a snapshot avoids it where it can).
  const bool named_by_file = process.executable_path && !runs_from_memory(process.executable_path);
  const auto cmdline = named_by_file ? std::string() : read_small_file(folder / "cmdline").value_or(std::string());
  // Kernel threads have neither an executable nor a command line: they are no applications.
  if (!process.executable_path && cmdline.empty()) return std::nullopt;
  process.name = process_display_name(process.executable_path, cmdline, proc_stat_command(*stat_text));
  if (process.name.empty()) return std::nullopt;
  return process;
}

fs::path proc_root_under(const fs::path& root) { return root / fs::path("/proc").relative_path(); }

std::optional<std::string> read_process_file_start(std::uint32_t pid, std::string_view file, std::size_t limit) {
  return read_file_start(fs::path("/proc") / std::to_string(pid) / std::string(file), limit);
}

std::optional<host::ExecutableIdentity> read_executable_identity(const fs::path& process_folder) {
  // stat follows the links themselves: to the file the process runs and to its namespace.
  struct stat executable {};
  struct stat mounts {};
  if (::stat((process_folder / "exe").c_str(), &executable) != 0 ||
      ::stat((process_folder / "ns" / "mnt").c_str(), &mounts) != 0) {
    return std::nullopt;
  }
  return host::ExecutableIdentity{{static_cast<std::uint64_t>(executable.st_dev), executable.st_ino}, mounts.st_ino};
}

std::optional<FileSeenByProcess> file_seen_by_process(const fs::path& process_folder,
                                                      const std::optional<fs::path>& working_directory,
                                                      std::string_view path_text) {
  std::error_code error;
  // Another mount namespace's root shows as "/" too; a folder of ours shows its path.
  if (fs::read_symlink(process_folder / "root", error) != "/" || error) return std::nullopt;
  fs::path path(path_text);
  if (path.is_relative()) {
    if (!working_directory || !working_directory->is_absolute()) return std::nullopt;
    path = *working_directory / path;
  }
  const int root = ::open((process_folder / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // An absolute link inside is read from the process's root as well, and a descriptor's link
  // ("/dev/stdin", "/proc/self/fd/0") names nothing that stays.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const int file = static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
  ::close(root);
  if (file < 0) return std::nullopt;
  struct stat status {};
  const bool regular = ::fstat(file, &status) == 0 && S_ISREG(status.st_mode);
  auto shown = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(file), error);
  ::close(file);
  if (!regular || error) return std::nullopt;
  return FileSeenByProcess{std::move(shown), {static_cast<std::uint64_t>(status.st_dev), status.st_ino}};
}

std::expected<std::vector<ProcProcess>, error::PlatformError> read_proc_processes(const fs::path& proc_root) {
  std::error_code error;
  fs::directory_iterator entries(proc_root, error);
  if (error) return std::unexpected(error::platform_error_from_io("list running processes", error));
  std::vector<std::uint32_t> ids;
  for (const auto& entry : entries) {
    if (const auto pid = parse_decimal<std::uint32_t>(entry.path().filename().native()); pid && *pid != 0) {
      ids.push_back(*pid);
    }
  }
  std::sort(ids.begin(), ids.end());
  std::vector<ProcProcess> processes;
  processes.reserve(ids.size());
  for (const auto pid : ids) {
    if (auto process = read_proc_process(pid, proc_root)) processes.push_back(std::move(*process));
  }
  return processes;
}

SignalResult signal_process(const ProcessIdentity& identity, int signal_number, const SignalExpectations& expected) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, identity.pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return {SignalOutcome::Gone, ESRCH};
    return {SignalOutcome::Failed, errno};
  }
  // The pidfd now pins one process; if the id was recycled before or after it was opened, the
  // start time read here differs from the one we identified. Everything below is read while pinned.
  const auto refused = [pidfd](SignalOutcome outcome, int code = 0) {
    ::close(pidfd);
    return SignalResult{outcome, code};
  };
  const fs::path folder = fs::path("/proc") / std::to_string(identity.pid);
  const auto stat_text = read_small_file(folder / "stat");
  const auto stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt;
  if (!stat) return refused(SignalOutcome::Gone, ESRCH);
  if (stat->start_time != identity.start_time) return refused(SignalOutcome::IdentityChanged);
  // An ended process keeps its id and start time until its parent reaps it; a signal to it
  // "succeeds" and does nothing.
  if (stat->state == 'Z' || stat->state == 'X') return refused(SignalOutcome::Ended, ESRCH);
  // A process keeps its id and start time across an exec: the file it runs is read through the pin too.
  if (expected.executable) {
    const auto running = running_executable(identity.pid);
    if (!running) return refused(SignalOutcome::ExecutableUnreadable, running.error().value());
    if (*running != expected.executable->lexically_normal()) return refused(SignalOutcome::IdentityChanged);
  }
  if (expected.login_session) {
    const auto session = read_small_file(folder / "sessionid");
    if (!session || parse_login_session(*session) != expected.login_session) {
      return refused(SignalOutcome::SessionChanged);
    }
  }
  if (expected.uid || expected.refuse_ignored) {
    const auto status = read_small_file(folder / "status");
    if (!status) return refused(SignalOutcome::Gone, ESRCH);
    if (expected.uid && parse_real_uid(*status) != expected.uid) return refused(SignalOutcome::OwnerChanged);
    if (expected.refuse_ignored && ignores_signal(*status, signal_number)) return refused(SignalOutcome::Ignored);
  }
  const long sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0);
  const int send_error = errno;
  ::close(pidfd);
  if (sent == 0) return {SignalOutcome::Sent, 0};
  if (send_error == ESRCH) return {SignalOutcome::Gone, ESRCH};
  return {SignalOutcome::Failed, send_error};
}

SignalResult signal_process(const ProcessIdentity& identity, int signal_number,
                            const std::optional<fs::path>& executable) {
  return signal_process(identity, signal_number, SignalExpectations{executable, std::nullopt, std::nullopt, false});
}

}  // namespace quillmere::platform::linux::processes

namespace quillmere::platform::system_resources {

bool names_an_open_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return true;
  std::string_view number;
  if (path.starts_with("/dev/fd/")) {
    number = path.substr(std::string_view("/dev/fd/").size());
  } else if (path.starts_with("/proc/")) {
    const auto fd = path.find("/fd/");
    if (fd == std::string_view::npos) return false;
    number = path.substr(fd + 4);
  } else {
    return false;
  }
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quillmere::platform::system_resources
