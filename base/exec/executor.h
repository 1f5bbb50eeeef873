#pragma once

// Background work runs on threads an Executor owns: it starts them as work waits, lets the extra
// ones go after a while unused, and joins every one of them at shutdown. Nothing in the program
// detaches a thread, so nothing can outlive what it uses.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmere::base::exec {

class Executor {
 public:
  // Starts with `min_threads` and, while every thread is busy and work waits, grows up to
  // `max_threads`; threads above the minimum leave after `idle_keep` unused.
  Executor(std::size_t min_threads, std::size_t max_threads,
           std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  // Shuts down.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `work`; false once shut down, when `work` is destroyed unrun before this returns (so
  // whatever it owns learns it will never run).
  [[nodiscard]] bool post(std::function<void()> work);

  // Refuses further work, destroys the work still queued unrun, and joins the threads once their
  // current work returns. May be called from the executor's own work (by work that held the last
  // reference to the executor's owner): that thread cannot join itself, so it is joined at
  // process exit instead, after it has finished the work that called this.
  void shutdown();

  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::base::exec
