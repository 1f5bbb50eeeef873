#include "platform/windows/taskbar/taskbar_refresh.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace std::chrono_literals;
using V = TaskbarVisibility;
using S = TaskbarDisplayStatus;

constexpr std::uint64_t kShell = 0x10010;
constexpr std::uint64_t kParent = 0x10018;
const Bounds kBar{0, 1032, 1920, 1080};

// A taskbar whose every answer the test sets.
struct ScriptedShell final : ShellView {
  std::uint64_t shell = kShell;
  std::uint64_t parent = kParent;
  bool parent_exists = true;
  TaskbarPeers peer_windows;
  TaskbarLayoutKind kind = TaskbarLayoutKind::windows11_left_aligned;
  std::uint32_t dpi = 96;
  std::optional<Bounds> shell_rect = kBar;
  bool visible = true;
  std::optional<Bounds> monitor = Bounds{0, 0, 1920, 1080};
  bool full_screen = false;
  std::optional<Bounds> band = kBar;
  bool architecture = true;
  bool task_switch = true;
  int architecture_checks = 0;

  std::uint64_t shell_window() override { return shell; }
  std::uint64_t parent_of_status_window() override { return parent; }
  bool window_exists(std::uint64_t) override { return parent_exists; }
  TaskbarPeers peers(std::uint64_t) override { return peer_windows; }
  TaskbarLayoutKind layout_kind() override { return kind; }
  std::uint32_t dpi_of(std::uint64_t) override { return dpi; }
  std::optional<Bounds> window_rect(std::uint64_t) override { return shell_rect; }
  bool window_visible(std::uint64_t) override { return visible; }
  std::optional<Bounds> monitor_at(std::int32_t, std::int32_t) override { return monitor; }
  bool full_screen_in_front(const Bounds&, std::uint64_t) override { return full_screen; }
  std::optional<Bounds> client_rect_on_screen(std::uint64_t) override { return band; }
  bool same_architecture(std::uint64_t) override {
    ++architecture_checks;
    return architecture;
  }
  bool has_task_switch_windows(std::uint64_t) override { return task_switch; }
};

struct HelperLog {
  std::vector<Request> requests;
  std::optional<LayoutResult> answer;
  bool fresh = false;
  int starts = 0;
  int stops = 0;
  std::shared_ptr<HelperExit> exit = std::make_shared<HelperExit>();
};

class ScriptedSession final : public ReservationSession {
 public:
  ScriptedSession(HelperLog& log, HelperTime now) : log_(log), now_(now) {}
  std::optional<LayoutResult> request(const Request& request) override {
    log_.requests.push_back(request);
    return log_.answer;
  }
  bool has_fresh_reservation(std::uint64_t, std::uint64_t) const override { return log_.fresh; }
  StoppedHelper stop() override {
    ++log_.stops;
    return {log_.exit, now_, nullptr};
  }

 private:
  HelperLog& log_;
  HelperTime now_;
};

struct RefreshFixture {
  ScriptedShell shell;
  HelperLog helper;
  std::optional<Failure> start_failure;
  HelperTime now = HelperTime{} + 1h;
  TaskbarRefresh refresh{kShell, kParent,
                         [this]() -> std::expected<std::unique_ptr<ReservationSession>, Failure> {
                           ++helper.starts;
                           if (start_failure) return std::unexpected(*start_failure);
                           return std::make_unique<ScriptedSession>(helper, now);
                         },
                         [this] { return now; }};
  RefreshInputs inputs() const {
    RefreshInputs in;
    in.requested = true;
    in.geometry = TaskbarGeometry{kShell, kBar, 96, shell.kind, false, {{0, 1032, 400, 1080}}, now - 100ms};
    in.content = ContentSize{120, 40};
    return in;
  }
  RefreshOutcome run() { return refresh.refresh(shell, inputs()); }
  RefreshOutcome run(const RefreshInputs& in) { return refresh.refresh(shell, in); }
};

std::size_t count_of(const test_support::LogCapture& log, std::string_view event) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.message.starts_with(event) ? 1u : 0u;
  return count;
}

RefreshOutcome hidden(V reason, S status) { return {reason, status, std::nullopt, false}; }
RefreshOutcome shown(Bounds slot) { return {std::nullopt, S::taskbar, slot, false}; }

TEST(TaskbarRefresh, ShellStatesDecideVisibility) {
  struct Case {
    const char* what;
    void (*change)(ScriptedShell&, RefreshInputs&);
    RefreshOutcome expected;
  };
  const std::vector<Case> cases = {
      {"switched off", [](ScriptedShell&, RefreshInputs& in) { in.requested = false; }, hidden(V::disabled, S::tray)},
      {"explorer restarted", [](ScriptedShell& s, RefreshInputs&) { s.shell = 0x20020; },
       RefreshOutcome{std::nullopt, S::shell_unavailable, std::nullopt, true}},
      {"parent gone", [](ScriptedShell& s, RefreshInputs&) { s.parent_exists = false; },
       RefreshOutcome{std::nullopt, S::shell_unavailable, std::nullopt, true}},
      {"no geometry", [](ScriptedShell&, RefreshInputs& in) { in.geometry.reset(); },
       hidden(V::geometry_unavailable, S::shell_unavailable)},
      {"geometry of another shell", [](ScriptedShell&, RefreshInputs& in) { in.geometry->shell = 1; },
       hidden(V::geometry_unavailable, S::shell_unavailable)},
      {"geometry 3 s old", [](ScriptedShell&, RefreshInputs& in) { in.geometry->captured_at -= 2900ms; },
       hidden(V::geometry_unavailable, S::shell_unavailable)},
      {"auto-hidden", [](ScriptedShell&, RefreshInputs& in) { in.geometry->off_screen = true; },
       hidden(V::auto_hidden, S::taskbar)},
      {"taskbar being dragged",
       [](ScriptedShell& s, RefreshInputs&) {
         s.shell_rect = Bounds{0, 0, 1920, 48};
       },
       hidden(V::shell_moving, S::taskbar)},
      {"taskbar rectangle unreadable", [](ScriptedShell& s, RefreshInputs&) { s.shell_rect.reset(); },
       hidden(V::shell_unavailable, S::shell_unavailable)},
      {"off its monitor",
       [](ScriptedShell& s, RefreshInputs&) {
         s.monitor = Bounds{0, 0, 1920, 1000};
       },
       hidden(V::auto_hidden, S::taskbar)},
      {"taskbar hidden", [](ScriptedShell& s, RefreshInputs&) { s.visible = false; },
       hidden(V::auto_hidden, S::taskbar)},
      {"full screen video", [](ScriptedShell& s, RefreshInputs&) { s.full_screen = true; },
       hidden(V::fullscreen, S::taskbar)},
      {"content cannot be laid out", [](ScriptedShell&, RefreshInputs& in) { in.content.reset(); },
       hidden(V::unsupported_layout, S::unsupported_layout)},
      {"band unreadable", [](ScriptedShell& s, RefreshInputs&) { s.band.reset(); },
       hidden(V::shell_unavailable, S::shell_unavailable)},
      {"band outside the taskbar",
       [](ScriptedShell& s, RefreshInputs&) {
         s.band = Bounds{0, 1000, 1920, 1080};
       },
       hidden(V::shell_moving, S::taskbar)},
  };
  for (const Case& c : cases) {
    RefreshFixture f;
    f.shell.kind = TaskbarLayoutKind::unknown;  // free placement: no helper in play
    RefreshInputs in = f.inputs();
    c.change(f.shell, in);
    EXPECT_EQ(f.run(in), c.expected) << c.what;
  }
}

TEST(TaskbarRefresh, FreePlacementFindsARunOrReportsNoSpace) {
  RefreshFixture f;
  f.shell.kind = TaskbarLayoutKind::windows11_centered;
  f.shell.peer_windows = {{{1400, 1032, 1500, 1080}}, true, true};  // another program shares the taskbar
  // Automatic on a centred taskbar: the left-most run that fits, beside the taskbar's own content.
  EXPECT_EQ(f.run(), shown({404, 1036, 524, 1076}));
  EXPECT_EQ(f.helper.starts, 0);
  RefreshInputs right = f.inputs();
  right.position = TaskbarPosition::right;
  EXPECT_EQ(f.run(right), shown({1796, 1036, 1916, 1076}));
  // An explicit edge whose last run is too short is no space, even with room elsewhere.
  f.shell.peer_windows.rects = {{1700, 1032, 1900, 1080}};
  test_support::LogCapture log;
  EXPECT_EQ(f.run(right), hidden(V::no_space, S::no_space));
  // A lasting shortage is reported once; room found and lost again is reported again.
  EXPECT_EQ(f.run(right), hidden(V::no_space, S::no_space));
  EXPECT_EQ(count_of(log, "resident_taskbar_no_space"), 1u);
  const auto lines = log.lines();
  const auto reported = std::find_if(lines.begin(), lines.end(), [](const test_support::CapturedLine& line) {
    return line.message.starts_with("resident_taskbar_no_space");
  });
  ASSERT_NE(reported, lines.end());
  EXPECT_NE(reported->message.find("width=120 height=40"), std::string::npos) << reported->message;
  EXPECT_NE(reported->message.find("occupied_count="), std::string::npos) << reported->message;
  EXPECT_EQ(f.run(), shown({404, 1036, 524, 1076}));
  EXPECT_EQ(f.run(right), hidden(V::no_space, S::no_space));
  EXPECT_EQ(count_of(log, "resident_taskbar_no_space"), 2u);
}

TEST(TaskbarRefresh, ReservedPlacementFollowsTheHelper) {
  test_support::LogCapture log;
  RefreshFixture f;
  // Pending: hidden while the taskbar makes room.
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  ASSERT_EQ(f.helper.starts, 1);
  ASSERT_EQ(f.helper.requests.size(), 1u);
  const Request& sent = f.helper.requests.back();
  EXPECT_EQ(sent.host, kBar);
  EXPECT_EQ(sent.gap, 4);
  EXPECT_EQ(sent.edge, TaskbarEdge::right);
  EXPECT_EQ(sent.width, 120);

  struct Step {
    LayoutResult answer;
    RefreshOutcome expected;
  };
  const std::vector<Step> steps = {
      {failure(FailureStage::geometry), hidden(V::shell_moving, S::taskbar)},
      {failure(FailureStage::space, -2147024774), hidden(V::no_space, S::no_space)},
      {failure(FailureStage::xaml, 5), hidden(V::shell_unavailable, S::shell_unavailable)},
      {Bounds{1600, 1036, 1720, 1076}, shown({1600, 1036, 1720, 1076})},
  };
  for (const Step& step : steps) {
    f.helper.answer = step.answer;
    EXPECT_EQ(f.run(), step.expected);
  }
  EXPECT_EQ(f.helper.starts, 1);
  EXPECT_FALSE(f.refresh.last_reservation_failure());
  EXPECT_EQ(count_of(log, "resident_taskbar_reservation_failed"), 2u);
  EXPECT_EQ(count_of(log, "resident_taskbar_reservation_recovered"), 1u);
}

TEST(TaskbarRefresh, BrokenHelperIsRestartedAfterTwoSeconds) {
  RefreshFixture f;
  f.helper.answer = failure(FailureStage::channel);
  EXPECT_EQ(f.run(), hidden(V::shell_unavailable, S::shell_unavailable));
  EXPECT_EQ(f.helper.stops, 1);
  EXPECT_FALSE(f.refresh.has_session());
  // The helper was seen to end before the next geometry: the window may go on.
  f.helper.exit->set(f.now);
  f.now += 1s;
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  EXPECT_EQ(f.helper.starts, 1);
  f.now += 1s;
  f.helper.answer = Bounds{1600, 1036, 1720, 1076};
  EXPECT_EQ(f.run(), shown({1600, 1036, 1720, 1076}));
  EXPECT_EQ(f.helper.starts, 2);
}

TEST(TaskbarRefresh, AfterAReleaseTheWindowWaitsForTheRoomToComeBack) {
  RefreshFixture f;
  f.helper.answer = Bounds{1600, 1036, 1720, 1076};
  ASSERT_EQ(f.run(), shown({1600, 1036, 1720, 1076}));
  // Another program starts hosting a window: the room is given back.
  f.shell.peer_windows = {{}, true, false};
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  EXPECT_EQ(f.helper.stops, 1);
  f.now += 3s;
  EXPECT_EQ(f.run(), hidden(V::shell_unavailable, S::shell_unavailable));
  // Once the helper's end is recorded before a fresh measurement, free placement goes on.
  f.helper.exit->set(f.now - 1s);
  EXPECT_EQ(f.run(), shown({1796, 1036, 1916, 1076}));
}

TEST(TaskbarRefresh, StaleGeometryServesOnlyAFreshReservation) {
  RefreshFixture f;
  f.helper.answer = Bounds{1600, 1036, 1720, 1076};
  ASSERT_EQ(f.run(), shown({1600, 1036, 1720, 1076}));
  RefreshInputs old = f.inputs();
  old.geometry->captured_at = f.now - 3s;
  f.helper.fresh = true;
  EXPECT_EQ(f.run(old), shown({1600, 1036, 1720, 1076}));
  f.shell.dpi = 120;
  EXPECT_EQ(f.run(old), hidden(V::geometry_unavailable, S::shell_unavailable));
  f.shell.dpi = 96;
  f.helper.fresh = false;
  EXPECT_EQ(f.run(old), hidden(V::geometry_unavailable, S::shell_unavailable));
  old.geometry->captured_at = f.now - 2900ms;
  EXPECT_EQ(f.run(old), shown({1600, 1036, 1720, 1076}));
}

TEST(TaskbarRefresh, StartFailuresAreLoggedOnceAndRetriedAfterTwoSeconds) {
  test_support::LogCapture log;
  RefreshFixture f;
  f.start_failure = failure(FailureStage::spawn, 2);
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  EXPECT_EQ(f.helper.starts, 1);
  f.now += 2s;
  EXPECT_EQ(f.run(), hidden(V::shell_moving, S::taskbar));
  EXPECT_EQ(f.helper.starts, 2);
  EXPECT_EQ(count_of(log, "resident_taskbar_reservation_failed"), 1u);
  // A shell of another architecture is never reserved in, and is asked about once.
  RefreshFixture other;
  other.shell.architecture = false;
  EXPECT_EQ(other.run().hidden, std::nullopt);
  (void)other.run();
  EXPECT_EQ(other.helper.starts, 0);
  EXPECT_EQ(other.shell.architecture_checks, 1);
}

TEST(TaskbarRefresh, PlacementDecisionsAreLoggedOncePerChange) {
  RefreshFixture f;
  f.helper.answer = Bounds{1600, 1036, 1720, 1076};
  f.helper.fresh = true;
  test_support::LogCapture log;
  struct Step {
    const char* what;
    std::function<void(RefreshFixture&, RefreshInputs&)> change;
    std::vector<std::string> lines;  // the delay and position lines this refresh writes
  };
  const std::vector<Step> steps = {
      {"first placement", [](RefreshFixture&, RefreshInputs&) {},
       {"resident_taskbar_position requested=Auto environment=Windows11LeftAligned resolved=Right shared_host=false"}},
      {"nothing changed", [](RefreshFixture&, RefreshInputs&) {}, {}},
      {"stale geometry beside a fresh reservation",
       [](RefreshFixture& r, RefreshInputs& in) { in.geometry->captured_at = r.now - 3200ms; },
       {"resident_taskbar_geometry_delay delayed=true age_ms=3200 placement=reserved"}},
      {"still stale", [](RefreshFixture& r, RefreshInputs& in) { in.geometry->captured_at = r.now - 3500ms; }, {}},
      {"a fresh measurement", [](RefreshFixture&, RefreshInputs&) {},
       {"resident_taskbar_geometry_delay delayed=false age_ms=100 placement=reserved"}},
      {"the left edge asked for", [](RefreshFixture&, RefreshInputs& in) { in.position = TaskbarPosition::left; },
       {"resident_taskbar_position requested=Left environment=Windows11LeftAligned resolved=Left shared_host=false"}},
      {"another program shares the taskbar",
       [](RefreshFixture& r, RefreshInputs& in) {
         in.position = TaskbarPosition::left;
         r.shell.peer_windows = {{}, true, false};
       },
       {"resident_taskbar_position requested=Left environment=Windows11LeftAligned resolved=Left shared_host=true"}},
  };
  for (const Step& step : steps) {
    log.clear();
    RefreshInputs in = f.inputs();
    step.change(f, in);
    (void)f.run(in);
    std::vector<std::string> written;
    for (const auto& message : log.messages()) {
      if (message.starts_with("resident_taskbar_geometry_delay ") || message.starts_with("resident_taskbar_position "))
        written.push_back(message);
    }
    EXPECT_EQ(written, step.lines) << step.what;
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
