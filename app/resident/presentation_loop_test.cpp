#include "app/resident/presentation_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::app::resident {
namespace {

using namespace std::chrono_literals;

// A pass whose length the test sets: each step of it moves a fake clock on.
struct ScriptedPasses {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> steps;
  int passes = 0;
  std::chrono::steady_clock::time_point clock{};
  std::chrono::milliseconds next_length{0};

  PresentationLoop::Pass pass() {
    return {[this] { step("reading"); },
            [this] {
              step("redraw");
              std::lock_guard lock(mutex);
              clock += next_length;
            }};
  }
  platform::host::MonotonicClock now() {
    return [this] {
      std::lock_guard lock(mutex);
      return clock;
    };
  }
  void step(std::string name) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(name));
    if (steps.back() == "redraw" || !redraw_expected) {
      ++passes;
      done.notify_all();
    }
  }
  bool redraw_expected = true;
  void wait_for(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, test_support::patience(), [&] { return passes >= count; })) << "pass " << count << " never ran";
  }
};

int count_lines(const test_support::LogCapture& log, std::string_view event) {
  int count = 0;
  for (const auto& line : log.lines()) count += line.message.starts_with(event) ? 1 : 0;
  return count;
}

TEST(PresentationLoopTest, SendsTheReadingBeforeRedrawingAndLogsOnlyTheTurnsOfItsPace) {
  test_support::LogCapture log;
  ScriptedPasses script;
  PresentationLoop loop(script.pass(), script.now());

  script.next_length = 1500ms;
  for (int pass = 1; pass <= 5; ++pass) {
    loop.request(PresentationLoop::kReading | PresentationLoop::kDisplay);
    script.wait_for(pass);
  }
  {
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(script.steps.size(), 10u);
    EXPECT_EQ(script.steps[0], "reading");
    EXPECT_EQ(script.steps[1], "redraw");
    script.next_length = 1000ms;  // exactly a second is on time
  }
  EXPECT_EQ(count_lines(log, "resident_presentation_delayed"), 1);
  EXPECT_EQ(count_lines(log, "resident_presentation_recovered"), 0);

  loop.request(PresentationLoop::kDisplay);
  script.wait_for(6);
  ASSERT_TRUE(log.wait_for(
      [](const test_support::CapturedLine& line) { return line.message.starts_with("resident_presentation_recovered"); },
      test_support::patience()));
  loop.request(PresentationLoop::kDisplay);
  script.wait_for(7);
  loop.stop();
  EXPECT_EQ(count_lines(log, "resident_presentation_delayed"), 1);
  EXPECT_EQ(count_lines(log, "resident_presentation_recovered"), 1);
  const auto lines = log.lines();
  for (const auto& line : lines) {
    if (line.message.starts_with("resident_presentation_delayed")) {
      EXPECT_NE(line.message.find("elapsed_ms=1500"), std::string::npos) << line.message;
      EXPECT_NE(line.message.find("flags=3"), std::string::npos) << line.message;
      EXPECT_EQ(line.target, "quillmere_lib::resident::presentation");
    }
  }
}

TEST(PresentationLoopTest, AReadingAloneRedrawsNothing) {
  ScriptedPasses script;
  script.redraw_expected = false;
  PresentationLoop loop(script.pass(), script.now());
  loop.request(PresentationLoop::kReading);
  script.wait_for(1);
  loop.stop();
  EXPECT_EQ(script.steps, std::vector<std::string>{"reading"});
}

}  // namespace
}  // namespace quillmere::app::resident
