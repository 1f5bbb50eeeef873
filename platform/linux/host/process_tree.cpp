#include "platform/host/process_tree.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/host/child_descriptors.h"
#include "platform/linux/processes/process_tree.h"

extern char** environ;

namespace quillmere::platform::host {

namespace {

using linux::processes::ProcessTreeTracker;
using linux::processes::TreeSnapshotEntry;

struct TreeStatFields {
  char state = '?';
  TreeSnapshotEntry entry;
};

// The fields of /proc/<pid>/stat from field 3 on, read into `buffer`; the command name
// before them is in parentheses and may itself contain spaces and parentheses.
std::optional<std::string_view> read_stat_fields_after_name(std::uint32_t pid, std::span<char> buffer) {
  char path[64];
  const int length = std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  if (length <= 0) return std::nullopt;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  return text.substr(close + 2);
}

// Fields 3 (state), 4 (parent), 6 (session) and 22 (start time) of /proc/<pid>/stat.
std::optional<TreeStatFields> read_tree_stat(std::uint32_t pid) {
  char buffer[1024];
  const auto after_name = read_stat_fields_after_name(pid, buffer);
  if (!after_name) return std::nullopt;
  std::string_view rest = *after_name;
  TreeStatFields fields;
  fields.entry.pid = pid;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    std::uint64_t number = 0;
    if (field != 3) std::from_chars(value.data(), value.data() + value.size(), number);
    if (field == 3) fields.state = value.empty() ? '?' : value.front();
    if (field == 4) fields.entry.parent_pid = static_cast<std::uint32_t>(number);
    if (field == 6) fields.entry.session = static_cast<std::uint32_t>(number);
    if (field == 22) return fields.entry.start_time = number, fields;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return std::nullopt;
}

// Every live process; ended ones that wait to be reaped are no longer running. One read of its
// stat file gives a process's parent and start time together, so a process that ends while
// the list is read is simply left out: none of it can still be running, and any child it left
// stays in the root's session.
std::expected<std::vector<TreeSnapshotEntry>, error::IoError> snapshot_tree_processes() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return std::unexpected(error::IoError::from_errno(errno));
  std::vector<TreeSnapshotEntry> snapshot;
  while (const dirent* item = ::readdir(folder)) {
    std::uint32_t pid = 0;
    const std::string_view name(item->d_name);
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failure != std::errc{} || end != name.data() + name.size()) continue;
    const auto fields = read_tree_stat(pid);
    if (fields && fields->state != 'Z' && fields->state != 'X') snapshot.push_back(fields->entry);
  }
  ::closedir(folder);
  return snapshot;
}

std::uint64_t tree_elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Roots whose wait was given up: this process's children still, reaped once they end, at the
// next wait, so that no thread has to stay behind for them.
std::mutex abandoned_roots_mutex;
std::vector<pid_t> abandoned_roots;

void abandon_root(pid_t root) {
  const std::scoped_lock lock(abandoned_roots_mutex);
  abandoned_roots.push_back(root);
}

void reap_abandoned_roots() {
  const std::scoped_lock lock(abandoned_roots_mutex);
  std::erase_if(abandoned_roots, [](pid_t root) {
    const pid_t ended = ::waitpid(root, nullptr, WNOHANG);
    return ended == root || (ended < 0 && errno == ECHILD);
  });
}

// Forks the root into a session of its own and execs the program; the exec's failure comes back
// through a close-on-exec pipe, the failed child then reaped.
std::expected<pid_t, error::IoError> fork_tree_root(const ProcessTreeCommand& command) {
  if (command.program.empty() || command.program.front() != '/')
    return std::unexpected(error::IoError::from_errno(ENOENT));
  std::string program = command.program;
  std::vector<std::string> arguments = command.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_copy = command.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& variable : environment_copy) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* const* env = command.environment ? envp.data() : environ;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error::IoError::from_errno(errno));
  const pid_t root = ::fork();
  if (root < 0) {
    const int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error::IoError::from_errno(failure));
  }
  if (root == 0) {
    // Only async-signal-safe calls here: other threads of the parent may hold locks.
    ::setsid();
    if (const auto& account = command.account) {
      const gid_t group = account->group_id;
      if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(account->user_id, account->user_id, account->user_id) != 0) {
        const int failure = errno;
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
      }
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    keep_only_standard_descriptors_across_exec();
    ::execve(argv[0], argv.data(), env);
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_failure, sizeof exec_failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_failure)) {
    while (::waitpid(root, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error::IoError::from_errno(exec_failure));
  }
  return root;
}

// How one poll finds the root: still running, or ended with its wait status (none when it
// cannot be known).
struct TreeRootEnd {
  bool ended = false;
  std::optional<int> status;
};

// Polls the tree until it is done. `probe` tells the root's end; `give_up` is called when the
// wait ends before the root did.
std::expected<ProcessTreeOutcome, ProcessTreeWaitError> wait_for_tree(std::uint32_t root, std::uint64_t root_start_time,
                                                                      const std::function<TreeRootEnd()>& probe,
                                                                      const std::function<void()>& give_up,
                                                                      const std::stop_token& stop,
                                                                      const ProcessTreeWaitOptions& options,
                                                                      std::chrono::steady_clock::time_point started) {
  ProcessTreeTracker tracker(root, root_start_time, root);
  std::optional<TreeRootEnd> root_end;
  bool waiting_told = false;
  const auto failed = [&](ProcessTreeWaitFailure failure, error::IoError io) {
    if (!root_end) give_up();
    return std::unexpected(ProcessTreeWaitError{failure, std::move(io)});
  };
  while (true) {
    auto snapshot = snapshot_tree_processes();
    if (!snapshot) return failed(ProcessTreeWaitFailure::snapshot_failed, std::move(snapshot.error()));
    if (!root_end) {
      if (auto end = probe(); end.ended) root_end = end;
    }
    const auto poll = tracker.poll(*snapshot, root_end.has_value(), false);
    if (!waiting_told && options.waiting &&
        tree_elapsed_ms(started) >= static_cast<std::uint64_t>(options.waiting_after.count())) {
      options.waiting(root, root_end.has_value(), tracker.descendant_count(), poll.active_descendants);
      waiting_told = true;
    }
    if (poll.finished) break;
    if (stop.stop_requested()) {
      return failed(ProcessTreeWaitFailure::cancelled,
                    error::IoError::custom(error::IoErrorKind::Interrupted, "cancelled"));
    }
    if (options.limit && tree_elapsed_ms(started) >= static_cast<std::uint64_t>(options.limit->count())) {
      return failed(ProcessTreeWaitFailure::timed_out,
                    error::IoError::custom(error::IoErrorKind::TimedOut, "the process tree still runs"));
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (!root_end->status) {
    return std::unexpected(ProcessTreeWaitError{
        ProcessTreeWaitFailure::exit_unobservable,
        error::IoError::custom(error::IoErrorKind::Other, "the exit status of the process cannot be read")});
  }
  const int status = *root_end->status;
  ProcessTreeOutcome outcome;
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
    outcome.exit_code = 128U + static_cast<std::uint32_t>(*outcome.signal);
  } else {
    outcome.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  outcome.root_pid = root;
  outcome.descendant_count = tracker.descendant_count();
  outcome.ignored_preexisting_count = tracker.ignored_preexisting_count();
  outcome.elapsed_ms = tree_elapsed_ms(started);
  return outcome;
}

// Field 52 of an ended process's stat file: its wait status. The kernel shows it only to
// whoever may inspect the process, and 0 to everyone else, so it is read only when the
// process's entry belongs to this process's user (or this process is the superuser).
std::optional<int> read_ended_process_status(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat owner {};
  if (::stat(folder.c_str(), &owner) != 0) return std::nullopt;
  if (::geteuid() != 0 && (owner.st_uid != ::geteuid() || owner.st_gid != ::getegid())) return std::nullopt;
  char buffer[2048];
  const auto after_name = read_stat_fields_after_name(pid, buffer);
  if (!after_name) return std::nullopt;
  std::string_view rest = *after_name;
  for (int field = 3; field < 52; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  int status = 0;
  const auto end = rest.find_first_of(" \n");
  const auto value = rest.substr(0, end);
  if (const auto [ptr, failure] = std::from_chars(value.data(), value.data() + value.size(), status);
      failure != std::errc{} || ptr != value.data() + value.size()) {
    return std::nullopt;
  }
  return status;
}

}  // namespace

std::expected<ProcessTreeOutcome, ProcessTreeWaitError> spawn_and_wait_for_process_tree(
    const ProcessTreeCommand& command, const std::stop_token& stop, const ProcessTreeWaitOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  reap_abandoned_roots();
  const auto forked = fork_tree_root(command);
  if (!forked) return std::unexpected(ProcessTreeWaitError{ProcessTreeWaitFailure::start_failed, forked.error()});
  const pid_t root = *forked;
  // The root is not reaped before this read, so its entry is there even if it already ended.
  const auto root_fields = read_tree_stat(static_cast<std::uint32_t>(root));
  if (options.started) options.started(static_cast<std::uint32_t>(root));
  const auto probe = [root]() -> TreeRootEnd {
    int status = 0;
    pid_t ended = 0;
    do {
      ended = ::waitpid(root, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == root) return {true, status};
    return {};
  };
  return wait_for_tree(
      static_cast<std::uint32_t>(root), root_fields ? root_fields->entry.start_time : 0, probe,
      [root] { abandon_root(root); }, stop, options, started);
}

std::expected<std::uint32_t, error::IoError> start_unreaped_process_tree_root(const ProcessTreeCommand& command) {
  const auto forked = fork_tree_root(command);
  if (!forked) return std::unexpected(forked.error());
  return static_cast<std::uint32_t>(*forked);
}

std::expected<ProcessTreeOutcome, ProcessTreeWaitError> wait_for_started_process_tree(
    std::uint32_t pid, const std::stop_token& stop, const ProcessTreeWaitOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const auto root_fields = read_tree_stat(pid);
  if (!root_fields) {
    return std::unexpected(
        ProcessTreeWaitError{ProcessTreeWaitFailure::exit_unobservable, error::IoError::from_errno(ESRCH)});
  }
  const std::uint64_t start_time = root_fields->entry.start_time;
  const auto probe = [pid, start_time]() -> TreeRootEnd {
    const auto fields = read_tree_stat(pid);
    // Gone, or another process under the same id: ended, its status lost.
    if (!fields || fields->entry.start_time != start_time) return {true, std::nullopt};
    if (fields->state != 'Z' && fields->state != 'X') return {};
    return {true, read_ended_process_status(pid)};
  };
  return wait_for_tree(
      pid, start_time, probe, [] {}, stop, options, started);
}

}  // namespace quillmere::platform::host
