#pragma once

// A mutex that stays unusable once an operation ended abnormally (an
// exception unwinding) while holding it, so that shared tables left half
// changed are never read again.

#include <exception>
#include <mutex>

namespace quillmere::base::sync {

class PoisonableMutex {
 public:
  class Lock {
   public:
    explicit Lock(PoisonableMutex& m) : mutex_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) mutex_.broken_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // False when an earlier holder ended abnormally.
    [[nodiscard]] bool usable() const { return !mutex_.broken_; }

   private:
    PoisonableMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // For tests: make the mutex behave as after an abnormal end.
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace quillmere::base::sync
