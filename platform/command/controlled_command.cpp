#include "platform/command/controlled_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log/log.h"
#include "platform/error/bounded_text.h"
#include "platform/host/child_descriptors.h"
#include "platform/host/descriptor.h"

extern char** environ;

namespace quillmere::platform::command {
namespace {

namespace log = quillmere::base::log;
using Kind = ControlledCommandErrorKind;

constexpr std::string_view kCommandLogTarget = "quillmere_platform::command";
// How long output is still collected after the child ended while something it started keeps the
// pipes open; past that the result is returned without waiting for those strays.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(250);
// The longest real wait on the descriptors before the clock is read again, and the clock's pause
// between two looks at the pipes once the child has ended.
constexpr int kPollSliceMs = 25;
constexpr auto kDrainPause = std::chrono::milliseconds(kPollSliceMs);

std::int64_t to_ns(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

ExecutableIdentity identity_of(const struct stat& info) {
  return ExecutableIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                            static_cast<std::uint64_t>(info.st_size), to_ns(info.st_mtim), to_ns(info.st_ctim)};
}

struct OpenedExecutable {
  host::UniqueDescriptor fd;
  ExecutableIdentity identity;
};

// Opens the file itself (never through a link) and checks that it is a regular executable file.
std::expected<OpenedExecutable, Kind> open_executable(const std::filesystem::path& canonical) {
  host::UniqueDescriptor fd(::open(canonical.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(Kind::InvalidExecutable);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Kind::InvalidExecutable);
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(Kind::InvalidExecutable);
  }
  return OpenedExecutable{std::move(fd), identity_of(info)};
}

std::expected<OpenedExecutable, Kind> reopen_checked(const ControlledExecutable& executable) {
  auto opened = open_executable(executable.canonical_path);
  if (!opened) return std::unexpected(opened.error());
  if (opened->identity != executable.identity) return std::unexpected(Kind::ExecutableChanged);
  // A rename of another file onto a parent folder would change what the path names without
  // touching the file; the canonical form must still resolve to itself.
  std::error_code error;
  const auto canonical = std::filesystem::canonical(executable.canonical_path, error);
  if (error) return std::unexpected(Kind::InvalidExecutable);
  if (canonical != executable.canonical_path) return std::unexpected(Kind::ExecutableChanged);
  return opened;
}

std::vector<std::string> build_environment(const ControlledCommandRequest& request) {
  std::vector<std::string> result;
  if (request.environment == EnvironmentPolicy::Inherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) result.emplace_back(*entry);
    return result;
  }
  const auto keep = [&](const std::string& name) {
    // PATH stays the system's; a name that is no plain variable name is no variable of ours.
    if (name.empty() || name == "PATH" || name.find('=') != std::string::npos) return;
    if (std::ranges::any_of(result, [&](const std::string& kept) {
          return kept.size() > name.size() && kept.starts_with(name) && kept[name.size()] == '=';
        })) {
      return;
    }
    if (const char* value = std::getenv(name.c_str()); value != nullptr) result.push_back(name + "=" + value);
  };
  for (const auto& name : isolated_environment_variables()) keep(name);
  for (const auto& name : request.kept_variables) keep(name);
  result.push_back("PATH=" + std::string(kIsolatedSystemPath));
  return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct ChildStart {
  int exec_fd;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;
  char** argv;
  char** envp;
};

// Runs in the child, which shares our memory until it executes the program (the parent waits
// meanwhile): only raw system calls from here on, nothing that allocates or writes our data.
// Every signal arrives blocked, so no handler of ours can run here before the defaults are back.
int exec_child(void* argument) {
  const auto& start = *static_cast<const ChildStart*>(argument);
  const auto report = [&](long error) {
    const int code = static_cast<int>(error);
    ::syscall(SYS_write, start.report_fd, &code, sizeof(code));
    ::syscall(SYS_exit, 127);
  };
  ::syscall(SYS_setpgid, 0, 0);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    struct KernelAction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      std::uint64_t mask;
    } action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal_number, &action, nullptr, sizeof(action.mask));
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
  const std::array<int, 3> sources{start.stdin_fd, start.stdout_fd, start.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (::syscall(SYS_dup3, sources[static_cast<std::size_t>(target)], target, 0) < 0 &&
        sources[static_cast<std::size_t>(target)] != target) {
      report(errno);
    }
  }
  // Nothing else of ours leaks into the child.
  host::keep_only_standard_descriptors_across_exec();
  ::syscall(SYS_execveat, start.exec_fd, "", start.argv, start.envp, AT_EMPTY_PATH);
  if (errno == ENOENT) {
    // A script: its interpreter opens it again through /proc/self/fd, so the descriptor must survive exec.
    ::syscall(SYS_fcntl, start.exec_fd, F_SETFD, 0);
    ::syscall(SYS_execveat, start.exec_fd, "", start.argv, start.envp, AT_EMPTY_PATH);
  }
  report(errno);
  return 127;
}

struct Spawned {
  pid_t pid = -1;
  host::UniqueDescriptor pidfd;  // readable once the child has ended
};

// Starts the child without copying our pages (a large process would otherwise pay a page-table
// copy now and a copy-on-write fault for every page it writes while the child lives); the call
// returns once the child has executed the program or given up.
std::optional<Spawned> spawn_child(ChildStart& start) {
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  std::vector<std::byte> stack(kChildStackBytes);
  sigset_t all;
  ::sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid =
      ::clone(exec_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::nullopt;
  return Spawned{pid, host::UniqueDescriptor(pidfd)};
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool wait_for_child(pid_t pid, int& status) {
  for (;;) {
    const pid_t result = ::waitpid(pid, &status, 0);
    if (result == pid) return true;
    if (result < 0 && errno == EINTR) continue;
    return false;
  }
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Stream {
  host::UniqueDescriptor fd;
  std::string kept;
  std::uint64_t total = 0;
  std::uint64_t limit = 0;
  bool open() const { return fd.is_open(); }
};

enum class ReadOutcome { Ok, LimitExceeded, Failed };

ReadOutcome read_available(Stream& stream) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (count > 0) {
      const auto bytes = static_cast<std::uint64_t>(count);
      const std::uint64_t room = stream.limit > stream.kept.size() ? stream.limit - stream.kept.size() : 0;
      stream.kept.append(buffer.data(), static_cast<std::size_t>(std::min(room, bytes)));
      stream.total += bytes;
      if (stream.total > stream.limit) return ReadOutcome::LimitExceeded;
      continue;
    }
    if (count == 0) {
      stream.fd.reset();
      return ReadOutcome::Ok;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Ok;
    return ReadOutcome::Failed;
  }
}

// Writes what the pipe takes now; SIGPIPE from a child that closed its end is held back and
// consumed, so it reaches neither the process nor another thread.
enum class InputOutcome { Pending, Done, Broken };
InputOutcome write_available_input(int fd, std::string_view& remaining) {
  if (host::write_holding_broken_pipe(fd, remaining) != 0) return InputOutcome::Broken;
  return remaining.empty() ? InputOutcome::Done : InputOutcome::Pending;
}

std::string_view executable_text(const ControlledCommandRequest& request) {
  return request.executable.canonical_path.native();
}

void log_outcome(const ControlledCommandRequest& request, const std::expected<ControlledCommandOutput, Kind>& outcome) {
  if (outcome && outcome->exit_code == 0) {
    if (request.quiet_failure) return;
    log::info(kCommandLogTarget, "controlled_command_finished",
              {{"command_id", platform::error::bounded_message_text(request.command_id)},
               {"executable", platform::error::bounded_message_text(executable_text(request))},
               {"exit_code", std::to_string(outcome->exit_code)},
               {"elapsed_ms", std::to_string(outcome->elapsed_ms)}});
    return;
  }
  if (!outcome && outcome.error() == Kind::Cancelled) return;
  const bool non_zero_exit = outcome.has_value();
  const auto level = non_zero_exit && request.quiet_failure ? log::Level::Debug : log::Level::Warn;
  const std::string exit_code = non_zero_exit ? "Some(" + std::to_string(outcome->exit_code) + ")" : "None";
  const std::string terminal_error =
      non_zero_exit ? "None" : "Some(" + std::string(controlled_command_error_kind_debug_name(outcome.error())) + ")";
  log::event(
      level, kCommandLogTarget, "controlled_command_failed",
      {{"command_id", platform::error::bounded_message_text(request.command_id)},
       {"executable", platform::error::bounded_message_text(executable_text(request))},
       {"exit_code", exit_code},
       {"terminal_error", terminal_error},
       {"stderr", non_zero_exit ? platform::error::bounded_message_text(outcome->stderr_bytes) : std::string()}});
}

std::expected<ControlledCommandOutput, Kind> run_unlogged(const ControlledCommandRequest& request) {
  const host::Clock& clock = request.options.clock;
  const auto started = clock.now();
  auto opened = reopen_checked(request.executable);
  if (!opened) return std::unexpected(opened.error());
  const auto cancelled = [&] { return request.cancellation && request.cancellation(); };
  if (cancelled()) return std::unexpected(Kind::Cancelled);

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(request.executable.canonical_path.native());
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  auto argv = pointers_to(argument_texts);
  auto environment_texts = build_environment(request);
  auto envp = pointers_to(environment_texts);

  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Kind::SpawnFailed);
  Stream out{host::UniqueDescriptor(out_pipe[0]), {}, 0, request.options.stdout_limit};
  host::UniqueDescriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Kind::SpawnFailed);
  Stream err{host::UniqueDescriptor(err_pipe[0]), {}, 0, request.options.stderr_limit};
  host::UniqueDescriptor err_write(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(Kind::SpawnFailed);
  host::UniqueDescriptor report_read(report_pipe[0]);
  host::UniqueDescriptor report_write(report_pipe[1]);
  host::UniqueDescriptor null_input;
  host::UniqueDescriptor input_write;
  if (request.standard_input) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(Kind::SpawnFailed);
    null_input.reset(in_pipe[0]);
    input_write.reset(in_pipe[1]);
  } else {
    null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (!null_input.is_open()) return std::unexpected(Kind::SpawnFailed);

  ChildStart start{opened->fd.get(),   null_input.get(), out_write.get(), err_write.get(),
                   report_write.get(), argv.data(),      envp.data()};
  auto spawned = spawn_child(start);
  if (!spawned) return std::unexpected(Kind::SpawnFailed);
  const pid_t pid = spawned->pid;
  // Both sides set the group, so a kill of the group can never miss a child that has not run yet.
  ::setpgid(pid, pid);
  out_write.reset();
  err_write.reset();
  report_write.reset();
  null_input.reset();

  int status = 0;
  int exec_error = 0;
  ssize_t reported = 0;
  do {
    reported = ::read(report_read.get(), &exec_error, sizeof(exec_error));
  } while (reported < 0 && errno == EINTR);
  if (reported > 0) {
    wait_for_child(pid, status);
    return std::unexpected(Kind::SpawnFailed);
  }
  report_read.reset();

  for (Stream* stream : {&out, &err}) ::fcntl(stream->fd.get(), F_SETFL, O_NONBLOCK);
  std::string_view input_left = request.standard_input ? std::string_view(*request.standard_input) : std::string_view{};
  bool input_written = true;
  if (input_write.is_open()) {
    ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
    const auto outcome = write_available_input(input_write.get(), input_left);
    if (outcome != InputOutcome::Pending) {
      input_written = outcome == InputOutcome::Done;
      input_write.reset();
    }
  }

  // A time-out is at most a year: any longer one means "no time-out" and must not overflow the clock.
  const auto timeout = std::clamp(request.options.timeout, std::chrono::nanoseconds::zero(),
                                  std::chrono::nanoseconds(std::chrono::hours(24 * 366)));
  const auto deadline = clock.now() + timeout;
  std::optional<host::MonotonicTime> exited_at;
  std::optional<Kind> failure;
  while (!failure) {
    if (!exited_at) {
      // WNOWAIT leaves the ended child unreaped: its id stays ours, so the group kill below can never
      // reach a process that took the id over.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == pid) exited_at = clock.now();
      } else if (errno != EINTR) {
        failure = Kind::WaitFailed;
        break;
      }
    }
    if (exited_at && (!out.open() && !err.open())) break;
    if (exited_at && clock.now() - *exited_at >= kDrainAfterExit) break;
    // Once the child has ended, only the bounded drain remains; it is no longer cancelled or timed out.
    if (!exited_at && cancelled()) {
      failure = Kind::Cancelled;
      break;
    }
    const auto now = clock.now();
    if (!exited_at && now >= deadline) {
      failure = Kind::TimedOut;
      break;
    }
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    for (Stream* stream : {&out, &err}) {
      if (stream->open()) fds[count++] = pollfd{stream->fd.get(), POLLIN, 0};
    }
    // The child's end wakes the wait at once, also when its pipes closed before it ended.
    if (!exited_at) fds[count++] = pollfd{spawned->pidfd.get(), POLLIN, 0};
    if (input_write.is_open()) {
      if (exited_at) {
        input_written = false;
        input_write.reset();
      } else {
        fds[count++] = pollfd{input_write.get(), POLLOUT, 0};
      }
    }
    // While the child runs, the wait blocks on its descriptors for a real slice at most (whether
    // the time is up is the clock's to say); once it has ended, the drain only looks, and pauses on
    // the clock when nothing is there, so the clock bounds how long strays are waited for.
    const int wait_ms =
        exited_at ? 0
                  : static_cast<int>(std::min<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1,
                        kPollSliceMs));
    const int ready = count == 0 ? 0 : ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      failure = Kind::ReaderFailed;
      break;
    }
    if (exited_at && ready == 0) clock.pause(kDrainPause);
    if (input_write.is_open()) {
      const auto outcome = write_available_input(input_write.get(), input_left);
      if (outcome != InputOutcome::Pending) {
        input_written = outcome == InputOutcome::Done;
        input_write.reset();
      }
    }
    for (Stream* stream : {&out, &err}) {
      if (!stream->open()) continue;
      const auto outcome = read_available(*stream);
      if (outcome == ReadOutcome::LimitExceeded) {
        failure = Kind::OutputLimitExceeded;
        break;
      }
      if (outcome == ReadOutcome::Failed) {
        failure = Kind::ReaderFailed;
        break;
      }
    }
  }

  if (failure) {
    kill_group(pid);
    if (!wait_for_child(pid, status) && *failure != Kind::WaitFailed) return std::unexpected(Kind::WaitFailed);
    return std::unexpected(*failure);
  }
  // Strays of the child that outlived it belong to the run: they must not keep running unseen.
  if (out.open() || err.open()) ::kill(-pid, SIGKILL);
  if (!wait_for_child(pid, status)) return std::unexpected(Kind::WaitFailed);

  ControlledCommandOutput output;
  output.stdout_bytes = std::move(out.kept);
  output.stderr_bytes = std::move(err.kept);
  output.stderr_byte_count = err.total;
  output.elapsed_ms = clock.elapsed_ms(started);
  output.exit_code = exit_code_of(status);
  output.standard_input_written = input_written && input_left.empty();
  return output;
}

}  // namespace

namespace {

struct KindNames {
  std::string_view message;
  std::string_view debug;
};

// In declaration order of ControlledCommandErrorKind.
constexpr std::array<KindNames, 8> kCommandKindNames{{
    {"invalidExecutable", "InvalidExecutable"},
    {"executableChanged", "ExecutableChanged"},
    {"spawnFailed", "SpawnFailed"},
    {"readerFailed", "ReaderFailed"},
    {"waitFailed", "WaitFailed"},
    {"cancelled", "Cancelled"},
    {"timedOut", "TimedOut"},
    {"outputLimitExceeded", "OutputLimitExceeded"},
}};

}  // namespace

std::string_view controlled_command_error_kind_name(ControlledCommandErrorKind kind) {
  return kCommandKindNames.at(static_cast<std::size_t>(kind)).message;
}

std::string_view controlled_command_error_kind_debug_name(ControlledCommandErrorKind kind) {
  return kCommandKindNames.at(static_cast<std::size_t>(kind)).debug;
}

std::expected<ControlledExecutable, Kind> identify_controlled_executable(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(Kind::InvalidExecutable);
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(Kind::InvalidExecutable);
  auto opened = open_executable(canonical);
  if (!opened) return std::unexpected(opened.error());
  return ControlledExecutable{std::move(canonical), opened->identity};
}

std::expected<std::filesystem::path, Kind> revalidate_controlled_executable(const ControlledExecutable& executable) {
  auto opened = reopen_checked(executable);
  if (!opened) return std::unexpected(opened.error());
  return executable.canonical_path;
}

std::optional<ControlledExecutable> find_system_executable(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view directories = kIsolatedSystemPath;
  while (!directories.empty()) {
    const auto colon = directories.find(':');
    const auto directory = directories.substr(0, colon);
    directories = colon == std::string_view::npos ? std::string_view{} : directories.substr(colon + 1);
    auto found = identify_controlled_executable(std::filesystem::path(directory) / name);
    if (found) return std::move(*found);
  }
  return std::nullopt;
}

const std::vector<std::string>& isolated_environment_variables() {
  // Enough for a program to know whose it is, where to put temporary files and which language to
  // speak; nothing that configures loaders, proxies or shells (LD_*, http_proxy, BASH_ENV …).
  static const std::vector<std::string> names{
      "HOME",           "USER",          "LOGNAME", "LANG", "LANGUAGE", "LC_ALL",          "LC_CTYPE",
      "LC_MESSAGES",    "LC_NUMERIC",    "LC_TIME", "TZ",   "TMPDIR",   "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_DATA_HOME",
  };
  return names;
}

std::expected<ControlledCommandOutput, Kind> run_controlled_command(const ControlledCommandRequest& request) {
  auto outcome = run_unlogged(request);
  log_outcome(request, outcome);
  return outcome;
}

}  // namespace quillmere::platform::command
