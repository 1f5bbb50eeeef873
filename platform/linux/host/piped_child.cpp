#include "platform/host/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::optional<int> status;

  ~State() {
    close_descriptor(input);
    close_descriptor(output);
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
                                                            const std::vector<std::string>& arguments) {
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
  auto state = std::make_unique<State>();
  state->pid = pid;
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ChildReadError::timed_out);
    pollfd ready{state_->output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChildReadError::failed);
    }
    if (polled == 0) continue;
    const ssize_t count = ::read(state_->output, into.data(), into.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(ChildReadError::failed);
  }
}

void PipedChild::close_input() { close_descriptor(state_->input); }

std::optional<std::string> PipedChild::wait_for_exit(std::chrono::milliseconds limit) {
  if (state_->status) return status_text(*state_->status);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(state_->pid, &status, WNOHANG);
    if (ended == state_->pid) {
      state_->status = status;
      return status_text(status);
    }
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
