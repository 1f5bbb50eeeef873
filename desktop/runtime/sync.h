#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include "platform/host/monotonic_clock.h"

namespace quillmere::desktop::runtime {

// A single value broadcast to many readers: each reader sees the latest value and can wait for
// the next change or for the sender to close.
template <class T>
class Watch {
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    explicit Shared(T initial) : value(std::move(initial)) {}
  };

 public:
  enum class Wait { Changed, Closed, Stopped, TimedOut };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;
    }
    // The current value; marks it seen.
    T borrow() {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;
      return shared_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->version != seen_;
    }
    // Waits until a value newer than the last one seen arrives, the sender closes, the token
    // stops or the timeout passes. A change that is pending is reported before a close.
    Wait changed(std::stop_token token = {},
                 platform::host::MonotonicTime::duration timeout = platform::host::MonotonicTime::duration::max()) {
      std::unique_lock lock(shared_->mutex);
      auto ready = [&] { return shared_->version != seen_ || shared_->closed; };
      bool ok;
      if (timeout == platform::host::MonotonicTime::duration::max()) {
        ok = shared_->cv.wait(lock, token, ready);
      } else {
        ok = shared_->cv.wait_for(lock, token, timeout, ready);
      }
      if (shared_->version != seen_) {
        seen_ = shared_->version;
        return Wait::Changed;
      }
      if (shared_->closed) return Wait::Closed;
      if (!ok && token.stop_requested()) return Wait::Stopped;
      return Wait::TimedOut;
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (shared_) close();
    }
    void send(T value) {
      {
        std::lock_guard lock(shared_->mutex);
        shared_->value = std::move(value);
        ++shared_->version;
      }
      shared_->cv.notify_all();
    }
    void close() {
      {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
      }
      shared_->cv.notify_all();
    }
    Receiver subscribe() const { return Receiver(shared_); }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto shared = std::make_shared<Shared>(std::move(initial));
    return {Sender(shared), Receiver(shared)};
  }
};

// A wake signal that keeps at most one pending wake: a `notify` with nobody waiting is kept
// for the next `wait`; several such notifies still give one wake.
class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Returns false when the token stopped or the timeout passed without a wake.
  bool wait(std::stop_token token = {},
            platform::host::MonotonicTime::duration timeout = platform::host::MonotonicTime::duration::max()) {
    std::unique_lock lock(mutex_);
    bool woke = timeout == platform::host::MonotonicTime::duration::max()
                    ? cv_.wait(lock, token, [&] { return pending_; })
                    : cv_.wait_for(lock, token, timeout, [&] { return pending_; });
    if (woke) pending_ = false;
    return woke;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace quillmere::desktop::runtime
