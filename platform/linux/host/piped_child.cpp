#include "platform/host/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/host/child_descriptors.h"

extern char** environ;

namespace quillmere::platform::host {

namespace {

void close_descriptor(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  return "signal: " + std::to_string(WTERMSIG(status));
}

}  // namespace

struct PipedChild::State {
  explicit State(Clock given) : clock(std::move(given)) {}

  Clock clock;
  pid_t pid = -1;
  // Readable once the child has ended, so a wait for its exit blocks on it instead of looking
  // again and again; -1 when the system gives none, and the wait then looks once a slice.
  int ended = -1;
  int input = -1;
  int output = -1;
  std::optional<int> status;

  ~State() {
    close_descriptor(input);
    close_descriptor(output);
    close_descriptor(ended);
    if (pid > 0 && !status) {
      // A child nobody waited for is ended and reaped: no zombie outlives its owner.
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

PipedChild::PipedChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() = default;

std::expected<PipedChild, error::IoError> PipedChild::start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments, Clock clock) {
  std::string name = program.string();
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{name.data()};
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(error::IoError::from_errno(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int failure = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(error::IoError::from_errno(failure));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  (void)close_inherited_descriptors(actions);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::unexpected(error::IoError::from_errno(spawned));
  }
  auto state = std::make_unique<State>(std::move(clock));
  state->pid = pid;
  state->ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->input = to_child[1];
  state->output = from_child[0];
  return PipedChild(std::move(state));
}

std::uint32_t PipedChild::pid() const { return static_cast<std::uint32_t>(state_->pid); }

std::expected<void, int> PipedChild::write_all(std::string_view bytes) {
  if (state_->input < 0) return std::unexpected(EBADF);
  // The input is blocking, so an answer of 0 means everything was written.
  if (const int failure = write_holding_broken_pipe(state_->input, bytes); failure != 0) {
    return std::unexpected(failure);
  }
  return {};
}

std::expected<std::size_t, ChildReadError> PipedChild::read_some(std::span<char> into,
                                                                 std::chrono::milliseconds limit) {
  if (state_->output < 0) return std::unexpected(ChildReadError::failed);
  // The clock decides when the bound has passed; the descriptor only wakes the wait early.
  std::optional<std::expected<std::size_t, ChildReadError>> outcome;
  const bool answered = wait_in_slices(
      state_->clock.steady(), state_->clock.now() + limit, [&] { return outcome.has_value(); },
      [&](std::chrono::nanoseconds slice) {
        pollfd ready{state_->output, POLLIN, 0};
        const int polled = ::poll(&ready, 1, poll_ms(slice));
        if (polled < 0) {
          if (errno != EINTR) outcome = std::unexpected(ChildReadError::failed);
          return;
        }
        if (polled == 0) return;
        const ssize_t count = ::read(state_->output, into.data(), into.size());
        if (count >= 0) {
          outcome = static_cast<std::size_t>(count);
        } else if (errno != EINTR && errno != EAGAIN) {
          outcome = std::unexpected(ChildReadError::failed);
        }
      });
  if (!answered) return std::unexpected(ChildReadError::timed_out);
  return *outcome;
}

void PipedChild::close_input() { close_descriptor(state_->input); }

std::optional<std::string> PipedChild::wait_for_exit(std::chrono::milliseconds limit) {
  if (state_->status) return status_text(*state_->status);
  bool unknown = false;
  const auto reaped = [&] {
    int status = 0;
    const pid_t ended = ::waitpid(state_->pid, &status, WNOHANG);
    if (ended == state_->pid) {
      state_->status = status;
    } else if (ended < 0 && errno != EINTR) {
      unknown = true;
    }
    return state_->status.has_value() || unknown;
  };
  (void)wait_in_slices(state_->clock.steady(), state_->clock.now() + limit, reaped,
                       [&](std::chrono::nanoseconds slice) {
                         if (state_->ended >= 0) {
                           pollfd end{state_->ended, POLLIN, 0};
                           (void)::poll(&end, 1, poll_ms(slice));
                         } else {
                           (void)state_->clock.pause(slice);
                         }
                       });
  if (!state_->status) return std::nullopt;
  return status_text(*state_->status);
}

void PipedChild::terminate() {
  if (state_->pid > 0 && !state_->status) ::kill(state_->pid, SIGKILL);
}

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace quillmere::platform::host
