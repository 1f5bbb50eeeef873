#include "platform/host/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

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

// Fields 3 (state), 4 (parent), 6 (session) and 22 (start time) of /proc/<pid>/stat; the
// command name before them is in parentheses and may itself contain any of them.
std::optional<TreeStatFields> read_tree_stat(std::uint32_t pid) {
  char path[64];
  const int length = std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  if (length <= 0) return std::nullopt;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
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

}  // namespace

std::expected<ProcessTreeOutcome, ProcessTreeWaitError> spawn_and_wait_for_process_tree(
    const ProcessTreeCommand& command, const std::stop_token& stop, const ProcessTreeWaitOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  reap_abandoned_roots();
  if (command.program.empty() || command.program.front() != '/') {
    return std::unexpected(
        ProcessTreeWaitError{ProcessTreeWaitFailure::start_failed, error::IoError::from_errno(ENOENT)});
  }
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
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(
        ProcessTreeWaitError{ProcessTreeWaitFailure::start_failed, error::IoError::from_errno(errno)});
  }
  const pid_t root = ::fork();
  if (root < 0) {
    const int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(
        ProcessTreeWaitError{ProcessTreeWaitFailure::start_failed, error::IoError::from_errno(failure)});
  }
  if (root == 0) {
    // Only async-signal-safe calls here: other threads of the parent may hold locks.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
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
    return std::unexpected(
        ProcessTreeWaitError{ProcessTreeWaitFailure::start_failed, error::IoError::from_errno(exec_failure)});
  }

  // The root is not reaped before this read, so its entry is there even if it already ended.
  const auto root_fields = read_tree_stat(static_cast<std::uint32_t>(root));
  ProcessTreeTracker tracker(static_cast<std::uint32_t>(root), root_fields ? root_fields->entry.start_time : 0,
                             static_cast<std::uint32_t>(root));
  ProcessTreeOutcome outcome;
  std::optional<int> root_status;
  bool waiting_told = false;
  while (true) {
    auto snapshot = snapshot_tree_processes();
    if (!snapshot) {
      if (!root_status) abandon_root(root);
      return std::unexpected(
          ProcessTreeWaitError{ProcessTreeWaitFailure::snapshot_failed, std::move(snapshot.error())});
    }
    if (!root_status) {
      int status = 0;
      pid_t ended = 0;
      do {
        ended = ::waitpid(root, &status, WNOHANG);
      } while (ended < 0 && errno == EINTR);
      if (ended == root) root_status = status;
    }
    const auto poll = tracker.poll(*snapshot, root_status.has_value(), false);
    if (!waiting_told && options.waiting &&
        tree_elapsed_ms(started) >= static_cast<std::uint64_t>(options.waiting_after.count())) {
      options.waiting(root_status.has_value(), tracker.descendant_count(), poll.active_descendants);
      waiting_told = true;
    }
    if (poll.finished) break;
    if (stop.stop_requested()) {
      if (!root_status) abandon_root(root);
      return std::unexpected(ProcessTreeWaitError{
          ProcessTreeWaitFailure::cancelled, error::IoError::custom(error::IoErrorKind::Interrupted, "cancelled")});
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (WIFSIGNALED(*root_status)) {
    outcome.signal = WTERMSIG(*root_status);
    outcome.exit_code = 128U + static_cast<std::uint32_t>(*outcome.signal);
  } else {
    outcome.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(*root_status));
  }
  outcome.descendant_count = tracker.descendant_count();
  outcome.ignored_preexisting_count = tracker.ignored_preexisting_count();
  outcome.elapsed_ms = tree_elapsed_ms(started);
  return outcome;
}

}  // namespace quillmere::platform::host
