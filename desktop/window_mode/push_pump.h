#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/webview.h"
#include "platform/host/clock.h"

namespace quillmere::desktop::window_mode {

// Drains one page's push queue on a thread of its own and hands the messages over in batches,
// in queue order, together with the page generation they belong to. The host delivers each
// batch by evaluating a script in that page (and drops it if the page has changed meanwhile).
class PushPump {
 public:
  using Deliver = std::function<void(std::uint64_t generation, std::vector<std::string> batch)>;
  // While no page is followed (or the view is closed) it looks again after a pause on `clock`.
  PushPump(std::shared_ptr<bridge::Webview> webview, Deliver deliver, platform::host::Clock clock);
  ~PushPump();
  PushPump(const PushPump&) = delete;
  PushPump& operator=(const PushPump&) = delete;

  // A new page connected: drain its generation from now on.
  void follow(std::uint64_t generation);
  void stop();

 private:
  void run();

  std::shared_ptr<bridge::Webview> webview_;
  Deliver deliver_;
  platform::host::Clock clock_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quillmere::desktop::window_mode
