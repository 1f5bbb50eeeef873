#include "platform/windows/taskbar/taskbar_geometry.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace std::chrono_literals;

struct ScriptedTaskbar final : GeometrySource {
  std::expected<std::pair<std::uint64_t, Bounds>, api::HResult> bar =
      std::pair{std::uint64_t{656}, Bounds{0, 1032, 1920, 1080}};
  Bounds monitor{0, 0, 1920, 1080};
  std::expected<std::vector<TaskbarElement>, api::HResult> found = std::vector<TaskbarElement>{
      {50000, false, {0, 1032, 48, 1080}},     // the Start button
      {50000, true, {60, 1032, 108, 1080}},    // off screen
      {50033, false, {120, 1032, 168, 1080}},  // a pane: not an obstacle
      {50031, false, {200, 1032, 248, 1080}},
  };
  std::uint32_t dpi = 72;
  int element_reads = 0;

  std::expected<std::pair<std::uint64_t, Bounds>, api::HResult> taskbar() override { return bar; }
  std::expected<Bounds, api::HResult> primary_monitor() override { return monitor; }
  TaskbarLayoutKind layout_kind() override { return TaskbarLayoutKind::windows11_centered; }
  std::uint32_t dpi_of(std::uint64_t) override { return dpi; }
  std::expected<std::vector<TaskbarElement>, api::HResult> elements(std::uint64_t) override {
    ++element_reads;
    return found;
  }
  std::optional<Bounds> notification_area(std::uint64_t) override { return Bounds{1700, 1032, 1920, 1080}; }
};

std::size_t geometry_lines(const test_support::LogCapture& log, std::string_view event) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.message.starts_with(event) ? 1u : 0u;
  return count;
}

struct WorkerFixture {
  ScriptedTaskbar bar;
  std::vector<TaskbarGeometry> published;
  HelperTime now = HelperTime{} + 1h;
  GeometryWorker worker{bar, [this](TaskbarGeometry g) { published.push_back(std::move(g)); }, [this] { return now; }};
};

TEST(TaskbarGeometryWorker, PublishesTheObstaclesOfEachRead) {
  WorkerFixture f;
  EXPECT_EQ(f.worker.cycle(true), 1000ms);
  ASSERT_EQ(f.published.size(), 1u);
  const TaskbarGeometry& g = f.published.back();
  EXPECT_EQ(g.rects, (std::vector<Bounds>{{0, 1032, 48, 1080}, {200, 1032, 248, 1080}, {1700, 1032, 1920, 1080}}));
  EXPECT_EQ(g.dpi, 96u);
  EXPECT_EQ(g.shell, 656u);
  EXPECT_EQ(g.captured_at, f.now);
  EXPECT_FALSE(g.off_screen);
  // Switched off: no reads, a nap.
  EXPECT_EQ(f.worker.cycle(false), 1000ms);
  EXPECT_EQ(f.bar.element_reads, 1);
  // Only the first 2,048 elements count.
  std::vector<TaskbarElement> many(kMaxTaskbarElements, {50020, false, {1, 1040, 2, 1041}});
  many.push_back({50000, false, {500, 1032, 548, 1080}});
  f.bar.found = many;
  (void)f.worker.cycle(true);
  EXPECT_EQ(f.published.back().rects.size(), kMaxTaskbarElements + 1);  // and the notification area
}

TEST(TaskbarGeometryWorker, AutoHiddenTaskbarIsReadAgainSoon) {
  WorkerFixture f;
  f.bar.bar = std::pair{std::uint64_t{656}, Bounds{0, 1078, 1920, 1126}};
  EXPECT_EQ(f.worker.cycle(true), 200ms);
  EXPECT_TRUE(f.published.back().off_screen);
  EXPECT_TRUE(f.published.back().rects.empty());
  EXPECT_EQ(f.bar.element_reads, 0);
}

TEST(TaskbarGeometryWorker, FailuresWarnOnceAndKeepTheLastSnapshot) {
  test_support::LogCapture log;
  WorkerFixture f;
  (void)f.worker.cycle(true);
  f.bar.bar = std::unexpected(static_cast<api::HResult>(0x80070578u));
  (void)f.worker.cycle(true);
  (void)f.worker.cycle(true);
  f.bar.bar = std::pair{std::uint64_t{656}, Bounds{0, 1032, 1920, 1080}};
  f.bar.found = std::vector<TaskbarElement>{{50033, false, {0, 1032, 48, 1080}}};
  (void)f.worker.cycle(true);
  EXPECT_EQ(f.published.size(), 1u);
  EXPECT_EQ(geometry_lines(log, "resident_taskbar_geometry_failed"), 1u);
  f.bar.found = std::vector<TaskbarElement>{{50000, false, {0, 1032, 48, 1080}}};
  (void)f.worker.cycle(true);
  EXPECT_EQ(f.published.size(), 2u);
  EXPECT_EQ(geometry_lines(log, "resident_taskbar_geometry_recovered"), 1u);
  // No control of the eight types: E_FAIL, written signed.
  f.bar.found = std::vector<TaskbarElement>{};
  (void)f.worker.cycle(true);
  const auto lines = log.lines();
  EXPECT_NE(lines.back().message.find("code=-2147467259"), std::string::npos) << lines.back().message;
}

TEST(ShellEventGate, BurstsCollapseIntoOneRefresh) {
  ShellEventGate gate;
  int posted = 0;
  bool post_works = true;
  gate.on_event();  // no window yet
  gate.window_created([&] {
    ++posted;
    return post_works;
  });
  for (int i = 0; i < 10; ++i) gate.on_event();
  EXPECT_EQ(posted, 1);
  gate.on_refresh_message();
  gate.on_event();
  EXPECT_EQ(posted, 2);
  gate.on_refresh_message();
  post_works = false;
  gate.on_event();
  gate.on_event();
  EXPECT_EQ(posted, 4);  // a failed post lets the next event try again
  gate.window_gone();
  gate.on_event();
  EXPECT_EQ(posted, 4);
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
