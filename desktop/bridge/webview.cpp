#include "desktop/bridge/webview.h"

namespace quillmere::desktop::bridge {

namespace {
// A page that never drains its stream must not grow the back end without bound.
constexpr std::size_t kMaxQueued = 65536;
}  // namespace

Webview::Webview(std::string label, std::string window_label)
    : label_(std::move(label)), window_label_(std::move(window_label)) {}

std::uint64_t Webview::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Webview::push_locked(std::string message) {
  if (gone_ || closed_ || queue_.size() >= kMaxQueued) return false;
  queue_.push_back(std::move(message));
  cv_.notify_all();
  return true;
}

bool Webview::push(std::string message) {
  std::lock_guard lock(mutex_);
  return push_locked(std::move(message));
}

bool Webview::push_for(std::uint64_t generation, std::string message) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  return push_locked(std::move(message));
}

std::uint64_t Webview::connect() {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  // The first page inherits what was queued before it connected; a reload starts afresh.
  if (connected_ || gone_) {
    queue_.clear();
    listeners_.clear();
    ++generation_;
  }
  connected_ = true;
  gone_ = false;
  cv_.notify_all();
  return generation_;
}

void Webview::disconnect(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    connected_ = false;
    gone_ = true;
    queue_.clear();
    listeners_.clear();
  }
  cv_.notify_all();
}

bool Webview::gone_since(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return gone_ && !closed_ && generation == generation_;
}

bool Webview::is_gone() const {
  std::lock_guard lock(mutex_);
  return gone_ && !closed_;
}

void Webview::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone_ = true;
    connected_ = false;
    queue_.clear();
    listeners_.clear();
  }
  cv_.notify_all();
  resources_.clear();
}

bool Webview::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Webview::is_live(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return !closed_ && !gone_ && generation == generation_;
}

std::optional<std::string> Webview::pop(std::uint64_t generation, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return !queue_.empty() || generation != generation_ || closed_; });
  if (generation != generation_ || closed_ || queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::uint32_t Webview::add_listener(std::string event) {
  std::lock_guard lock(mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::move(event));
  return id;
}

bool Webview::remove_listener(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return listeners_.erase(id) > 0;
}

bool Webview::listens_to(const std::string& event) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, name] : listeners_) {
    if (name == event) return true;
  }
  return false;
}

}  // namespace quillmere::desktop::bridge
