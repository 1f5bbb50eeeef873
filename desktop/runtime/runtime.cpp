#include "desktop/runtime/runtime.h"
#include "platform/host/monotonic_clock.h"

#include <algorithm>

namespace quillmere::desktop::runtime {

void EventLoop::post(std::function<void()> task) {
  // A task refused by a closed loop is destroyed after the lock is released.
  std::function<void()> refused;
  std::shared_ptr<const Driver> driver;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused = std::move(task);
    } else {
      tasks_.push_back(std::move(task));
      driver = driver_;
    }
  }
  cv_.notify_one();
  if (driver) driver->wake();
}

void EventLoop::drive_with(Driver driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::make_shared<const Driver>(std::move(driver));
}

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  loop_thread_ = std::this_thread::get_id();
  quit_ = false;
  if (auto driver = driver_) {
    lock.unlock();
    // What was posted before the toolkit's loop started is run as soon as it does.
    driver->wake();
    driver->run();
    lock.lock();
    loop_thread_ = {};
    return;
  }
  while (true) {
    cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    if (quit_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  loop_thread_ = {};
}

std::size_t EventLoop::run_pending() {
  std::unique_lock lock(mutex_);
  // Only what is queued now, so a task that posts another cannot keep the toolkit from drawing;
  // and nothing after a quit, as in `run`.
  std::size_t budget = tasks_.size();
  std::size_t ran = 0;
  while (ran < budget && !tasks_.empty() && !(driver_ && quit_)) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    ++ran;
    lock.lock();
  }
  return ran;
}

void EventLoop::quit() {
  std::shared_ptr<const Driver> driver;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    driver = driver_;
  }
  cv_.notify_all();
  if (driver) driver->stop();
}

void EventLoop::discard_pending() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

bool EventLoop::is_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void TimerHandle::cancel() {
  if (auto timers = timers_.lock()) timers->cancel(id_);
}

struct Timers::State {
  explicit State(platform::host::Clock given) : clock(std::move(given)) {}
  platform::host::Clock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::multimap<platform::host::MonotonicTime, std::pair<std::uint64_t, std::function<void()>>> due;
  std::uint64_t next_id = 1;
  bool stopping = false;
};

Timers::Timers(platform::host::Clock clock) : state_(std::make_shared<State>(std::move(clock))) {
  (void)thread_.post([state = state_] { main(state); });
}

Timers::~Timers() { stop(); }

void Timers::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  // The callbacks are destroyed outside the lock: one whose captures reach back into these
  // timers must not find the mutex held.
  auto dropped = std::move(state_->due);
  state_->due.clear();
  lock.unlock();
  dropped.clear();
  lock.lock();
  state_->cv.notify_all();
  lock.unlock();
  // From one of our own callbacks the thread ends when the callback returns.
  thread_.shutdown();
}

TimerHandle Timers::after(platform::host::MonotonicTime::duration delay, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    if (state_->stopping) return TimerHandle();
    state_->due.emplace(state_->clock.now() + delay, std::make_pair(id, std::move(fn)));
  }
  state_->cv.notify_all();
  return TimerHandle(weak_from_this(), id);
}

void Timers::cancel(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->due.begin(); it != state_->due.end(); ++it) {
    if (it->second.first == id) {
      state_->due.erase(it);
      return;
    }
  }
}

void Timers::main(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    if (state->due.empty()) {
      state->cv.wait(lock, [&] { return state->stopping || !state->due.empty(); });
      continue;
    }
    // The due time is the clock's; a stop or an earlier timer ends the wait sooner.
    const auto when = state->due.begin()->first;
    if (state->clock.now() < when) {
      (void)platform::host::wait_in_slices(
          state->clock.steady(), when,
          [&] { return state->stopping || state->due.empty() || state->due.begin()->first < when; },
          [&](std::chrono::nanoseconds slice) { state->cv.wait_for(lock, slice); });
      continue;
    }
    auto fn = std::move(state->due.begin()->second.second);
    state->due.erase(state->due.begin());
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A failing timer callback must not end the timer thread for everyone else.
    }
    fn = nullptr;
    lock.lock();
  }
}

Runtime::Runtime(platform::host::Clock clock) : Runtime(std::move(clock), Options{}) {}

Runtime::Runtime(platform::host::Clock clock, Options options)
    : clock_(std::move(clock)),
      workers_(options.workers, options.workers),
      blocking_(0, options.blocking_max, options.blocking_idle_keep),
      timers_(std::make_shared<Timers>(clock_)) {}

}  // namespace quillmere::desktop::runtime
