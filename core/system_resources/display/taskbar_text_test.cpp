#include "core/system_resources/display/taskbar_text.h"

#include <gtest/gtest.h>

namespace quillmere::core::system_resources::display {
namespace {

DisplayEntry entry(DisplayKind kind, std::string value, std::string line, UsageLevel level = UsageLevel::normal) {
  DisplayEntry out;
  out.kind = kind;
  out.value = std::move(value);
  out.line = std::move(line);
  out.level = level;
  return out;
}

TEST(TaskbarThemeTest, IconSizeAndTextColourFollowTheDesktop) {
  struct Case {
    ThemeFacts facts;
    DisplayTheme theme;
  };
  for (const auto& [facts, theme] : std::vector<Case>{
           {{0, std::nullopt, std::nullopt}, {16, {255, 255, 255}}},
           {{96, std::nullopt, true}, {16, {0, 0, 0}}},
           {{144, std::nullopt, false}, {24, {255, 255, 255}}},
           {{192, std::nullopt, true}, {32, {0, 0, 0}}},
           {{480, Rgb{255, 255, 0}, true}, {64, {255, 255, 0}}},  // high contrast wins
       }) {
    EXPECT_EQ(theme_from_facts(facts), theme) << facts.dpi;
  }
}

TEST(TaskbarThemeTest, UsageColoursFollowTheTextBrightness) {
  EXPECT_EQ(resolve_text_colour(TextColour::critical, {255, 255, 255}), (Rgb{255, 112, 117}));
  EXPECT_EQ(resolve_text_colour(TextColour::warning, {128, 128, 128}), (Rgb{166, 77, 0}));  // 384 is dark
  EXPECT_EQ(resolve_text_colour(TextColour::warning, {129, 128, 128}), (Rgb{255, 190, 92}));
  EXPECT_EQ(resolve_text_colour(TextColour::normal, {1, 2, 3}), (Rgb{1, 2, 3}));
  EXPECT_EQ(resolve_text_colour(TextColour::download, {0, 0, 0}), (Rgb{10, 132, 255}));
}

TEST(TaskbarItemsTest, SplitNetworkLine) {
  struct Case {
    std::string_view line;
    SplitLine split;
  };
  for (const auto& [line, split] : std::vector<Case>{{"↑  1.5 KB/s", {"1.5", "KB/s"}},
                                                     {"↓100.0  B/s", {"100", "B/s"}},
                                                     {"↓12.0 MB/s", {"12", "MB/s"}},
                                                     {"↑↓ 7", {"7", ""}},
                                                     {"↑ —", {"—", ""}},
                                                     {"↑", {"—", ""}},
                                                     {"↑ -1 B/s", {"—", ""}},
                                                     {"↑ inf B/s", {"—", ""}}}) {
    EXPECT_EQ(split_network_line(line), split) << line;
  }
}

TEST(TaskbarItemsTest, DownloadJoinsTheUploadItem) {
  const std::vector<DisplayEntry> entries{
      entry(DisplayKind::Cpu, "42", "CPU  42%", UsageLevel::warning), entry(DisplayKind::Upload, "2", "↑  1.5 KB/s"),
      entry(DisplayKind::Download, "100", "↓100.0  B/s"), entry(DisplayKind::Disk, "—", "DISK —")};
  const auto items = build_taskbar_items(entries, 96, false);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (TaskbarItem{"CPU", "42%", std::nullopt, 38, false, UsageLevel::warning, DisplayKind::Cpu}));
  EXPECT_EQ(items[1], (TaskbarItem{"↑ 1.5 KB/s", "↓100.0 B/s", NetworkParts{"1.5", "KB/s", "100", "B/s"}, 81, false,
                                   UsageLevel::normal, DisplayKind::Upload}));
  EXPECT_EQ(items[2].secondary, "—");

  const auto compact = build_taskbar_items(std::span(entries).first(2), 144, true);
  EXPECT_EQ(compact[0].width, 51u);
  EXPECT_EQ(compact[1].width, 82u);
  EXPECT_EQ(compact[1].secondary, "↓ —");
  EXPECT_EQ(compact[1].network, (NetworkParts{"1.5", "K", "—", ""}));
}

std::vector<TaskbarItem> items_of(std::initializer_list<std::uint32_t> widths) {
  std::vector<TaskbarItem> items;
  for (const auto width : widths) {
    TaskbarItem item;
    item.width = width;
    if (width == 81) item.network = NetworkParts{};
    items.push_back(item);
  }
  return items;
}

TEST(TaskbarLayoutTest, ItemsGoInARowOrAColumn) {
  const auto items = items_of({38, 81});
  const auto row = layout_taskbar_items(items, {0, 1032, 1920, 1080}, 96);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rects, (std::vector<Rect>{{0, 0, 38, 36}, {38, 0, 119, 36}}));
  EXPECT_EQ(row->width, 119);
  EXPECT_EQ(row->height, 36);
  EXPECT_FALSE(row->vertical);

  const auto column = layout_taskbar_items(items, {0, 0, 60, 1080}, 96);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->rects, (std::vector<Rect>{{0, 0, 52, 36}, {0, 36, 52, 108}}));
  EXPECT_TRUE(column->vertical);
}

TEST(TaskbarLayoutTest, RefusesWhatCannotBeLaidOut) {
  EXPECT_FALSE(layout_taskbar_items({}, {0, 0, 1920, 48}, 96));
  EXPECT_FALSE(layout_taskbar_items(items_of({38}), {0, 0, 1920, 26}, 96));  // row 22 < 24
  EXPECT_TRUE(layout_taskbar_items(items_of({38}), {0, 0, 1920, 28}, 96));
  EXPECT_FALSE(layout_taskbar_items(items_of({38}), {0, 0, 55, 1080}, 96));  // column 47 < 48
}

TEST(TaskbarLayoutTest, RunsSplitSingleAndNetworkItems) {
  auto items =
      build_taskbar_items(std::vector<DisplayEntry>{entry(DisplayKind::Memory, "7", "MEM   7%", UsageLevel::critical),
                                                    entry(DisplayKind::Upload, "2", "↑  1.5 KB/s")},
                          96, false);
  const auto layout = layout_taskbar_items(items, {0, 0, 1920, 48}, 96);
  ASSERT_TRUE(layout);
  const auto runs = layout_taskbar_text(items, *layout, 96);
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_EQ(runs[0].rect, (Rect{3, 0, 35, 18}));
  EXPECT_EQ(runs[0].text, "MEM");
  EXPECT_EQ(runs[1].rect, (Rect{3, 18, 35, 36}));
  EXPECT_EQ(runs[1].text, "7%");
  EXPECT_EQ(runs[1].colour, TextColour::critical);
  // Network, horizontal: arrow, number right-aligned, unit left-aligned per row.
  EXPECT_EQ(runs[2].rect, (Rect{41, 0, 51, 18}));
  EXPECT_EQ(runs[2].colour, TextColour::upload);
  EXPECT_EQ(runs[3].rect, (Rect{51, 0, 81, 18}));
  EXPECT_EQ(runs[3].text, "1.5");
  EXPECT_EQ(runs[3].align, TextAlign::trailing);
  EXPECT_EQ(runs[4].rect, (Rect{83, 0, 116, 18}));
  EXPECT_EQ(runs[4].text, "KB/s");
  EXPECT_EQ(runs[5].rect, (Rect{41, 18, 51, 36}));
  EXPECT_EQ(runs[5].colour, TextColour::download);
  EXPECT_EQ(runs[6].text, "—");

  const auto column = layout_taskbar_items(items, {0, 0, 60, 1080}, 96);
  const auto vertical = layout_taskbar_text(items, *column, 96);
  ASSERT_EQ(vertical.size(), 8u);
  EXPECT_EQ(vertical[2].rect, (Rect{3, 36, 13, 54}));
  EXPECT_EQ(vertical[3].rect, (Rect{13, 36, 49, 54}));
  EXPECT_EQ(vertical[4].rect, (Rect{3, 54, 49, 72}));
}

}  // namespace
}  // namespace quillmere::core::system_resources::display
