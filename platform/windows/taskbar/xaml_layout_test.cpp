#include "platform/windows/taskbar/xaml_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::platform::windows::taskbar {
namespace {

TEST(XamlLayout, PlacementFollowsEdgeAndAlignment) {
  EXPECT_EQ(placement_for(TaskbarEdge::left, TaskbarLayoutKind::windows11_centered), TaskbarPlacement::bar_left);
  EXPECT_EQ(placement_for(TaskbarEdge::right, TaskbarLayoutKind::windows11_centered), TaskbarPlacement::bar_right);
  EXPECT_EQ(placement_for(TaskbarEdge::left, TaskbarLayoutKind::windows11_left_aligned), TaskbarPlacement::after_start);
  EXPECT_EQ(placement_for(TaskbarEdge::right, TaskbarLayoutKind::windows11_left_aligned), TaskbarPlacement::right);
}

TEST(XamlLayout, LibraryAnswersBecomeReplies) {
  const Bounds rect{4, 1036, 104, 1076};
  EXPECT_EQ(map_apply_result(0, rect), LayoutResult(rect));
  // Not ready is a geometry failure without its HRESULT: the program asks again.
  EXPECT_EQ(map_apply_result(hresult::kPending, rect), LayoutResult(failure(FailureStage::geometry)));
  EXPECT_EQ(map_apply_result(hresult::kNoRoom, rect), LayoutResult(failure(FailureStage::space, hresult::kNoRoom)));
  EXPECT_EQ(map_apply_result(hresult::kBusy, rect), LayoutResult(failure(FailureStage::xaml, hresult::kBusy)));
  EXPECT_EQ(map_apply_result(1, rect), LayoutResult(failure(FailureStage::xaml, 1)));
}

TEST(XamlLayout, ApplyMessageRoundTripAndChecks) {
  const std::u16string path = u"C:\\Users\\a\\AppData\\Quillmere\\logs\\Quillmere.log";
  auto message = make_apply_message(4242, 100, 40, 4, TaskbarPlacement::bar_left, path);
  ASSERT_TRUE(message);
  const auto bytes = encode_apply_message(*message);
  ASSERT_EQ(bytes.size(), kApplyMessageBytes);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 4242 & 0xFF);
  EXPECT_EQ(bytes[20], 2);
  const auto decoded = decode_apply_message(kApplyMessageTag, bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(apply_message_is_valid(*decoded));
  EXPECT_EQ(std::u16string(decoded->log_path.data()), path);

  // The wrong tag or one byte short is refused before anything is read.
  EXPECT_FALSE(decode_apply_message(kApplyMessageTag + 1, bytes));
  EXPECT_FALSE(decode_apply_message(kApplyMessageTag, std::span(bytes).first(kApplyMessageBytes - 1)));

  // Paths: 1023 units fit with their NUL, 1024 do not.
  EXPECT_TRUE(make_apply_message(1, 1, 1, 1, TaskbarPlacement::right, std::u16string(1010, u'a') + u"Quillmere.log"));
  EXPECT_FALSE(make_apply_message(1, 1, 1, 1, TaskbarPlacement::right, std::u16string(1011, u'a') + u"Quillmere.log"));

  struct Case {
    const char* what;
    void (*change)(TaskbarApplyMessage&);
    bool valid;
  };
  const std::vector<Case> cases = {
      {"bare name",
       [](TaskbarApplyMessage& m) {
         m.log_path = {};
         std::ranges::copy(std::u16string_view(u"Quillmere.log"), m.log_path.begin());
       },
       true},
      {"lowercase name",
       [](TaskbarApplyMessage& m) {
         m.log_path = {};
         std::ranges::copy(std::u16string_view(u"quillmere.log"), m.log_path.begin());
       },
       false},
      {"no NUL", [](TaskbarApplyMessage& m) { m.log_path.fill(u'a'); }, false},
      {"command", [](TaskbarApplyMessage& m) { m.command = 1; }, false},
      {"no sender", [](TaskbarApplyMessage& m) { m.sender_pid = 0; }, false},
      {"width 0", [](TaskbarApplyMessage& m) { m.width = 0; }, false},
      {"width 32768", [](TaskbarApplyMessage& m) { m.width = 32768; }, true},
      {"height 32769", [](TaskbarApplyMessage& m) { m.height = 32769; }, false},
      {"gap 128", [](TaskbarApplyMessage& m) { m.gap = 128; }, true},
      {"gap 129", [](TaskbarApplyMessage& m) { m.gap = 129; }, false},
      {"placement 4", [](TaskbarApplyMessage& m) { m.placement = 4; }, false},
  };
  for (const Case& c : cases) {
    TaskbarApplyMessage changed = *message;
    c.change(changed);
    EXPECT_EQ(apply_message_is_valid(changed), c.valid) << c.what;
  }
}

TEST(XamlLayout, RoomAndCaps) {
  EXPECT_DOUBLE_EQ(room_dip(100, 4, 96), 108.0);
  EXPECT_NEAR(room_dip(120, 4, 144), 85.333333, 1e-6);
  EXPECT_TRUE(nearly_equal(10.0, 10.0 + 1.0 / 128));
  EXPECT_FALSE(nearly_equal(10.0, 10.0 + 1.0 / 64));

  XamlMeasurements m;
  m.placement = TaskbarPlacement::bar_left;
  m.room = room_dip(100, 4, 96);
  m.base_max = std::numeric_limits<double>::infinity();
  // Centred placements take the room on both sides: 264 ≤ 216 + 48 is too narrow.
  m.frame_width = 264;
  EXPECT_FALSE(plan_xaml_reservation(m));
  m.frame_width = 264.5;
  EXPECT_TRUE(plan_xaml_reservation(m));

  m.frame_width = 1000;
  m.desired = 800;
  auto plan = plan_xaml_reservation(m);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->constrained);
  EXPECT_DOUBLE_EQ(plan->max_width, 784);
  m.desired = 700;
  plan = plan_xaml_reservation(m);
  EXPECT_FALSE(plan->constrained);
  EXPECT_EQ(plan->max_width, m.base_max);
  // The buttons' own smaller maximum stays.
  m.desired = 800;
  m.base_max = 600;
  EXPECT_DOUBLE_EQ(plan_xaml_reservation(m)->max_width, 600);

  // BarRight measures the room left of the notification area.
  m.placement = TaskbarPlacement::bar_right;
  m.base_max = 5000;
  m.tray_left = 0;
  m.notify_left = 1700;
  m.desired = 1200;  // (1700 − 108) × 2 − 1000 = 2184 available: not capped
  EXPECT_FALSE(plan_xaml_reservation(m)->constrained);
  m.notify_left = 1100;  // (1100 − 108) × 2 − 1000 = 984
  EXPECT_TRUE(plan_xaml_reservation(m)->constrained);

  // Left-aligned placements need the room once and never cap.
  m.placement = TaskbarPlacement::right;
  m.frame_width = 157;
  EXPECT_FALSE(plan_xaml_reservation(m)->constrained);
  m.frame_width = 156;
  EXPECT_FALSE(plan_xaml_reservation(m));
}

TEST(XamlLayout, HostWindowRectangle) {
  HostPlacementInput in;
  in.tray = {0, 1032, 1920, 1080};
  in.width = 100;
  in.height = 40;
  in.gap = 4;
  in.placement = TaskbarPlacement::bar_left;
  EXPECT_EQ(host_window_rectangle(in), (Bounds{4, 1036, 104, 1076}));

  in.placement = TaskbarPlacement::right;
  EXPECT_EQ(host_window_rectangle(in), std::nullopt);  // no notification area yet
  in.notify = Bounds{1700, 1032, 1920, 1080};
  EXPECT_EQ(host_window_rectangle(in), (Bounds{1596, 1036, 1696, 1076}));

  in.placement = TaskbarPlacement::after_start;
  EXPECT_EQ(host_window_rectangle(in), std::nullopt);
  in.island_x = 0;
  in.gap = 6;
  in.target_left = 12;
  in.target_width = 48;
  in.scale = 1.5;
  EXPECT_EQ(host_window_rectangle(in)->left, 96);
  in.target_left = 12.5;
  in.scale = 1;  // 60.5 rounds away from zero
  EXPECT_EQ(host_window_rectangle(in)->left, 67);

  // One pixel past the taskbar's end is not ready yet.
  in.placement = TaskbarPlacement::bar_left;
  in.gap = 1821;
  EXPECT_EQ(host_window_rectangle(in), std::nullopt);
  in.gap = 1820;
  EXPECT_TRUE(host_window_rectangle(in));
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
