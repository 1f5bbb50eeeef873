#include "platform/windows/taskbar/status_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace std::chrono_literals;
using V = TaskbarVisibility;
using S = TaskbarDisplayStatus;
namespace m = window_message;

struct FakeSurface final : StatusWindowSurface {
  std::optional<Point> cursor;
  int invalidations = 0;
  int hides = 0;
  int destroys = 0;
  bool visible = false;
  std::optional<bool> timer;
  std::vector<MenuItem> menu;
  std::uint32_t menu_choice = 0;
  std::vector<Bounds> placed;
  bool place_fails = false;
  std::optional<PaintFailure> paint_failure;
  int transparent_paints = 0;
  int opaque_paints = 0;
  bool renderer = false;
  std::optional<std::size_t> painted_hover;
  std::function<void()> during_place;

  std::optional<Point> cursor_position() override { return cursor; }
  void invalidate() override { ++invalidations; }
  void validate() override {}
  void hide() override {
    ++hides;
    visible = false;
  }
  bool is_visible() override { return visible; }
  void track_mouse_leave() override {}
  void set_refresh_timer(bool running) override { timer = running; }
  ForegroundWindow foreground() override { return {0x1a2b, "Notepad", 0x14cf0000, true, Bounds{0, 0, 800, 600}}; }
  std::uint32_t track_menu(const std::vector<MenuItem>& items, Point) override {
    menu = items;
    return menu_choice;
  }
  bool place(const Bounds& slot) override {
    if (during_place) during_place();
    if (place_fails) return false;
    placed.push_back(slot);
    visible = true;
    return true;
  }
  void paint_opaque(const PaintRequest& request) override {
    ++opaque_paints;
    painted_hover = request.hover;
  }
  std::optional<PaintFailure> present_transparent(const PaintRequest& request) override {
    ++transparent_paints;
    painted_hover = request.hover;
    if (paint_failure) return paint_failure;
    renderer = true;
    return std::nullopt;
  }
  bool has_renderer() const override { return renderer; }
  std::string renderer_description() const override { return "backend=cairo antialias=grayscale"; }
  void release_renderer() override { renderer = false; }
  void destroy() override { ++destroys; }
};

struct FakeProgram final : StatusWindowProgram {
  bool is_requested = true;
  std::vector<S> statuses;
  std::vector<std::pair<Bounds, StatusItemKind>> areas;
  std::map<std::string, std::string, std::less<>> labels;
  std::vector<PanelEntry> panel_entries;
  int panel_hides = 0;
  std::vector<std::pair<MainWindowDestination, std::string>> opened;
  std::optional<int> exit_code;
  int refreshes = 0;
  std::function<StatusRefresh()> decide;

  bool requested() override { return is_requested; }
  void set_display_status(S status) override { statuses.push_back(status); }
  void set_hit_areas(std::vector<std::pair<Bounds, StatusItemKind>> given) override { areas = std::move(given); }
  std::optional<std::string> status_label(std::string_view key) override {
    const auto found = labels.find(key);
    if (found == labels.end()) return std::nullopt;
    return found->second;
  }
  void open_panel_entry(const PanelEntry& entry) override { panel_entries.push_back(entry); }
  void hide_panel_if_unfocused() override { ++panel_hides; }
  void open_main_window(MainWindowDestination destination, std::string_view source) override {
    opened.emplace_back(destination, std::string(source));
  }
  void request_exit(int code) override { exit_code = code; }
  StatusRefresh refresh() override {
    ++refreshes;
    return decide();
  }
};

// Three items at 96 DPI: CPU, the network pair, disk; a gap between the last two.
StatusContent three_items(bool background = true) {
  return {{StatusItemKind::cpu, StatusItemKind::upload, StatusItemKind::disk},
          {{0, 0, 40, 40}, {40, 0, 100, 40}, {110, 0, 150, 40}},
          96,
          0xFFFFFF,
          background};
}

const Bounds kSlot{1000, 1036, 1150, 1076};

StatusRefresh shown_at(Bounds slot, StatusContent content = three_items()) {
  return {{std::nullopt, S::taskbar, slot, false}, std::move(content)};
}
StatusRefresh hidden_for(V reason, S status) { return {{reason, status, std::nullopt, false}, {}}; }

struct WindowFixture {
  FakeSurface surface;
  FakeProgram program;
  StatusWindow window{surface, program};
  WindowFixture() {
    program.decide = [] { return shown_at(kSlot); };
  }
  std::optional<std::intptr_t> send(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
    return window.handle(message, wparam, lparam);
  }
};

TEST(StatusWindow, MessagesWithoutStateAnswerAtOnce) {
  struct Case {
    std::uint32_t message;
    std::optional<std::intptr_t> result;
  };
  for (const Case& c : {Case{m::kEraseBackground, 1}, Case{m::kMouseActivate, kNoActivate},
                        Case{m::kShowWindow, std::nullopt}, Case{0x0001, std::nullopt}}) {
    WindowFixture f;
    EXPECT_EQ(f.send(c.message), c.result) << c.message;
    EXPECT_EQ(f.program.refreshes, 0);
  }
}

TEST(StatusWindow, ReentrantMessagesGetTheDefaultHandling) {
  WindowFixture f;
  test_support::LogCapture log;
  std::vector<std::optional<std::intptr_t>> nested;
  // Moving the window sends it messages while the refresh is still running.
  f.surface.during_place = [&] {
    for (std::uint32_t message : {m::kTimer, m::kPaint, m::kShowWindow, m::kClose}) nested.push_back(f.send(message));
  };
  EXPECT_EQ(f.send(m::kTimer), 0);
  EXPECT_EQ(nested, std::vector<std::optional<std::intptr_t>>(4, std::nullopt));
  EXPECT_EQ(f.program.refreshes, 1);
  EXPECT_EQ(f.surface.hides, 0);
  EXPECT_TRUE(log.events("resident_taskbar_external_visibility").empty());
  // Outside a handler the same show message is somebody else's and is logged.
  f.surface.during_place = nullptr;
  EXPECT_EQ(f.send(m::kShowWindow, 0, 5), std::nullopt);
  EXPECT_EQ(log.events("resident_taskbar_external_visibility"),
            std::vector<std::string>{
                "resident_taskbar_external_visibility show=false reason=5 expected=Some(Visible) foreground=0x1a2b"});
}

TEST(StatusWindow, ShownWindowPublishesScreenHitAreasAndAClickOpensTheItemsPanel) {
  WindowFixture f;
  EXPECT_EQ(f.send(m::kStateChanged), 0);
  EXPECT_EQ(f.surface.timer, true);
  EXPECT_EQ(f.surface.placed, std::vector<Bounds>{kSlot});
  EXPECT_TRUE(f.window.shown());
  EXPECT_EQ(f.program.statuses.back(), S::taskbar);
  ASSERT_EQ(f.program.areas.size(), 3u);
  EXPECT_EQ(f.program.areas[1], std::make_pair(Bounds{1040, 1036, 1100, 1076}, StatusItemKind::upload));

  struct Case {
    std::int32_t x;
    std::optional<PanelEntry> opened;
  };
  const std::vector<Case> cases{
      {1000, PanelEntry{"taskbar-resident-cpu", PanelMetric::cpu}},
      {1070, PanelEntry{"taskbar-resident-upload", PanelMetric::network}},
      {1149, PanelEntry{"taskbar-resident-disk", PanelMetric::disk}},
      {1105, std::nullopt},  // the gap between items
      {1150, std::nullopt},  // right edges are outside
  };
  for (const Case& c : cases) {
    f.program.panel_entries.clear();
    f.surface.cursor = Point{c.x, 1050};
    EXPECT_EQ(f.send(m::kLeftButtonUp), 0);
    if (c.opened) {
      EXPECT_EQ(f.program.panel_entries, std::vector<PanelEntry>{*c.opened}) << c.x;
    } else {
      EXPECT_TRUE(f.program.panel_entries.empty()) << c.x;
      EXPECT_EQ(f.window.hover(), std::nullopt);
    }
  }
  EXPECT_EQ(panel_entry_for(StatusItemKind::download), (PanelEntry{"taskbar-resident-download", PanelMetric::network}));
  EXPECT_EQ(panel_entry_for(StatusItemKind::logo), (PanelEntry{"taskbar-resident", PanelMetric::none}));
}

TEST(StatusWindow, HoverRedrawsOnlyOnChangeAndLeavingClearsIt) {
  WindowFixture f;
  (void)f.send(m::kTimer);
  const int before = f.surface.invalidations;
  f.surface.cursor = Point{1010, 1040};
  (void)f.send(m::kMouseMove);
  (void)f.send(m::kMouseMove);
  EXPECT_EQ(f.window.hover(), 0u);
  EXPECT_EQ(f.surface.invalidations, before + 1);
  (void)f.send(m::kPaint);
  EXPECT_EQ(f.surface.painted_hover, 0u);
  EXPECT_EQ(f.send(m::kMouseLeave), 0);
  EXPECT_EQ(f.window.hover(), std::nullopt);
  EXPECT_EQ(f.program.panel_hides, 1);
  // A content with fewer items drops a hover that points past its end.
  f.surface.cursor = Point{1120, 1040};
  (void)f.send(m::kMouseMove);
  EXPECT_EQ(f.window.hover(), 2u);
  f.program.decide = [] { return shown_at(kSlot, {{StatusItemKind::cpu}, {{0, 0, 40, 40}}, 96, 0, true}); };
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.window.hover(), std::nullopt);
}

TEST(StatusWindow, ContextMenuUsesTheLabelsAndRunsTheChoice) {
  struct Case {
    std::uint32_t choice;
    std::optional<MainWindowDestination> opened;
    std::optional<int> exit;
  };
  for (const Case& c :
       {Case{1, MainWindowDestination::main, std::nullopt}, Case{2, MainWindowDestination::settings, std::nullopt},
        Case{3, std::nullopt, 0}, Case{0, std::nullopt, std::nullopt}}) {
    WindowFixture f;
    f.program.labels = {{"openMain", "Open Quillmere"}, {"settings", "Settings"}, {"quit", "Quit"}};
    f.surface.menu_choice = c.choice;
    EXPECT_EQ(f.send(c.choice % 2 ? m::kRightButtonUp : m::kContextMenu), 0);
    EXPECT_EQ(f.surface.menu, (std::vector<MenuItem>{{1, "Open Quillmere"}, {2, "Settings"}, {3, "Quit"}}));
    if (c.opened) {
      EXPECT_EQ(f.program.opened,
                (std::vector<std::pair<MainWindowDestination, std::string>>{{*c.opened, "taskbar_menu"}}));
    } else {
      EXPECT_TRUE(f.program.opened.empty());
    }
    EXPECT_EQ(f.program.exit_code, c.exit);
  }
  // A language without the labels shows dashes.
  WindowFixture bare;
  (void)bare.send(m::kContextMenu);
  EXPECT_EQ(bare.surface.menu, (std::vector<MenuItem>{{1, "—"}, {2, "—"}, {3, "—"}}));
}

TEST(StatusWindow, HiddenOutcomesHideOnceAndLogEachNewReason) {
  WindowFixture f;
  test_support::LogCapture log;
  (void)f.send(m::kTimer);
  std::deque<StatusRefresh> script{hidden_for(V::fullscreen, S::taskbar), hidden_for(V::fullscreen, S::taskbar),
                                   hidden_for(V::no_space, S::no_space)};
  f.program.decide = [&] {
    auto next = script.front();
    script.pop_front();
    return next;
  };
  for (int i = 0; i < 3; ++i) (void)f.send(m::kTimer);
  EXPECT_EQ(f.surface.hides, 1);
  EXPECT_FALSE(f.window.shown());
  EXPECT_TRUE(f.program.areas.empty());
  EXPECT_EQ(f.program.statuses, (std::vector<S>{S::taskbar, S::taskbar, S::taskbar, S::no_space}));
  const auto lines = log.events("resident_taskbar_visibility");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "resident_taskbar_visibility previous=None current=Visible foreground=0x1a2b class=Notepad "
            "style=0x14cf0000 maximized=true frame_available=true frame=(0,0,800,600) bounds=(1000,1036,1150,1076)");
  EXPECT_TRUE(lines[1].starts_with("resident_taskbar_visibility previous=Some(Visible) current=Fullscreen "));
  EXPECT_TRUE(lines[2].starts_with("resident_taskbar_visibility previous=Some(Fullscreen) current=NoSpace "));
}

TEST(StatusWindow, CloseOnlyHidesAndTheNextRefreshShowsAgain) {
  WindowFixture f;
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.send(m::kClose), 0);
  EXPECT_EQ(f.surface.destroys, 0);
  EXPECT_FALSE(f.surface.visible);
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.surface.placed.size(), 2u);
  EXPECT_TRUE(f.surface.visible);
  // An unchanged placement is not moved again.
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.surface.placed.size(), 2u);
}

TEST(StatusWindow, PaintAndPositionFailuresHideOnceLoggedAndRecover) {
  WindowFixture f;
  test_support::LogCapture log;
  f.program.decide = [] { return shown_at(kSlot, three_items(false)); };
  f.surface.paint_failure = PaintFailure{"transparent_present", -2005270523};
  (void)f.send(m::kTimer);
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.window.visibility(), V::paint_failed);
  EXPECT_EQ(f.program.statuses, (std::vector<S>{S::shell_unavailable, S::shell_unavailable}));
  EXPECT_FALSE(f.surface.renderer);
  EXPECT_EQ(log.events("resident_taskbar_native_failed"),
            std::vector<std::string>{"resident_taskbar_native_failed stage=transparent_present code=-2005270523"});
  f.surface.paint_failure.reset();
  (void)f.send(m::kTimer);
  EXPECT_TRUE(f.window.shown());
  EXPECT_EQ(f.program.statuses.back(), S::taskbar);
  EXPECT_EQ(log.events("resident_taskbar_paint_recovered").size(), 1u);
  EXPECT_EQ(log.events("resident_taskbar_text_renderer"),
            std::vector<std::string>{"resident_taskbar_text_renderer backend=cairo antialias=grayscale"});

  f.surface.place_fails = true;
  f.program.decide = [] { return shown_at({990, 1036, 1140, 1076}, three_items(false)); };
  (void)f.send(m::kTimer);
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.window.visibility(), V::position_failed);
  EXPECT_EQ(log.events("resident_taskbar_position_failed").size(), 1u);
  f.surface.place_fails = false;
  (void)f.send(m::kTimer);
  EXPECT_EQ(f.window.visibility(), V::visible);
  EXPECT_EQ(log.events("resident_taskbar_position_recovered").size(), 1u);
}

TEST(StatusWindow, AGoneShellDestroysTheWindowForANewEmbedding) {
  WindowFixture f;
  (void)f.send(m::kTimer);
  f.program.decide = [] { return StatusRefresh{{std::nullopt, S::shell_unavailable, std::nullopt, true}, {}}; };
  (void)f.send(m::kShellEvent);
  EXPECT_EQ(f.surface.destroys, 1);
  EXPECT_FALSE(f.surface.visible);
  EXPECT_TRUE(f.program.areas.empty());
  EXPECT_EQ(f.program.statuses.back(), S::shell_unavailable);
}

TEST(StatusWindow, EmbeddingFailuresAreLoggedOncePerDistinctFailure) {
  test_support::LogCapture log;
  EmbeddingFailures failures;
  EXPECT_TRUE(failures.note_embedding_failure(0x20, "parent_dpi", 1));
  EXPECT_FALSE(failures.note_embedding_failure(0x20, "parent_dpi", 1));
  EXPECT_TRUE(failures.note_embedding_failure(0x20, "parent_dpi", 0));
  EXPECT_TRUE(failures.note_create_failure(0x20, 1400));
  EXPECT_FALSE(failures.note_create_failure(0x20, 1400));
  failures.embedded(0x30, 0x20, 0x10, 144);
  failures.embedded(0x30, 0x20, 0x10, 144);
  EXPECT_EQ(log.events("resident_taskbar_embedding_failed"),
            (std::vector<std::string>{
                "resident_taskbar_embedding_failed stage=parent_dpi value=1 parent=0x20 fallback=tray",
                "resident_taskbar_embedding_failed stage=parent_dpi value=0 parent=0x20 fallback=tray"}));
  EXPECT_EQ(log.events("resident_taskbar_native_failed"),
            std::vector<std::string>{"resident_taskbar_native_failed stage=create_window code=1400 parent=0x20"});
  EXPECT_EQ(log.events("resident_taskbar_embedding_recovered"),
            std::vector<std::string>{"resident_taskbar_embedding_recovered parent=0x20"});
  EXPECT_EQ(log.events("resident_taskbar_embedded").size(), 2u);
  // The same failure after a re-embedding into a new shell is news again.
  failures.forget();
  EXPECT_TRUE(failures.note_create_failure(0x20, 1400));
}

TEST(StatusWindow, ANewPlacementOrBackgroundIsLoggedOnce) {
  WindowFixture f;
  test_support::LogCapture log;
  struct Step {
    const char* what;
    StatusRefresh decided;
    std::vector<std::string> lines;  // the layout and background lines this refresh writes
  };
  StatusContent transparent = three_items(false);
  StatusContent upright = three_items(false);
  upright.vertical = true;
  upright.preference = TaskbarPosition::right;
  upright.compact = true;
  const std::vector<Step> steps = {
      {"first placement", shown_at(kSlot),
       {"resident_taskbar_layout vertical=false preference=Auto compact=false width=150 height=40 left=1000 "
        "top=1036 dpi=96"}},
      {"same place", shown_at(kSlot), {}},
      {"moved", shown_at({990, 1036, 1140, 1076}),
       {"resident_taskbar_layout vertical=false preference=Auto compact=false width=150 height=40 left=990 "
        "top=1036 dpi=96"}},
      {"background switched off", shown_at({990, 1036, 1140, 1076}, transparent),
       {"resident_taskbar_background enabled=false"}},
      {"a vertical taskbar", shown_at({990, 1036, 1140, 1076}, upright),
       {"resident_taskbar_layout vertical=true preference=Right compact=true width=150 height=40 left=990 "
        "top=1036 dpi=96"}},
      {"hidden and shown again in place", hidden_for(V::fullscreen, S::taskbar), {}},
      {"back in place", shown_at({990, 1036, 1140, 1076}, upright), {}},
  };
  for (const Step& step : steps) {
    log.clear();
    f.program.decide = [&] { return step.decided; };
    (void)f.send(m::kTimer);
    std::vector<std::string> written;
    for (const auto& message : log.messages()) {
      if (message.starts_with("resident_taskbar_layout ") || message.starts_with("resident_taskbar_background "))
        written.push_back(message);
    }
    EXPECT_EQ(written, step.lines) << step.what;
  }
}

// A helper that answers every request with room and never ends, not even when ended.
class HungHelper final : public HelperProcess {
 public:
  std::uint32_t pid() const override { return 77; }
  std::expected<void, std::int32_t> write_line(std::string_view) override { return {}; }
  std::expected<std::string, LineError> read_line(std::chrono::milliseconds) override {
    return "{\"version\":1,\"result\":{\"Ok\":{\"left\":1000,\"top\":1036,\"right\":1150,\"bottom\":1076}}}\n";
  }
  void close_input() override {}
  std::optional<std::string> wait_for_exit(std::chrono::milliseconds) override { return std::nullopt; }
  void terminate() override {}
};

class HungLauncher final : public HelperLauncher {
 public:
  std::expected<std::unique_ptr<HelperProcess>, Failure> start(const std::filesystem::path&) override {
    return std::make_unique<HungHelper>();
  }
};

struct XamlShell final : ShellView {
  std::uint64_t shell_window() override { return 10; }
  std::uint64_t parent_of_status_window() override { return 10; }
  bool window_exists(std::uint64_t) override { return true; }
  TaskbarPeers peers(std::uint64_t) override { return {}; }
  TaskbarLayoutKind layout_kind() override { return TaskbarLayoutKind::windows11_centered; }
  std::uint32_t dpi_of(std::uint64_t) override { return 96; }
  std::optional<Bounds> window_rect(std::uint64_t) override { return Bounds{0, 1032, 1920, 1080}; }
  bool window_visible(std::uint64_t) override { return true; }
  std::optional<Bounds> monitor_at(std::int32_t, std::int32_t) override { return Bounds{0, 0, 1920, 1080}; }
  bool full_screen_in_front(const Bounds&, std::uint64_t) override { return false; }
  std::optional<Bounds> client_rect_on_screen(std::uint64_t) override { return Bounds{0, 1032, 1920, 1080}; }
  bool same_architecture(std::uint64_t) override { return true; }
  bool has_task_switch_windows(std::uint64_t) override { return false; }
};

// A helper whose end cannot be seen must not keep the window hidden: the wait
// is bounded, its end is recorded anyway, and the window comes back with the
// next geometry measured after that.
TEST(StatusWindow, AFailedHelperWaitNeverHidesTheWindowForGood) {
  test_support::LogCapture log;
  HungLauncher launcher;
  XamlShell shell;
  std::atomic<HelperTime> clock{HelperTime{} + 1h};
  const LayoutHelperSession::Now now = [&] { return clock.load(); };
  TaskbarRefresh refresh(
      10, 10,
      [&]() -> std::expected<std::unique_ptr<ReservationSession>, Failure> {
        auto started = LayoutHelperSession::start(launcher, std::filesystem::path("/data/logs"), now, {1ms, 1ms});
        if (!started) return std::unexpected(started.error());
        return std::unique_ptr<ReservationSession>(std::move(*started));
      },
      now);
  bool requested = true;
  HelperTime captured = clock.load();
  WindowFixture f;
  f.program.decide = [&] {
    RefreshInputs in;
    in.requested = requested;
    in.geometry =
        TaskbarGeometry{10, {0, 1032, 1920, 1080}, 96, TaskbarLayoutKind::windows11_centered, false, {}, captured};
    in.content = ContentSize{150, 40};
    return StatusRefresh{refresh.refresh(shell, in), three_items()};
  };
  const auto refresh_until_shown = [&] {
    return test_support::wait_until(
        [&] {
          (void)f.send(m::kTimer);
          return f.window.shown();
        },
        test_support::patience(), 1ms);
  };
  ASSERT_TRUE(refresh_until_shown());

  // Turned off and on again: the room is given back and the helper never seen to end.
  requested = false;
  (void)f.send(m::kStateChanged);
  EXPECT_EQ(f.window.visibility(), V::disabled);
  requested = true;
  (void)f.send(m::kStateChanged);
  EXPECT_EQ(f.window.visibility(), V::shell_moving);
  // The bounded wait gave up, the end is recorded anyway, and the first
  // measurement taken after it brings the window back.
  ASSERT_TRUE(log.wait_for([](const test_support::CapturedLine& line) {
    return line.message.starts_with("resident_taskbar_layout_helper_stopped pid=77 status=wait_failed");
  }));
  clock.store(clock.load() + 1s);
  captured = clock.load();
  EXPECT_TRUE(refresh_until_shown());
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
