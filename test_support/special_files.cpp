#include "test_support/special_files.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace quillmere::test_support {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

struct FolderOpenWatch::State {
  int watcher = -1;
  std::atomic<bool> done{false};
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
  State* state = state_.get();
  state_->thread = std::jthread([state, &flag] {
    pollfd ready{state->watcher, POLLIN, 0};
    while (!state->done.load()) {
      if (::poll(&ready, 1, 20) > 0) {
        flag.store(true);
        return;
      }
    }
  });
}

FolderOpenWatch::~FolderOpenWatch() { stop(); }

bool FolderOpenWatch::armed() const { return state_->watcher >= 0; }

void FolderOpenWatch::stop() {
  state_->done.store(true);
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->watcher >= 0) ::close(state_->watcher);
  state_->watcher = -1;
}

}  // namespace quillmere::test_support
