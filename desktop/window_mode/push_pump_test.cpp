#include "desktop/window_mode/push_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>

#include "platform/host/clock_for_tests.h"
#include "test_support/waiting.h"

namespace quillmere::desktop::window_mode {
namespace {

struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, std::string>> messages;
  std::size_t batches = 0;

  PushPump::Deliver sink() {
    return [this](std::uint64_t generation, std::vector<std::string> batch) {
      std::lock_guard lock(mutex);
      ++batches;
      for (auto& m : batch) messages.emplace_back(generation, std::move(m));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test_support::patience(), [&] { return messages.size() >= count; });
  }
};

TEST(PushPump, DeliversEveryMessageInQueueOrderInBatches) {
  auto webview = std::make_shared<bridge::Webview>("main", "main");
  Delivered delivered;
  PushPump pump(webview, delivered.sink(), platform::host::testing::ClockForTests().clock());
  auto generation = webview->connect();
  pump.follow(generation);
  constexpr std::size_t kCount = 2000;
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(webview->push(std::to_string(i)));
  ASSERT_TRUE(delivered.wait_for(kCount));
  pump.stop();
  std::lock_guard lock(delivered.mutex);
  ASSERT_EQ(delivered.messages.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(delivered.messages[i].second, std::to_string(i));
    EXPECT_EQ(delivered.messages[i].first, generation);
  }
  EXPECT_LT(delivered.batches, kCount);
}

TEST(PushPump, FollowsANewPageAndNeverHandsItTheOldPagesMessages) {
  auto webview = std::make_shared<bridge::Webview>("main", "main");
  Delivered delivered;
  PushPump pump(webview, delivered.sink(), platform::host::testing::ClockForTests().clock());
  auto first = webview->connect();
  pump.follow(first);
  ASSERT_TRUE(webview->push("one"));
  ASSERT_TRUE(delivered.wait_for(1));
  auto second = webview->connect();
  EXPECT_FALSE(webview->push_for(first, "late answer for the old page"));
  pump.follow(second);
  ASSERT_TRUE(webview->push("two"));
  ASSERT_TRUE(delivered.wait_for(2));
  pump.stop();
  std::lock_guard lock(delivered.mutex);
  ASSERT_EQ(delivered.messages.size(), 2u);
  EXPECT_EQ(delivered.messages[0], std::make_pair(first, std::string("one")));
  EXPECT_EQ(delivered.messages[1], std::make_pair(second, std::string("two")));
}

// The stop is waited for with the run's patience: a pump that never stops fails here, by name,
// instead of holding the run until its limit.
TEST(PushPump, StopsWhetherThePageIsLiveOrClosed) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "live");
    auto webview = std::make_shared<bridge::Webview>("main", "main");
    Delivered delivered;
    auto pump = std::make_shared<PushPump>(webview, delivered.sink(), platform::host::testing::ClockForTests().clock());
    pump->follow(webview->connect());
    if (closed) webview->close();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([pump, stopped] {
      pump->stop();
      *stopped = true;
    });
    // The failure is written out at once, before the join that a stuck pump would hold.
    EXPECT_TRUE(test_support::wait_until([&] { return stopped->load(); }))
        << "the pump did not stop within the run's patience";
    stopper.join();
  }
}

}  // namespace
}  // namespace quillmere::desktop::window_mode
