#pragma once

// The resident monitor's shared state, managed once the monitor has started. Only what the
// main window's close rule reads is here so far.

#include <memory>
#include <mutex>

namespace quillmere::app::resident {

class ResidentState {
 public:
  explicit ResidentState(bool enabled) : enabled_(enabled) {}

  bool enabled() const {
    std::lock_guard lock(update_lock_);
    return enabled_;
  }
  void set_enabled(bool enabled) {
    std::lock_guard lock(update_lock_);
    enabled_ = enabled;
  }

 private:
  mutable std::mutex update_lock_;
  bool enabled_;
};

inline bool is_resident_enabled(const ResidentState& state) { return state.enabled(); }

}  // namespace quillmere::app::resident
