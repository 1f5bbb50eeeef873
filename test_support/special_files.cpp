#include "test_support/special_files.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace quillmere::test_support {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

struct FolderOpenWatch::State {
  int watcher = -1;
  // Written by stop(): the watching thread waits on the folder and on this alone, with no time-out.
  int wake = -1;
  std::jthread thread;
};

FolderOpenWatch::FolderOpenWatch(const std::filesystem::path& folder, std::atomic<bool>& flag)
    : state_(std::make_unique<State>()) {
  state_->watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state_->watcher < 0) return;
  if (::inotify_add_watch(state_->watcher, folder.c_str(), IN_OPEN) < 0) {
    ::close(state_->watcher);
    state_->watcher = -1;
    return;
  }
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) {
    ::close(state_->watcher);
    state_->watcher = -1;
    return;
  }
  State* state = state_.get();
  state_->thread = std::jthread([state, &flag] {
    pollfd ready[2] = {{state->watcher, POLLIN, 0}, {state->wake, POLLIN, 0}};
    for (;;) {
      const int polled = ::poll(ready, 2, -1);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0 || ready[1].revents != 0) return;
      if (ready[0].revents != 0) {
        flag.store(true);
        return;
      }
    }
  });
}

FolderOpenWatch::~FolderOpenWatch() { stop(); }

bool FolderOpenWatch::armed() const { return state_->watcher >= 0; }

void FolderOpenWatch::stop() {
  if (state_->wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->watcher >= 0) ::close(state_->watcher);
  if (state_->wake >= 0) ::close(state_->wake);
  state_->watcher = -1;
  state_->wake = -1;
}

}  // namespace quillmere::test_support
