#include "base/exec/executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::base::exec {

namespace {

// Threads whose executor was shut down from their own work. Never destroyed (a thread may be
// handed over while statics are being destroyed); joined when the process exits normally.
struct Orphans {
  std::mutex mutex;
  std::vector<std::thread> threads;
};

Orphans& orphans() {
  static auto* instance = new Orphans;
  return *instance;
}

void adopt_orphan(std::thread thread) {
  std::lock_guard lock(orphans().mutex);
  orphans().threads.push_back(std::move(thread));
}

struct JoinOrphansAtExit {
  ~JoinOrphansAtExit() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(orphans().mutex);
      threads.swap(orphans().threads);
    }
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        adopt_orphan(std::move(thread));
      } else {
        thread.join();
      }
    }
  }
};
const JoinOrphansAtExit join_orphans_at_exit;

}  // namespace

struct Executor::State {
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable exited_cv;
  std::deque<std::function<void()>> queue;
  std::size_t min_threads = 0;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_keep{};
  // Running threads by id; a thread that leaves moves itself to `left`, to be joined by the next
  // caller that holds no lock.
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> left;
  std::size_t idle = 0;
  bool stopping = false;

  void spawn_locked(const std::shared_ptr<State>& self) {
    std::thread thread(&State::work, self);
    auto id = thread.get_id();
    running.emplace(id, std::move(thread));
  }

  std::vector<std::thread> take_left_locked() { return std::exchange(left, {}); }

  static void work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (true) {
      ++state->idle;
      bool woke =
          state->work_cv.wait_for(lock, state->idle_keep, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (state->stopping) break;
      if (!woke) {
        if (state->running.size() > state->min_threads) break;
        continue;
      }
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job owned goes before the next is taken
      lock.lock();
    }
    // A shutdown from this thread's own work has taken the handle already.
    if (auto it = state->running.find(std::this_thread::get_id()); it != state->running.end()) {
      state->left.push_back(std::move(it->second));
      state->running.erase(it);
    }
    state->exited_cv.notify_all();
  }
};

namespace {
void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
}
}  // namespace

Executor::Executor(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : state_(std::make_shared<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = std::max<std::size_t>({max_threads, min_threads, 1});
  state_->idle_keep = idle_keep;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < min_threads; ++i) state_->spawn_locked(state_);
}

Executor::~Executor() { shutdown(); }

bool Executor::post(std::function<void()> work) {
  std::vector<std::thread> left;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
      lock.unlock();
      work = nullptr;  // refused: destroyed here, not by a later thread at an unknown time
      return false;
    }
    state_->queue.push_back(std::move(work));
    if (state_->idle < state_->queue.size() && state_->running.size() < state_->max_threads) {
      state_->spawn_locked(state_);
    }
    left = state_->take_left_locked();
  }
  state_->work_cv.notify_one();
  join_all(left);
  return true;
}

void Executor::shutdown() {
  std::deque<std::function<void()>> unstarted;
  std::vector<std::thread> threads;
  std::thread self;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    unstarted.swap(state_->queue);
    if (auto it = state_->running.find(std::this_thread::get_id()); it != state_->running.end()) {
      self = std::move(it->second);
      state_->running.erase(it);
    }
    state_->work_cv.notify_all();
    lock.unlock();
    // Dropped outside the lock: dropping a job may answer its caller or post more work here.
    unstarted.clear();
    lock.lock();
    state_->exited_cv.wait(lock, [&] { return state_->running.empty(); });
    threads = state_->take_left_locked();
  }
  join_all(threads);
  if (self.joinable()) adopt_orphan(std::move(self));
}

std::size_t Executor::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

}  // namespace quillmere::base::exec
