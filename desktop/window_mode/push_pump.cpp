#include "desktop/window_mode/push_pump.h"

#include <chrono>

namespace quillmere::desktop::window_mode {

namespace {
constexpr auto kWait = std::chrono::milliseconds(100);
// One script per message would make a fast channel cost a script evaluation per item.
constexpr std::size_t kMaxBatch = 256;
}  // namespace

PushPump::PushPump(std::shared_ptr<bridge::Webview> webview, Deliver deliver, platform::host::Clock clock)
    : webview_(std::move(webview)), deliver_(std::move(deliver)), clock_(std::move(clock)) {
  thread_ = std::thread([this] { run(); });
}

PushPump::~PushPump() { stop(); }

void PushPump::follow(std::uint64_t generation) { generation_ = generation; }

void PushPump::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void PushPump::run() {
  while (!stopping_) {
    auto generation = generation_.load();
    if (generation == 0 || webview_->is_closed()) {
      clock_.pause(kWait);
      continue;
    }
    auto first = webview_->pop(generation, kWait);
    if (!first) continue;
    std::vector<std::string> batch{std::move(*first)};
    while (batch.size() < kMaxBatch) {
      auto next = webview_->pop(generation, std::chrono::milliseconds(0));
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    deliver_(generation, std::move(batch));
  }
}

}  // namespace quillmere::desktop::window_mode
