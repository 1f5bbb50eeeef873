#include "platform/windows/taskbar/xaml_reservation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

#include "platform/windows/taskbar/testdata/fake_xaml_taskbar.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace fakes;

TaskbarApplyMessage message(TaskbarPlacement placement, std::uint32_t pid = 4242, std::uint32_t width = 100) {
  return *make_apply_message(pid, width, 40, 4, placement, kLog);
}

struct XamlReservationFixture {
  FakeTaskbar taskbar;
  XamlHostState state;
  XamlReservationFixture() { state.frame = kFrame; }
  api::HResult apply(const TaskbarApplyMessage& m) { return apply_xaml_layout(state, taskbar, m); }
  Element& repeater() { return taskbar.elements[kRepeater]; }
};

TEST(XamlReservation, CentredButtonsAreCappedOnlyWhenTheyWouldReachTheWindow) {
  struct Case {
    double wants;
    double max_after;
    std::string line;
  };
  const std::vector<Case> cases{
      {800, 784,
       "INFO resident_taskbar_xaml_reserved edge=BarLeft centered=1 constrained=1 buttons_dip=800.000000 "
       "frame_dip=1000.000000 width_dip=108.000000 max_width_dip=784.000000 dpi=96 owner=4242"},
      {700, kNoMaximum,
       "INFO resident_taskbar_xaml_reserved edge=BarLeft centered=1 constrained=0 buttons_dip=700.000000 "
       "frame_dip=1000.000000 width_dip=108.000000 max_width_dip=inf dpi=96 owner=4242"},
  };
  for (const Case& c : cases) {
    XamlReservationFixture f;
    f.repeater().wants = c.wants;
    EXPECT_EQ(f.apply(message(TaskbarPlacement::bar_left)), api::hresult::kOk);
    EXPECT_EQ(f.repeater().max, c.max_after);
    EXPECT_EQ(f.repeater().margin, Thickness{});
    EXPECT_EQ(f.taskbar.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(f.taskbar.placed, (std::vector<Bounds>{Bounds{4, 1036, 104, 1076}}));
    EXPECT_TRUE(f.taskbar.timer_running);
  }
}

TEST(XamlReservation, RepeatedRequestsOnlyRepositionAndRemeasureAtMostOnceASecond) {
  XamlReservationFixture f;
  f.repeater().wants = 800;
  ASSERT_EQ(f.apply(message(TaskbarPlacement::bar_left)), api::hresult::kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.apply(message(TaskbarPlacement::bar_left)), api::hresult::kOk);
  EXPECT_EQ(f.taskbar.lines.size(), 1u);
  EXPECT_EQ(f.taskbar.placed.size(), 4u);
  EXPECT_EQ(f.taskbar.measures, 0);
  EXPECT_EQ(f.repeater().max, 784);
  f.taskbar.now += 1000;
  EXPECT_EQ(f.apply(message(TaskbarPlacement::bar_left)), api::hresult::kOk);
  EXPECT_EQ(f.taskbar.measures, 1);
  // A different size is a new reservation: the old one is given back first.
  EXPECT_EQ(f.apply(message(TaskbarPlacement::bar_left, 4242, 120)), api::hresult::kOk);
  ASSERT_EQ(f.taskbar.lines.size(), 3u);
  EXPECT_EQ(f.taskbar.lines[1], "INFO resident_taskbar_xaml_restored owned=1 max_width_owned=1 owner=4242");
  EXPECT_EQ(f.repeater().max, 1000 - 2 * 128.0);
}

TEST(XamlReservation, ReleaseOwnerExitAndFailuresGiveTheOriginalsBack) {
  const Thickness original{2, 0, 6, 0};
  struct Case {
    std::string name;
    std::function<void(XamlReservationFixture&)> end;
    api::HResult result;  // of the apply that ends it, when it is an apply
  };
  const std::vector<Case> cases{
      {"release by the owner", [](XamlReservationFixture& f) { release_xaml_layout(f.state, f.taskbar, 4242); }, 0},
      {"owner exited, seen by the check",
       [](XamlReservationFixture& f) {
         f.taskbar.owners[4242]->exited = true;
         check_reservation_owner(f.state, f.taskbar);
       },
       0},
      {"frame became too narrow",
       [](XamlReservationFixture& f) {
         f.taskbar.elements[kFrame].width = 150;
         EXPECT_EQ(f.apply(message(TaskbarPlacement::right)), hresult::kNoRoom);
       },
       0},
      {"host window destroyed", [](XamlReservationFixture& f) { restore_xaml_layout(f.state, f.taskbar); }, 0},
  };
  for (const Case& c : cases) {
    XamlReservationFixture f;
    f.repeater().margin = original;
    f.repeater().min = 10;
    ASSERT_EQ(f.apply(message(TaskbarPlacement::right)), api::hresult::kOk) << c.name;
    EXPECT_EQ(f.repeater().margin, (Thickness{2, 0, 114, 0})) << c.name;
    c.end(f);
    EXPECT_EQ(f.repeater().margin, original) << c.name;
    EXPECT_EQ(f.repeater().min, 10) << c.name;
    EXPECT_FALSE(f.state.applied) << c.name;
    EXPECT_FALSE(f.taskbar.timer_running) << c.name;
    EXPECT_EQ(f.taskbar.lines.back(), "INFO resident_taskbar_xaml_restored owned=1 max_width_owned=0 owner=4242");
  }
  // A release from anybody but the owner changes nothing.
  XamlReservationFixture f;
  ASSERT_EQ(f.apply(message(TaskbarPlacement::right)), api::hresult::kOk);
  release_xaml_layout(f.state, f.taskbar, 99);
  EXPECT_TRUE(f.state.applied);
}

TEST(XamlReservation, AFailureHalfWayLeavesNothingChanged) {
  struct Case {
    std::string failing;
    TaskbarPlacement placement;
    api::HResult result;
  };
  for (const Case& c : {Case{"update_layout", TaskbarPlacement::right, static_cast<api::HResult>(0x80070006u)},
                        Case{"set_margin", TaskbarPlacement::bar_left, static_cast<api::HResult>(0x80070006u)},
                        Case{"set_max_width", TaskbarPlacement::bar_left, static_cast<api::HResult>(0x80070006u)},
                        Case{"timer", TaskbarPlacement::after_start, static_cast<api::HResult>(0x80070008u)}}) {
    XamlReservationFixture f;
    f.repeater().wants = 800;
    if (c.failing == "timer") {
      f.taskbar.timer_error = 0;
    } else {
      f.taskbar.failing.insert(c.failing);
    }
    EXPECT_EQ(f.apply(message(c.placement)), c.result) << c.failing;
    EXPECT_FALSE(f.state.applied) << c.failing;
    EXPECT_EQ(f.repeater().margin, Thickness{}) << c.failing;
    EXPECT_EQ(f.repeater().max, kNoMaximum) << c.failing;
    EXPECT_EQ(f.taskbar.elements[kStart].min, 0) << c.failing;
    EXPECT_EQ(f.taskbar.elements[kStart].margin, Thickness{}) << c.failing;
    EXPECT_TRUE(f.taskbar.placed.empty()) << c.failing;
  }
}

TEST(XamlReservation, OnlyTheOwnerKeepsTheReservationWhileItLives) {
  XamlReservationFixture f;
  ASSERT_EQ(f.apply(message(TaskbarPlacement::right, 4242)), api::hresult::kOk);
  EXPECT_EQ(f.apply(message(TaskbarPlacement::right, 5151)), hresult::kBusy);
  EXPECT_EQ(f.state.owner_pid, 4242u);
  f.taskbar.owners[4242]->exited = true;
  EXPECT_EQ(f.apply(message(TaskbarPlacement::right, 5151)), api::hresult::kOk);
  EXPECT_EQ(f.state.owner_pid, 5151u);
  EXPECT_EQ(f.repeater().margin, (Thickness{0, 0, 108, 0}));
}

TEST(XamlReservation, ValuesChangedByOthersAreLeftAloneOnRestore) {
  XamlReservationFixture f;
  ASSERT_EQ(f.apply(message(TaskbarPlacement::right)), api::hresult::kOk);
  f.repeater().margin = {0, 0, 30, 0};
  restore_xaml_layout(f.state, f.taskbar);
  EXPECT_EQ(f.repeater().margin, (Thickness{0, 0, 30, 0}));
  EXPECT_EQ(f.taskbar.lines.back(), "INFO resident_taskbar_xaml_restored owned=0 max_width_owned=0 owner=4242");
  // A tree that refuses every call during the restore is logged and the state still forgotten.
  ASSERT_EQ(f.apply(message(TaskbarPlacement::right)), api::hresult::kOk);
  f.taskbar.failing.insert("any");
  restore_xaml_layout(f.state, f.taskbar);
  EXPECT_EQ(f.taskbar.lines[f.taskbar.lines.size() - 2], "WARN resident_taskbar_xaml_restore_failed code=-2147417842");
  EXPECT_EQ(f.taskbar.lines.back(), "INFO resident_taskbar_xaml_restored owned=0 max_width_owned=0 owner=4242");
  EXPECT_FALSE(f.state.applied);
  EXPECT_EQ(f.state.owner, nullptr);
}

TEST(XamlReservation, AfterStartPinsTheButtonAndPlacesTheWindowBesideIt) {
  XamlReservationFixture f;
  f.taskbar.scale = 1.5;
  EXPECT_EQ(f.apply(*make_apply_message(4242, 100, 40, 6, TaskbarPlacement::after_start, kLog)), api::hresult::kOk);
  const Element& start = f.taskbar.elements[kStart];
  EXPECT_EQ(start.min, 48);
  EXPECT_EQ(start.margin, (Thickness{0, 0, 112, 0}));
  // x = gap + round((12 + 48) × 1.5) + island x.
  EXPECT_EQ(f.taskbar.placed.back(), (Bounds{96, 1036, 196, 1076}));
  restore_xaml_layout(f.state, f.taskbar);
  EXPECT_EQ(start.min, 0);
  EXPECT_EQ(start.margin, Thickness{});
}

TEST(XamlReservation, RequestsThatCannotBeServedChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(XamlReservationFixture&, TaskbarApplyMessage&)> arrange;
    api::HResult result;
  };
  const std::vector<Case> cases{
      {"log name in the wrong case",
       [](auto&, auto& m) { m = *make_apply_message(4242, 100, 40, 4, TaskbarPlacement::right, u"C:\\quillmere.log"); },
       hresult::kInvalidArgument},
      {"gap out of range", [](auto&, auto& m) { m.gap = 129; }, hresult::kInvalidArgument},
      {"frame gone", [](auto& f, auto&) { f.taskbar.elements.erase(kFrame); }, hresult::kPending},
      {"no DPI yet", [](auto& f, auto&) { f.taskbar.dpi = 0; }, hresult::kPending},
      {"target missing", [](auto& f, auto&) { f.taskbar.elements[10].children = {kStart}; }, hresult::kNoInterface},
      {"frame exactly too narrow", [](auto& f, auto&) { f.taskbar.elements[kFrame].width = 264; }, hresult::kNoRoom},
  };
  for (const Case& c : cases) {
    XamlReservationFixture f;
    TaskbarApplyMessage m = message(TaskbarPlacement::bar_left);
    c.arrange(f, m);
    EXPECT_EQ(f.apply(m), c.result) << c.name;
    EXPECT_FALSE(f.state.applied) << c.name;
    EXPECT_TRUE(f.taskbar.placed.empty()) << c.name;
  }
  XamlReservationFixture wide_enough;
  wide_enough.taskbar.elements[kFrame].width = 264.5;
  EXPECT_EQ(wide_enough.apply(message(TaskbarPlacement::bar_left)), api::hresult::kOk);
  // A rectangle one pixel past the taskbar's end is not placed; the room stays reserved.
  XamlReservationFixture off_end;
  off_end.taskbar.notify = Bounds{1925, 1032, 1990, 1080};
  EXPECT_EQ(off_end.apply(message(TaskbarPlacement::right)), hresult::kPending);
  EXPECT_TRUE(off_end.taskbar.placed.empty());
}

TEST(XamlReservation, NamedElementsAreFoundTwelveLevelsDownAndNoFurther) {
  for (const std::size_t levels : {std::size_t{12}, std::size_t{13}}) {
    FakeTaskbar tree;
    tree.elements.clear();
    for (XamlElement e = 1; e <= levels; ++e) tree.elements[e] = {.children = {e + 1}};
    tree.elements[levels + 1] = {.name = "TaskbarFrameRepeater"};
    EXPECT_EQ(find_named_element(tree, 1, "TaskbarFrameRepeater").has_value(), levels == 12) << levels;
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
