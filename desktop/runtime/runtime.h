#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/exec/executor.h"
#include "platform/host/clock.h"

namespace quillmere::desktop::runtime {

// The main-thread task queue. `post` may be called from any thread; `run` executes tasks in
// posting order on the thread that calls it until `quit`.
class EventLoop {
 public:
  void post(std::function<void()> task);
  void run();
  void quit();
  // Runs what is queued now without blocking; for hosts that drive the loop themselves.
  std::size_t run_pending();
  bool is_loop_thread() const;
  // Drops what is queued and closes the loop: later posts are dropped at once, so nothing waits
  // on a task that can never run.
  void discard_pending();

  // A toolkit's main loop that takes the place of `run`'s own wait. `wake` may be called from
  // any thread after a post and must make the toolkit call `run_pending` on its loop thread;
  // `run` blocks in the toolkit's loop until `stop`, which `quit` calls.
  struct Driver {
    std::function<void()> wake;
    std::function<void()> run;
    std::function<void()> stop;
  };
  // Set before `run`; the loop then runs inside the toolkit's loop.
  void drive_with(Driver driver);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool closed_ = false;
  std::thread::id loop_thread_{};
  std::shared_ptr<const Driver> driver_;
};

// The pools jobs are spawned on: threads that are owned and joined, never detached. A pool may
// be shut down from one of its own jobs (a job that held the last reference to its owner).
using ThreadPool = base::exec::Executor;

// Why a job ended without a result.
struct JoinError {
  bool cancelled = false;
  std::string message;  // the exception's text for a job that threw
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {
template <class T>
struct JoinState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<JoinResult<T>> result;
  std::function<void(JoinResult<T>)> continuation;
  std::stop_source stop;
  bool started = false;

  void complete(JoinResult<T> value) {
    std::function<void(JoinResult<T>)> next;
    {
      std::lock_guard lock(mutex);
      if (result) return;
      if (continuation) {
        next = std::move(continuation);
        continuation = nullptr;
        result.emplace(std::unexpected(JoinError{true, "result already taken"}));
      } else {
        result.emplace(std::move(value));
      }
    }
    cv.notify_all();
    if (next) next(std::move(value));
  }
};

template <class T, class F>
JoinResult<T> invoke_caught(F& f, std::stop_token token) {
  try {
    if constexpr (std::is_void_v<T>) {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        f(token);
      } else {
        f();
      }
      return {};
    } else {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(token);
      } else {
        return f();
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError{false, e.what()});
  } catch (...) {
    return std::unexpected(JoinError{false, "unknown exception"});
  }
}
}  // namespace detail

// The handle of one spawned job: wait for it, attach one continuation, or ask it to stop. A job
// that throws completes with a JoinError instead of ending the process.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  JoinResult<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

  // Runs `next` with the result once it is there (at once, on this thread, when it already is;
  // otherwise on the thread that finishes the job). Replaces `wait`.
  void then(std::function<void(JoinResult<T>)> next) {
    std::unique_lock lock(state_->mutex);
    if (state_->result) {
      auto value = std::move(*state_->result);
      state_->result.emplace(std::unexpected(JoinError{true, "result already taken"}));
      lock.unlock();
      next(std::move(value));
      return;
    }
    state_->continuation = std::move(next);
  }

  // Asks the job to stop; a job that has not started yet completes as cancelled.
  void abort() {
    state_->stop.request_stop();
    bool not_started;
    {
      std::lock_guard lock(state_->mutex);
      not_started = !state_->started;
    }
    if (not_started) state_->complete(std::unexpected(JoinError{true, "task was cancelled"}));
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

namespace detail {
template <class F, bool WithToken = std::is_invocable_v<F&, std::stop_token>>
struct JobResultOf {
  using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
struct JobResultOf<F, false> {
  using type = std::invoke_result_t<F&>;
};
}  // namespace detail

// What a job returns; a job may take a std::stop_token to notice `abort`.
template <class F>
using JobResult = typename detail::JobResultOf<F>::type;

namespace detail {
// Owned by a queued job and all its copies: when the last goes without the job having run (its
// pool shut down first), the job ends as cancelled, so nobody waits on it for good.
template <class T>
struct DroppedJobGuard {
  std::shared_ptr<JoinState<T>> state;
  ~DroppedJobGuard() { state->complete(std::unexpected(JoinError{true, "task was dropped"})); }
};
}  // namespace detail

template <class F>
auto spawn_on(ThreadPool& pool, F f) -> JoinHandle<JobResult<F>> {
  using T = JobResult<F>;
  auto state = std::make_shared<detail::JoinState<T>>();
  auto guard = std::make_shared<detail::DroppedJobGuard<T>>(state);
  // Refused by a pool already shut down: the job is dropped, and so ends as cancelled.
  (void)pool.post([state, guard, f = std::move(f)]() mutable {
    {
      std::lock_guard lock(state->mutex);
      if (state->result) return;  // cancelled before it started
      state->started = true;
    }
    auto token = state->stop.get_token();
    if (token.stop_requested()) {
      state->complete(std::unexpected(JoinError{true, "task was cancelled"}));
      return;
    }
    state->complete(detail::invoke_caught<T>(f, token));
  });
  return JoinHandle<T>(state);
}

// Waits for the first of two jobs to finish and asks the other to stop; the loser's result is
// dropped. Both handles are used up. (A download raced against a cancel signal ends the transfer this way.)
template <class A, class B>
std::variant<JoinResult<A>, JoinResult<B>> race(JoinHandle<A> a, JoinHandle<B> b) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::variant<JoinResult<A>, JoinResult<B>>> first;
  };
  auto shared = std::make_shared<Shared>();
  auto settle = [shared](auto index, auto result) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->first) return;
      shared->first.emplace(index, std::move(result));
    }
    shared->cv.notify_all();
  };
  a.then([settle](JoinResult<A> r) { settle(std::in_place_index<0>, std::move(r)); });
  b.then([settle](JoinResult<B> r) { settle(std::in_place_index<1>, std::move(r)); });
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->first.has_value(); });
  auto winner = std::move(*shared->first);
  lock.unlock();
  a.abort();
  b.abort();
  return winner;
}

class Timers;

// Cancels its timer when `cancel` is called; dropping the handle leaves the timer running.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(std::weak_ptr<Timers> timers, std::uint64_t id) : timers_(std::move(timers)), id_(id) {}
  void cancel();

 private:
  std::weak_ptr<Timers> timers_;
  std::uint64_t id_ = 0;
};

// One thread that fires callbacks at their due time on the program's clock, in due order. Like the
// pool, it may be destroyed from one of its own callbacks.
class Timers : public std::enable_shared_from_this<Timers> {
 public:
  explicit Timers(platform::host::Clock clock);
  ~Timers();
  TimerHandle after(platform::host::MonotonicTime::duration delay, std::function<void()> fn);
  void cancel(std::uint64_t id);
  void stop();

 private:
  struct State;
  static void main(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  base::exec::Executor thread_{1, 1};
};

// The asynchronous runtime: a small worker pool for command tasks, a blocking pool that grows
// on demand so that long jobs never starve other commands, and timers on the program's clock,
// which it hands to whatever the desktop layer times (`clock()`).
class Runtime {
 public:
  struct Options {
    std::size_t workers = 4;
    std::size_t blocking_max = 512;
    std::chrono::milliseconds blocking_idle_keep = std::chrono::seconds(10);
  };
  explicit Runtime(platform::host::Clock clock);
  Runtime(platform::host::Clock clock, Options options);

  template <class F>
  auto spawn(F f) {
    return spawn_on(workers_, std::move(f));
  }
  template <class F>
  auto spawn_blocking(F f) {
    return spawn_on(blocking_, std::move(f));
  }
  TimerHandle after(platform::host::MonotonicTime::duration delay, std::function<void()> fn) {
    return timers_->after(delay, std::move(fn));
  }
  ThreadPool& blocking_pool() { return blocking_; }
  [[nodiscard]] const platform::host::Clock& clock() const { return clock_; }

 private:
  platform::host::Clock clock_;
  ThreadPool workers_;
  ThreadPool blocking_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace quillmere::desktop::runtime
