#pragma once

// Carries each published reading to where it is shown, on a thread of its own: the sampling
// thread only raises request bits, so talking to windows and redrawing icons never holds it up.
// A pass that takes more than a second is logged once, and the first fast pass after it again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/host/monotonic_clock.h"

namespace quillmere::app::resident {

class PresentationLoop {
 public:
  // Request bits; requests raised while a pass runs are merged into the next one.
  static constexpr std::uint8_t kReading = 1;  // send the reading to the windows showing it
  static constexpr std::uint8_t kDisplay = 2;  // redraw the tray and taskbar displays

  struct Pass {
    std::function<void()> send_reading;
    std::function<void()> redraw;
  };

  // `now`: the program's steady clock, which times each pass.
  PresentationLoop(Pass pass, platform::host::MonotonicClock now);
  // Ends the thread after its current pass.
  ~PresentationLoop();
  PresentationLoop(const PresentationLoop&) = delete;
  PresentationLoop& operator=(const PresentationLoop&) = delete;

  void request(std::uint8_t bits);
  void stop();

 private:
  void run(const std::stop_token& stop);
  void serve(std::uint8_t bits);

  Pass pass_;
  const platform::host::MonotonicClock now_;
  std::atomic<std::uint8_t> requests_{0};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  bool delayed_ = false;
  std::jthread thread_;
};

}  // namespace quillmere::app::resident
