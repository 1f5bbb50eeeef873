#include "platform/host/process_tree.h"

#include <grp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

#include "platform/host/child_descriptors.h"
#include "platform/linux/processes/process_tree.h"

extern char** environ;

namespace quillmere::platform::host {

namespace {

using linux::processes::ProcessTreeTracker;
using linux::processes::read_ended_process_status;
using linux::processes::read_tree_stat;
using linux::processes::snapshot_tree_processes;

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
                                                                      const Clock& clock, MonotonicTime started) {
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
        clock.elapsed_ms(started) >= static_cast<std::uint64_t>(options.waiting_after.count())) {
      options.waiting(root, root_end.has_value(), tracker.descendant_count(), poll.active_descendants);
      waiting_told = true;
    }
    if (poll.finished) break;
    if (stop.stop_requested()) {
      return failed(ProcessTreeWaitFailure::cancelled,
                    error::IoError::custom(error::IoErrorKind::Interrupted, "cancelled"));
    }
    if (options.limit && clock.elapsed_ms(started) >= static_cast<std::uint64_t>(options.limit->count())) {
      return failed(ProcessTreeWaitFailure::timed_out,
                    error::IoError::custom(error::IoErrorKind::TimedOut, "the process tree still runs"));
    }
    clock.pause(options.poll_interval);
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
  outcome.elapsed_ms = clock.elapsed_ms(started);
  return outcome;
}

}  // namespace

std::expected<ProcessTreeOutcome, ProcessTreeWaitError> spawn_and_wait_for_process_tree(
    const ProcessTreeCommand& command, const std::stop_token& stop, const Clock& clock,
    const ProcessTreeWaitOptions& options) {
  const auto started = clock.now();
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
      [root] { abandon_root(root); }, stop, options, clock, started);
}

std::expected<std::uint32_t, error::IoError> start_unreaped_process_tree_root(const ProcessTreeCommand& command) {
  const auto forked = fork_tree_root(command);
  if (!forked) return std::unexpected(forked.error());
  return static_cast<std::uint32_t>(*forked);
}

std::expected<ProcessTreeOutcome, ProcessTreeWaitError> wait_for_started_process_tree(
    std::uint32_t pid, const std::stop_token& stop, const Clock& clock, const ProcessTreeWaitOptions& options) {
  const auto started = clock.now();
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
      pid, start_time, probe, [] {}, stop, options, clock, started);
}

}  // namespace quillmere::platform::host
