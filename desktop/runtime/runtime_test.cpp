#include "desktop/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <stdexcept>

#include "desktop/runtime/sync.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/waiting.h"

namespace quillmere::desktop::runtime {
namespace {

// A clock that stands still: for the tests whose timers are due at once, or that set none.
platform::host::Clock still_clock() { return platform::host::testing::ClockForTests().clock(); }

using namespace std::chrono_literals;

// Blocks until the job is asked to stop.
void wait_for_stop(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, token, [] { return false; });
}

TEST(Runtime, AThrowingJobIsAJoinFailureNotACrash) {
  Runtime rt(still_clock(), {.workers = 2});
  auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk vanished"); });
  auto result = failed.wait();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "disk vanished");

  auto fine = rt.spawn([] { return 5; });
  EXPECT_EQ(*fine.wait(), 5);

  // The continuation receives the failure as well.
  std::promise<JoinResult<void>> seen;
  rt.spawn([] { throw 42; }).then([&](JoinResult<void> r) { seen.set_value(std::move(r)); });
  EXPECT_EQ(seen.get_future().get().error().message, "unknown exception");
}

TEST(Runtime, BlockingPoolGrowsSoLongJobsDoNotStarveOthers) {
  Runtime rt(still_clock(), {.workers = 1});
  constexpr int kJobs = 12;
  // Every job waits for all the others: this completes only if all run at the same time.
  std::barrier all_running(kJobs);
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(rt.spawn_blocking([&] { all_running.arrive_and_wait(); }));
  for (auto& job : jobs) EXPECT_TRUE(job.wait());
  EXPECT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(Runtime, AbortBeforeStartCancelsAndAbortWhileRunningStopsTheToken) {
  Runtime rt(still_clock(), {.workers = 1});
  std::latch release(1);
  auto blocker = rt.spawn([&] { release.wait(); });
  auto queued = rt.spawn([] { return 1; });
  queued.abort();
  auto result = queued.wait();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  release.count_down();
  EXPECT_TRUE(blocker.wait());

  std::latch started(1);
  auto cooperative = rt.spawn_blocking([&](std::stop_token token) {
    started.count_down();
    wait_for_stop(token);
    return 9;
  });
  started.wait();
  cooperative.abort();
  EXPECT_EQ(*cooperative.wait(), 9);
}

TEST(Runtime, RaceTakesTheFirstAndStopsTheOther) {
  Runtime rt(still_clock());
  std::promise<void> loser_stopped;
  // Each loser runs before the race, so it is stopped rather than cancelled before it starts.
  std::latch slow_started(1);
  auto slow = rt.spawn_blocking([&](std::stop_token token) {
    slow_started.count_down();
    wait_for_stop(token);
    loser_stopped.set_value();
    return std::string("late");
  });
  slow_started.wait();
  auto fast = rt.spawn_blocking([] { return 3; });
  auto winner = race(slow, fast);
  ASSERT_EQ(winner.index(), 1u);
  EXPECT_EQ(*std::get<1>(winner), 3);
  loser_stopped.get_future().wait();

  // A failing first finisher still wins.
  std::promise<void> waiting_stopped;
  std::latch waiting_started(1);
  auto waiting = rt.spawn_blocking([&](std::stop_token token) {
    waiting_started.count_down();
    wait_for_stop(token);
    waiting_stopped.set_value();
  });
  waiting_started.wait();
  auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("transfer failed"); });
  auto first = race(failing, waiting);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first).error().message, "transfer failed");
  waiting_stopped.get_future().wait();
}

TEST(Runtime, MayBeDestroyedByTheLastJobThatHoldsIt) {
  // Holds the last reference; says when it has let the runtime go.
  struct LastHolder {
    std::shared_ptr<Runtime> runtime;
    std::promise<void> let_go;
    ~LastHolder() {
      runtime.reset();
      let_go.set_value();
    }
  };
  for (bool from_timer : {false, true}) {
    SCOPED_TRACE(from_timer ? "timer" : "blocking job");
    platform::host::testing::ClockForTests time;
    auto rt = std::make_shared<Runtime>(time.clock(), Runtime::Options{.workers = 1});
    std::weak_ptr<Runtime> weak = rt;
    auto holder = std::make_shared<LastHolder>();
    holder->runtime = rt;
    auto let_go = holder->let_go.get_future();
    std::latch released(1);
    // The job (or callback) goes, and with it the runtime, on the runtime's own thread.
    if (from_timer) {
      rt->after(1ms, [holder, &released] { released.wait(); });
      time.advance(1ms);
    } else {
      rt->spawn_blocking([holder, &released] { released.wait(); });
    }
    holder.reset();
    rt.reset();
    EXPECT_FALSE(weak.expired());
    released.count_down();
    let_go.wait();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(Runtime, AJobDroppedByItsPoolEndsCancelledInsteadOfHangingItsWaiter) {
  auto pool = std::make_unique<ThreadPool>(1, 1);
  std::latch queued(1);
  auto first = spawn_on(*pool, [&] {
    queued.wait();
    pool.reset();  // the pool goes while the second job still waits in its queue
  });
  auto continued = std::make_shared<std::promise<JoinResult<int>>>();
  auto second = spawn_on(*pool, [] { return 5; });
  second.then([continued](JoinResult<int> r) { continued->set_value(std::move(r)); });
  auto third = spawn_on(*pool, [] { return 6; });
  queued.count_down();
  EXPECT_TRUE(first.wait());
  auto dropped = continued->get_future().get();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().cancelled);
  auto waited = third.wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().cancelled);
}

// The due times are the runtime's clock's: nothing fires until the clock reaches it.
TEST(Runtime, TimersFireInDueOrderOnTheirClockAndCanBeCancelled) {
  platform::host::testing::ClockForTests time;
  Runtime rt(time.clock());
  std::mutex m;
  std::vector<int> fired;
  std::latch done(2);
  // The timer thread is held until every timer is set, so a test thread that is slow to set them
  // cannot let the first come due before the last is set.
  std::latch set(1);
  rt.after(0ms, [&] { set.wait(); });
  rt.after(30ms, [&] {
    std::lock_guard l(m);
    fired.push_back(2);
    done.count_down();
  });
  auto cancelled = rt.after(10ms, [&] {
    std::lock_guard l(m);
    fired.push_back(99);
  });
  rt.after(5ms, [&] {
    std::lock_guard l(m);
    fired.push_back(1);
    done.count_down();
  });
  cancelled.cancel();
  set.count_down();
  const auto fired_count = [&] {
    std::lock_guard l(m);
    return fired.size();
  };
  time.advance(5ms);
  ASSERT_TRUE(test_support::wait_until([&] { return fired_count() == 1; }, test_support::patience()));
  time.advance(25ms);
  done.wait();
  std::lock_guard l(m);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(EventLoop, RunsPostedTasksInOrderOnItsThreadUntilQuit) {
  EventLoop loop;
  std::vector<int> order;
  std::thread::id loop_thread;
  for (int i = 0; i < 3; ++i) loop.post([&, i] { order.push_back(i); });
  loop.post([&] {
    loop_thread = std::this_thread::get_id();
    EXPECT_TRUE(loop.is_loop_thread());
    loop.quit();
  });
  loop.post([&] { order.push_back(100); });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_FALSE(loop.is_loop_thread());
}

TEST(Watch, ReadersSeeTheLatestValueAndTheClose) {
  auto [sender, receiver] = Watch<int>::channel(1);
  auto second = sender.subscribe();
  EXPECT_EQ(receiver.borrow(), 1);
  EXPECT_FALSE(receiver.has_changed());
  sender.send(2);
  sender.send(3);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.changed(), Watch<int>::Wait::Changed);
  EXPECT_EQ(receiver.borrow(), 3);
  EXPECT_EQ(receiver.changed({}, 5ms), Watch<int>::Wait::TimedOut);

  std::thread waker([&] {
    // Late enough that the reader is most likely already waiting; either order must wake it.
    test_support::play_slow_peer(5ms);
    sender.send(4);
    sender.close();
  });
  EXPECT_EQ(receiver.changed(), Watch<int>::Wait::Changed);
  waker.join();
  EXPECT_EQ(receiver.borrow(), 4);
  EXPECT_EQ(receiver.changed(), Watch<int>::Wait::Closed);
  // A reader that has not looked yet still gets the change before the close.
  EXPECT_EQ(second.changed(), Watch<int>::Wait::Changed);
  EXPECT_EQ(second.changed(), Watch<int>::Wait::Closed);

  std::stop_source stop;
  auto [s2, r2] = Watch<int>::channel(0);
  stop.request_stop();
  EXPECT_EQ(r2.changed(stop.get_token()), Watch<int>::Wait::Stopped);
}

TEST(WakeSignal, KeepsExactlyOnePendingWake) {
  WakeSignal signal;
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.wait({}, 1ms));
  EXPECT_FALSE(signal.wait({}, 1ms));
  std::thread later([&] {
    test_support::play_slow_peer(5ms);
    signal.notify();
  });
  EXPECT_TRUE(signal.wait());
  later.join();
}

}  // namespace
}  // namespace quillmere::desktop::runtime
