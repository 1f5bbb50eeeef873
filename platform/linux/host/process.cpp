#include "platform/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/host/child_descriptors.h"
#include "platform/linux/processes/proc_processes.h"

extern char** environ;

namespace quillmere::platform::host {

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

bool run_on_fresh_stack(std::size_t stack_bytes, void (*body)(void*), void* context) {
  struct Call {
    void (*body)(void*);
    void* context;
  } call{body, context};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // A thread with less stack than asked for would fail later, where the stack runs out.
  if (::pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
    ::pthread_attr_destroy(&attributes);
    return false;
  }
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    c->body(c->context);
    return nullptr;
  };
  const bool started = ::pthread_create(&thread, &attributes, entry, &call) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

namespace {

bool is_executable_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* variable = std::getenv("PATH");
  std::string_view path = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto end = path.find(':');
    std::string folder(path.substr(0, end));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    path.remove_prefix(end + 1);
  }
}

}  // namespace

namespace {

// Watches a started program for as long as the caller's watch decides: it is handed the descriptor
// that becomes readable once the program could not start or has ended, and returns when the watch
// is over.
using StartWatch = std::function<void(int report)>;

std::expected<std::optional<int>, error::IoError> start_through_middle(std::string_view program,
                                                                       const std::vector<std::string>& arguments,
                                                                       const StartWatch& watch) {
  const auto path = find_on_path(program);
  if (!path || program.empty()) return std::unexpected(error::IoError::from_errno(ENOENT));
  std::string name(program);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  argv.push_back(name.data());
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error::IoError::from_errno(errno));
  // Closed by this process when its watch is over: the middle one then lets the program go.
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) {
    const int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error::IoError::from_errno(failure));
  }
  // The program is started by a short-lived middle process: the program is then the init
  // process's child, reaped there, and the only wait here is for the middle one. The middle one
  // watches the program while this process watches: one that fails at once (an opener with no
  // handler for the item) is reported rather than taken for a success.
  enum : int { kStartFailed = 1, kEnded = 2 };
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    ::close(release[0]);
    ::close(release[1]);
    return std::unexpected(error::IoError::from_errno(failure));
  }
  if (middle == 0) {
    // Only async-signal-safe calls here: other threads of the parent may hold locks. Every
    // descriptor but this start's two goes: another start's pipe ends held here would keep that
    // start waiting for this process, and this one's for that one, for as long as both run.
    close_descriptors_but(report[1], release[0]);
    const pid_t child = ::fork();
    if (child == 0) {
      keep_only_standard_descriptors_across_exec();
      ::execve(path->c_str(), argv.data(), environ);
      const int record[2] = {kStartFailed, errno};
      (void)!::write(report[1], record, sizeof record);
      ::_exit(127);
    }
    if (child < 0) {
      const int record[2] = {kStartFailed, errno};
      (void)!::write(report[1], record, sizeof record);
      ::_exit(0);
    }
    // Wakes at the program's end, or at the release; without a process descriptor, it looks at
    // the program between waits for the release.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (;;) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        const int record[2] = {kEnded, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
        (void)!::write(report[1], record, sizeof record);
        ::_exit(0);
      }
      pollfd watched[2] = {{release[0], POLLIN, 0}, {ended, POLLIN, 0}};
      const int polled = ::poll(watched, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : poll_ms(kClockLookSlice));
      if (polled < 0 && errno != EINTR) ::_exit(0);
      if (polled > 0 && watched[0].revents != 0) ::_exit(0);
    }
  }
  ::close(report[1]);
  ::close(release[0]);
  watch(report[0]);
  ::close(release[1]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word while the program runs (close-on-exec), or carries the reason
  // it could not start, then possibly how it ended.
  int record[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(report[0], record, sizeof record);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof record)) return std::optional<int>();
  if (record[0] == kStartFailed) return std::unexpected(error::IoError::from_errno(record[1]));
  return std::optional<int>(record[1]);
}

}  // namespace

std::expected<void, error::IoError> start_unattended(std::string_view program,
                                                     const std::vector<std::string>& arguments) {
  auto started = start_through_middle(program, arguments, [](int) {});
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<std::optional<int>, error::IoError> start_unattended_watched(std::string_view program,
                                                                           const std::vector<std::string>& arguments,
                                                                           std::chrono::milliseconds watch,
                                                                           const Clock& clock) {
  return start_through_middle(program, arguments, [&](int report) {
    bool said = false;
    (void)wait_in_slices(
        clock.steady(), clock.now() + watch, [&] { return said; },
        [&](std::chrono::nanoseconds slice) {
          pollfd ready{report, POLLIN, 0};
          const int polled = ::poll(&ready, 1, poll_ms(slice));
          said = polled > 0 || (polled < 0 && errno != EINTR);
        });
  });
}

std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  for (const auto& entry : added) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals + 1);
    std::erase_if(environment, [&](const std::string& variable) { return variable.starts_with(name); });
    environment.push_back(entry);
  }
  return environment;
}

std::optional<std::filesystem::path> account_home_directory() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

bool process_acts_as_superuser() { return ::geteuid() == 0; }

std::vector<std::filesystem::path> all_account_home_directories() {
  // The database's enumeration has one cursor per process.
  static std::mutex enumeration;
  const std::scoped_lock lock(enumeration);
  std::vector<std::filesystem::path> homes;
  ::setpwent();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int failed = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr) break;
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') continue;
    std::filesystem::path home(entry.pw_dir);
    if (std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(std::move(home));
  }
  ::endpwent();
  return homes;
}

std::optional<RunningProcess> running_process(std::uint32_t pid) {
  const auto process = linux::processes::read_proc_process(pid);
  if (!process || !process->executable_path) return std::nullopt;
  return RunningProcess{process->identity, process->executable_path->string()};
}

namespace {

// The NUL-separated words of one /proc file of exactly this process, at most `limit` bytes of them.
std::optional<std::vector<std::string>> process_words(const ProcessIdentity& identity, std::string_view file,
                                                      std::size_t limit) {
  const auto content = linux::processes::read_process_file_start(identity.pid, file, limit);
  if (!content || content->empty()) return std::nullopt;
  // Read after the words: a process that replaced the one we identified is never described by them.
  const auto now = linux::processes::read_proc_process(identity.pid);
  if (!now || now->identity != identity) return std::nullopt;
  std::string_view text(*content);
  std::vector<std::string> words;
  while (!text.empty()) {
    const auto end = text.find('\0');
    words.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return words;
}

}  // namespace

std::optional<std::vector<std::string>> process_arguments(const ProcessIdentity& identity) {
  return process_words(identity, "cmdline", 64 * 1024);
}

std::optional<std::vector<std::string>> process_environment(const ProcessIdentity& identity) {
  return process_words(identity, "environ", 256 * 1024);
}

}  // namespace quillmere::platform::host
