#include "base/exec/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <utility>

namespace quillmere::base::exec {
namespace {

// Owned by a piece of work: tells when the work is destroyed, run or not.
struct Witness {
  std::promise<void> destroyed;
  ~Witness() { destroyed.set_value(); }
};

TEST(Executor, RunsPostedWorkOnThreadsItGrowsToTheMaximum) {
  constexpr int kJobs = 6;
  Executor executor(0, kJobs);
  // Each job waits for all the others: this completes only if all run at once, each on its own thread.
  std::barrier all_running(kJobs + 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(executor.post([&] {
      ++ran;
      all_running.arrive_and_wait();
    }));
  }
  all_running.arrive_and_wait();
  EXPECT_EQ(executor.thread_count(), static_cast<std::size_t>(kJobs));
  executor.shutdown();
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_EQ(executor.thread_count(), 0u);
}

TEST(Executor, ShutdownWaitsForRunningWorkAndDropsQueuedWork) {
  auto executor = std::make_unique<Executor>(1, 1);
  std::latch started(1);
  std::promise<void> release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(executor->post([&, gate = release.get_future().share()] {
    started.count_down();
    gate.wait();
    finished = true;
  }));
  started.wait();
  auto queued = std::make_shared<Witness>();
  auto dropped = queued->destroyed.get_future();
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(executor->post([&queued_ran, witness = std::exchange(queued, nullptr)] { queued_ran = true; }));

  std::thread releaser([&] {
    // The queued work goes as the shutdown begins, while the running work still holds its thread.
    dropped.wait();
    release.set_value();
  });
  executor.reset();  // joins: returns only once the running work has returned
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
}

TEST(Executor, WorkPostedAfterShutdownIsRefusedAndDestroyedAtOnce) {
  Executor executor(1, 2);
  executor.shutdown();
  auto work = std::make_shared<Witness>();
  auto destroyed = work->destroyed.get_future();
  bool ran = false;
  EXPECT_FALSE(executor.post([&ran, witness = std::exchange(work, nullptr)] { ran = true; }));
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(Executor, MayBeShutDownByItsOwnWork) {
  auto executor = std::make_shared<Executor>(1, 1);
  std::promise<bool> refused_after;
  ASSERT_TRUE(executor->post([&, keep = executor]() mutable {
    keep->shutdown();  // cannot join the thread it runs on: that one is joined at exit
    refused_after.set_value(!keep->post([] {}));
  }));
  EXPECT_TRUE(refused_after.get_future().get());
  executor->shutdown();
  EXPECT_EQ(executor->thread_count(), 0u);
}

}  // namespace
}  // namespace quillmere::base::exec
