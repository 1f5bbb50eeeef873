// The application's loop run inside another main loop, as window mode runs it inside the
// toolkit's, and window changes handed to a host's driver.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/host/app.h"
#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::window_mode {
namespace {

// A stand-in for a toolkit's loop: sleeps until woken, then runs the application's tasks.
struct FakeToolkit {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  bool stopped = false;
  int wakes = 0;
  runtime::EventLoop* loop = nullptr;

  runtime::EventLoop::Driver driver() {
    return {[this] {
              std::lock_guard lock(mutex);
              woken = true;
              ++wakes;
              cv.notify_all();
            },
            [this] {
              std::unique_lock lock(mutex);
              while (!stopped) {
                cv.wait(lock, [&] { return woken || stopped; });
                if (stopped) break;
                woken = false;
                lock.unlock();
                loop->run_pending();
                lock.lock();
              }
            },
            [this] {
              std::lock_guard lock(mutex);
              stopped = true;
              cv.notify_all();
            }};
  }
};

TEST(DrivenLoop, TheAppRunsInsideTheForeignLoopAndEndsWithItsExitCode) {
  testing::TestApp test;
  auto handle = test.handle();
  FakeToolkit toolkit;
  toolkit.loop = &handle.event_loop();
  handle.event_loop().drive_with(toolkit.driver());
  std::vector<std::string> log;
  std::thread::id loop_thread;
  int code = test.app().run([&](host::AppHandle& h, const host::RunEvent& event) {
    if (event.kind != host::RunEvent::Kind::Ready) return;
    loop_thread = std::this_thread::get_id();
    EXPECT_TRUE(h.event_loop().is_loop_thread());
    // Posted from another thread: the foreign loop is woken and runs it on the loop thread.
    std::thread([h, &log, &loop_thread] {
      h.post([h, &log, &loop_thread] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        log.push_back("from a worker");
        h.exit(5);
        // Queued behind the exit: the loop ends before it would run.
        h.post([&log] { log.push_back("after exit"); });
      });
    }).join();
  });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_EQ(log, (std::vector<std::string>{"from a worker"}));
  EXPECT_GE(toolkit.wakes, 2);
}

struct RecordingDriver : host::WindowDriver {
  std::vector<std::string> log;
  void perform(host::Window&, host::Window::Action action) override {
    log.push_back("perform " + std::to_string(static_cast<int>(action)));
  }
  void changed(host::Window&, const host::Window::State& before, const host::Window::State& after) override {
    log.push_back(fmt::format("changed {}x{} -> {}x{} visible {} -> {}", before.width, before.height, after.width,
                              after.height, before.visible, after.visible));
  }
};

TEST(WindowDriver, ReceivesTheProgramsChangesButNotWhatTheWindowReported) {
  testing::TestApp test;
  auto window = test.handle().window("main");
  auto driver = std::make_shared<RecordingDriver>();
  window->set_driver(driver);
  window->update([](host::Window::State& s) { s.visible = false; });
  window->update([](host::Window::State& s) { s.visible = false; });  // no change, nothing to do
  window->record([](host::Window::State& s) { s.width = 1000; });
  EXPECT_EQ(window->state().width, 1000);
  window->update([](host::Window::State& s) {
    s.width = 640;
    s.height = 480;
  });
  window->perform(host::Window::Action::Center);
  // The page's own window commands reach the driver too.
  auto shown = test.call("plugin:window|show");
  ASSERT_TRUE(shown && shown->ok);
  auto dragged = test.call("plugin:window|start_dragging");
  ASSERT_TRUE(dragged && dragged->ok);
  EXPECT_EQ(driver->log, (std::vector<std::string>{"changed 800x600 -> 800x600 visible true -> false",
                                                   "changed 1000x600 -> 640x480 visible false -> false", "perform 1",
                                                   "changed 640x480 -> 640x480 visible false -> true", "perform 2"}));
}

}  // namespace
}  // namespace quillmere::desktop::window_mode
