#pragma once

// Test support: one browser tab of a window served by the browser server, as far as its event
// stream goes: the stream is what makes the tab's page, and it is read on a thread of its own
// until the server ends it or the tab closes it.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/waiting.h"

namespace quillmere::desktop::testing {

class BrowserTab {
 public:
  BrowserTab(int port, std::string token, std::string page) : page_(std::move(page)) {
    reader_ = std::thread([this, port, token = std::move(token)] {
      httplib::Client client("127.0.0.1", port);
      // A page's stream may stay quiet until the program's keep-alive; the client's default read
      // limit would end it on a busy machine, and the program then drops the page. The run's
      // patience bounds a stream that hangs.
      client.set_read_timeout(test_support::patience_in<std::chrono::seconds>());
      {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        client_ = &client;
      }
      client.Get("/events?token=" + token + "&page=" + page_, [&](const char* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, length);
        for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
          const auto frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.find(": connected") != std::string::npos) connected_ = true;
          if (auto at = frame.find("data: "); at != std::string::npos) {
            messages_.push_back(nlohmann::json::parse(frame.substr(at + 6)));
          }
        }
        changed_.notify_all();
        return !closing_;
      });
      std::lock_guard lock(mutex_);
      client_ = nullptr;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~BrowserTab() { close(); }
  BrowserTab(const BrowserTab&) = delete;
  BrowserTab& operator=(const BrowserTab&) = delete;

  const std::string& page() const { return page_; }

  // True once the server has taken the stream.
  bool connected() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::patience(), [&] { return connected_ || ended_; }) && connected_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The events named `name` received so far, waiting up to `limit` for the first.
  std::vector<nlohmann::json> events(const std::string& name, std::chrono::milliseconds limit = test_support::patience()) {
    std::unique_lock lock(mutex_);
    auto named = [&] {
      std::vector<nlohmann::json> found;
      for (const auto& message : messages_) {
        if (message.value("event", "") == name) found.push_back(message);
      }
      return found;
    };
    changed_.wait_for(lock, limit, [&] { return !named().empty(); });
    return named();
  }
  // The tab goes away: its connection is closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (client_ != nullptr) client_->stop();
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::string page_;
  std::mutex mutex_;
  std::condition_variable changed_;
  httplib::Client* client_ = nullptr;
  std::string buffer_;
  std::vector<nlohmann::json> messages_;
  bool connected_ = false;
  bool ended_ = false;
  bool closing_ = false;
  std::thread reader_;
};

}  // namespace quillmere::desktop::testing
