#include "platform/windows/taskbar/legacy_reservation.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::platform::windows::taskbar {
namespace {

constexpr std::uint64_t kTray = 0x10010;
constexpr std::uint64_t kRebar = 0x10020;
constexpr std::uint64_t kButtons = 0x10030;
constexpr std::uint64_t kList = 0x10040;

// An older taskbar: the task list sits in its switch window at (100, 1040) on screen.
struct ScriptedTaskbarWindows final : TaskbarWindows {
  std::uint64_t shell = kTray;
  TaskbarLayoutKind kind = TaskbarLayoutKind::windows10;
  Bounds band{0, 1040, 1920, 1080};
  Bounds area{100, 1040, 1100, 1080};
  Bounds list{0, 0, 1000, 40};
  TaskbarPeers peer_windows;
  std::uint32_t shell_pid = 500;
  std::optional<std::int32_t> move_error;
  std::vector<Bounds> moves;

  std::uint64_t shell_window() override { return shell; }
  std::uint64_t child_of_class(std::uint64_t parent, std::u16string_view name) override {
    if (parent == kTray && name == u"ReBarWindow32") return kRebar;
    if (parent == kRebar && name == u"MSTaskSwWClass") return kButtons;
    if (parent == kButtons && name == u"MSTaskListWClass") return kList;
    return 0;
  }
  TaskbarLayoutKind layout_kind() override { return kind; }
  std::expected<Bounds, std::int32_t> client_rect_on_screen(std::uint64_t window) override {
    return window == kRebar ? band : area;
  }
  TaskbarPeers peers(std::uint64_t) override { return peer_windows; }
  std::uint32_t process_of(std::uint64_t) override { return shell_pid; }
  std::expected<Bounds, std::int32_t> rect_in_client_of(std::uint64_t, std::uint64_t) override { return list; }
  std::expected<void, std::int32_t> move_window(std::uint64_t, const Bounds& to) override {
    if (move_error) return std::unexpected(*move_error);
    moves.push_back(to);
    list = to;
    return {};
  }
  std::uint64_t parent_of(std::uint64_t) override { return kButtons; }
  bool is_descendant(std::uint64_t, std::uint64_t) override { return true; }
};

struct LegacyReservationFixture {
  ScriptedTaskbarWindows windows;
  std::vector<std::string> log;
  std::optional<LegacyReservation> reservation{std::in_place, windows,
                                               [this](std::string_view line) { log.emplace_back(line); }};
  static Request request() {
    Request r;
    r.shell = kTray;
    r.parent = kRebar;
    r.host = {0, 1040, 1920, 1080};
    r.width = 120;
    r.height = 40;
    r.gap = 4;
    r.edge = TaskbarEdge::right;
    return r;
  }
};

TEST(LegacyReservation, ShrinksTheListAndGivesTheRoomBack) {
  LegacyReservationFixture f;
  EXPECT_EQ(f.reservation->apply(f.request()), LayoutResult(Bounds{976, 1040, 1096, 1080}));
  EXPECT_EQ(f.windows.moves, (std::vector<Bounds>{{0, 0, 872, 40}}));
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.log[0],
            "resident_taskbar_space_reserved shell=0x10010 parent=0x10030 buttons=0x10040 edge=Right "
            "original=Bounds { left: 0, top: 0, right: 1000, bottom: 40 } applied=Bounds { left: 0, top: 0, right: "
            "872, bottom: 40 } monitor=Bounds { left: 876, top: 0, right: 996, bottom: 40 }");
  // The same request again moves nothing and logs nothing.
  EXPECT_EQ(f.reservation->apply(f.request()), LayoutResult(Bounds{976, 1040, 1096, 1080}));
  EXPECT_EQ(f.windows.moves.size(), 1u);
  EXPECT_EQ(f.log.size(), 1u);
  f.reservation.reset();
  EXPECT_EQ(f.windows.list, (Bounds{0, 0, 1000, 40}));
  EXPECT_EQ(f.log.back(),
            "resident_taskbar_space_restored success=true code=0 buttons=0x10040 original=Bounds { left: 0, top: 0, "
            "right: 1000, bottom: 40 }");
}

TEST(LegacyReservation, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    void (*change)(ScriptedTaskbarWindows&, Request&);
    Failure expected;
  };
  const std::vector<Case> cases = {
      {"host one pixel off", [](ScriptedTaskbarWindows&, Request& r) { r.host.right -= 1; },
       failure(FailureStage::geometry)},
      {"unknown taskbar", [](ScriptedTaskbarWindows& w, Request&) { w.kind = TaskbarLayoutKind::unknown; },
       failure(FailureStage::host)},
      {"another taskbar", [](ScriptedTaskbarWindows&, Request& r) { r.shell = 0x999; }, failure(FailureStage::host)},
      {"buttons outside the band", [](ScriptedTaskbarWindows& w, Request&) { w.area.right = 1921; },
       failure(FailureStage::geometry)},
      {"gap out of range", [](ScriptedTaskbarWindows&, Request& r) { r.gap = 129; }, failure(FailureStage::protocol)},
      {"too little room", [](ScriptedTaskbarWindows&, Request& r) { r.width = 960; }, failure(FailureStage::space)},
      {"another program's window",
       [](ScriptedTaskbarWindows& w, Request&) {
         w.peer_windows = {{}, true, true};
       },
       failure(FailureStage::shared_host)},
      {"the companion window in the slot",
       [](ScriptedTaskbarWindows& w, Request&) {
         w.peer_windows = {{{1000, 1040, 1050, 1080}}, true, false};
       },
       failure(FailureStage::space)},
      {"move refused", [](ScriptedTaskbarWindows& w, Request&) { w.move_error = 5; },
       failure(FailureStage::position, 5)},
  };
  for (const Case& c : cases) {
    LegacyReservationFixture f;
    Request request = f.request();
    c.change(f.windows, request);
    EXPECT_EQ(f.reservation->apply(request), LayoutResult(c.expected)) << c.what;
    EXPECT_TRUE(f.windows.moves.empty()) << c.what;
    EXPECT_FALSE(f.reservation->active()) << c.what;
  }
}

TEST(LegacyReservation, RestoreLeavesOthersLayoutsAlone) {
  {
    LegacyReservationFixture f;
    ASSERT_TRUE(std::holds_alternative<Bounds>(f.reservation->apply(f.request())));
    f.windows.shell_pid = 501;  // the shell was restarted
    f.reservation.reset();
    EXPECT_EQ(f.log.back(), "resident_taskbar_space_released reason=shell_replaced");
    EXPECT_EQ(f.windows.moves.size(), 1u);
  }
  {
    LegacyReservationFixture f;
    ASSERT_TRUE(std::holds_alternative<Bounds>(f.reservation->apply(f.request())));
    f.windows.list = {0, 0, 900, 40};  // another program moved the list since
    f.reservation.reset();
    EXPECT_EQ(f.log.back(),
              "resident_taskbar_space_released reason=layout_replaced current=Some(Bounds { left: 0, top: 0, right: "
              "900, bottom: 40 }) applied=Bounds { left: 0, top: 0, right: 872, bottom: 40 }");
    EXPECT_EQ(f.windows.list, (Bounds{0, 0, 900, 40}));
  }
  {
    // A vertical taskbar reserves at the bottom for the right edge.
    LegacyReservationFixture f;
    f.windows.band = {0, 0, 48, 1040};
    f.windows.area = {0, 100, 48, 1000};
    f.windows.list = {0, 0, 48, 900};
    Request request = f.request();
    request.host = f.windows.band;
    request.width = 40;
    request.height = 30;
    EXPECT_EQ(f.reservation->apply(request), LayoutResult(Bounds{4, 966, 44, 996}));
    EXPECT_EQ(f.windows.list, (Bounds{0, 0, 48, 862}));
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
