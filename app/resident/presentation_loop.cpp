#include "app/resident/presentation_loop.h"

#include "core/shared/log/logger.h"

namespace quillmere::app::resident {

namespace {

constexpr std::string_view kPresentationTarget = "quillmere_lib::resident::presentation";
constexpr std::chrono::milliseconds kSlowPresentationPass{1000};

}  // namespace

PresentationLoop::PresentationLoop(Pass pass, platform::host::MonotonicClock now)
    : pass_(std::move(pass)), now_(std::move(now)), thread_([this](std::stop_token stop) { run(stop); }) {}

PresentationLoop::~PresentationLoop() { stop(); }

void PresentationLoop::request(std::uint8_t bits) {
  requests_.fetch_or(bits);
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

void PresentationLoop::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  // The passes hold the application, which owns this loop: released once the thread is gone so
  // that the application can end.
  pass_ = {};
}

void PresentationLoop::run(const std::stop_token& stop) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return pending_; })) return;
      pending_ = false;
    }
    const auto bits = requests_.exchange(0);
    if (bits == 0) continue;
    serve(bits);
  }
}

void PresentationLoop::serve(std::uint8_t bits) {
  const auto& now = now_;
  const auto started = now();
  // The windows first, then the icons: a redraw may wait for a preferences save.
  if ((bits & kReading) != 0 && pass_.send_reading) pass_.send_reading();
  if ((bits & kDisplay) != 0 && pass_.redraw) pass_.redraw();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
  if (elapsed > kSlowPresentationPass) {
    if (!delayed_) {
      core::shared::log::warn(kPresentationTarget, "resident_presentation_delayed",
                              {{"elapsed_ms", std::to_string(elapsed.count())}, {"flags", std::to_string(bits)}});
    }
    delayed_ = true;
  } else {
    if (delayed_) {
      core::shared::log::info(kPresentationTarget, "resident_presentation_recovered",
                              {{"elapsed_ms", std::to_string(elapsed.count())}});
    }
    delayed_ = false;
  }
}

}  // namespace quillmere::app::resident
