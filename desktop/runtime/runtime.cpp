#include "desktop/runtime/runtime.h"

namespace quillmere::desktop::runtime {

void EventLoop::post(std::function<void()> task) {
  // A task refused by a closed loop is destroyed after the lock is released.
  std::function<void()> refused;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused = std::move(task);
    } else {
      tasks_.push_back(std::move(task));
    }
  }
  cv_.notify_one();
}

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  loop_thread_ = std::this_thread::get_id();
  quit_ = false;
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
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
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

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : min_threads_(min_threads), max_threads_(std::max<std::size_t>(max_threads, 1)), idle_keep_(idle_keep) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) spawn_locked();
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  exited_cv_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::spawn_locked() {
  ++threads_;
  std::thread([this] { worker_main(); }).detach();
}

void ThreadPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_ < max_threads_) spawn_locked();
  cv_.notify_one();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPool::worker_main() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_keep_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woke) {
      if (threads_ > min_threads_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // jobs come wrapped by spawn_on, which catches
    job = nullptr;
    lock.lock();
  }
  --threads_;
  exited_cv_.notify_all();
}

void TimerHandle::cancel() {
  if (auto timers = timers_.lock()) timers->cancel(id_);
}

Timers::Timers() : thread_([this](std::stop_token token) { main(token); }) {}

Timers::~Timers() { stop(); }

void Timers::stop() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

TimerHandle Timers::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    due_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return TimerHandle(weak_from_this(), id);
}

void Timers::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return;
    }
  }
}

void Timers::main(std::stop_token token) {
  std::unique_lock lock(mutex_);
  while (!token.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, token, [&] { return !due_.empty(); });
      continue;
    }
    auto when = due_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      cv_.wait_until(lock, token, when, [&] { return due_.empty() || due_.begin()->first < when; });
      continue;
    }
    auto fn = std::move(due_.begin()->second.second);
    due_.erase(due_.begin());
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A failing timer callback must not end the timer thread for everyone else.
    }
    lock.lock();
  }
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : workers_(options.workers, options.workers),
      blocking_(0, options.blocking_max, options.blocking_idle_keep),
      timers_(std::make_shared<Timers>()) {}

}  // namespace quillmere::desktop::runtime
