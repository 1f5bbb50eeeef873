#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/bridge/resources.h"

namespace quillmere::desktop::bridge {

// One page's side of the bridge: the queue of messages (events, channel messages) waiting to be
// pushed to it, its resource table and the events it listens to. A page that has connected and
// then went away (stream closed, window closed) is "gone": pushes to it fail until it connects
// again, and channels opened before stay failed. Its resources stay until it is closed: a page
// whose stream broke and came back still holds what it opened.
class Webview {
 public:
  Webview(std::string label, std::string window_label);

  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }

  // The page generation that a channel or listener belongs to.
  std::uint64_t generation() const;
  // Queues a message for the page; false when the page is gone.
  bool push(std::string message);
  // Queues a message only while `generation` is still the live page.
  bool push_for(std::uint64_t generation, std::string message);
  // Called by a transport when a page opens its stream; returns the new generation.
  std::uint64_t connect();
  // Called by a transport when that stream ends.
  void disconnect(std::uint64_t generation);
  // True when the page went away at `generation` and has not come back since.
  bool gone_since(std::uint64_t generation) const;
  // True when the page went away and has not come back (yet).
  bool is_gone() const;
  // The window is closed for good.
  void close();
  bool is_closed() const;
  // Takes the next message for a connected generation; nothing when the wait ends empty or the
  // generation is no longer the live one.
  std::optional<std::string> pop(std::uint64_t generation, std::chrono::milliseconds wait);
  bool is_live(std::uint64_t generation) const;

  ResourceTable& resources() { return resources_; }

  // Page-side event listeners: id → event name.
  std::uint32_t add_listener(std::string event);
  bool remove_listener(std::uint32_t id);
  bool listens_to(const std::string& event) const;

 private:
  bool push_locked(std::string message);

  std::string label_;
  std::string window_label_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::uint64_t generation_ = 1;
  bool connected_ = false;
  bool gone_ = false;
  bool closed_ = false;
  std::map<std::uint32_t, std::string> listeners_;
  std::uint32_t next_listener_ = 1;
  ResourceTable resources_;
};

}  // namespace quillmere::desktop::bridge
