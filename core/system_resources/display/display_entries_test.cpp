#include "core/system_resources/display/display_entries.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace quillmere::core::system_resources::display {
namespace {

using nlohmann::json;

const json& labels() {
  static const json document = json::parse(R"({"systemStatus":{
    "cpu":"CPU","memory":"Memory","network":"Network","disk":"Disk","loading":"Loading…","ready":"Up to date",
    "failed":"Unable to read data","systemDisk":"System disk"}})");
  return document;
}

ResidentPreferences showing(std::vector<MetricId> ids) {
  ResidentPreferences preferences;
  preferences.metrics.clear();
  for (const auto id : ids) preferences.metrics.push_back({id, true});
  return preferences;
}

MonitoringReading ready_reading() {
  MonitoringReading reading;
  reading.cpu = {MetricReadingStatus::ready, 1, CpuUsage{42.4}};
  MemoryReading memory;
  memory.memory.used_percent = 55;
  memory.memory.used_bytes = 8'482'560'000;  // 7.9 GiB
  memory.memory.total_bytes = 17'072'495'616;
  reading.memory = {MetricReadingStatus::ready, 1, memory};
  NetworkThroughput network;
  network.interface_info.name = "Ethernet";
  network.transmitted_bytes_per_second = 1536;
  network.received_bytes_per_second = 512;
  reading.network = {MetricReadingStatus::ready, 1, network};
  VolumeUsage disk;
  disk.volume = {"/:/dev/sda1", "Data", false, "/"};
  disk.used_percent = 5.2;
  disk.used_bytes = 1024;
  disk.total_bytes = 20480;
  reading.disk = {MetricReadingStatus::ready, 1, disk};
  return reading;
}

TEST(DisplayEntriesTest, EnabledMetricsGiveTheirLinesInListOrder) {
  auto preferences = showing({MetricId::disk, MetricId::network, MetricId::cpu});
  preferences.metrics.push_back({MetricId::memory, false});
  const auto entries = build_display_entries(preferences, ready_reading(), labels());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (DisplayEntry{"D", "5", "DISK   5%", "Disk 5% · Data · 1.0 KB / 20.0 KB", true, 5,
                                      UsageLevel::normal, DisplayKind::Disk}));
  EXPECT_EQ(entries[1], (DisplayEntry{"↑K", "2", "↑  1.5 KB/s", "Network ↑ 1.5 KB/s · Ethernet", false, 0,
                                      UsageLevel::normal, DisplayKind::Upload}));
  EXPECT_EQ(entries[2], (DisplayEntry{"↓B", "512", "↓512.0  B/s", "Network ↓ 512.0 B/s · Ethernet", false, 0,
                                      UsageLevel::normal, DisplayKind::Download}));
  EXPECT_EQ(entries[3],
            (DisplayEntry{"C", "42", "CPU  42%", "CPU 42%", true, 42, UsageLevel::normal, DisplayKind::Cpu}));
}

TEST(DisplayEntriesTest, MemoryAndSystemDiskTooltipsCarryTheirSizes) {
  auto reading = ready_reading();
  reading.disk.value->volume.system = true;
  const auto entries = build_display_entries(showing({MetricId::memory, MetricId::disk}), reading, labels());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tooltip, "Memory 55% · 7.9 GB / 15.9 GB");
  EXPECT_EQ(entries[1].tooltip, "Disk 5% · System disk · 1.0 KB / 20.0 KB");
}

TEST(DisplayEntriesTest, PercentagesRoundHalfAwayAndClamp) {
  struct Case {
    double value;
    std::string digits;
    std::string line;
  };
  for (const auto& [value, digits, line] : std::vector<Case>{{99.5, "100", "CPU 100%"},
                                                             {0.4, "0", "CPU   0%"},
                                                             {5.5, "6", "CPU   6%"},
                                                             {-3, "0", "CPU   0%"},
                                                             {140, "100", "CPU 100%"}}) {
    auto reading = ready_reading();
    reading.cpu.value->used_percent = value;
    const auto entry = build_display_entries(showing({MetricId::cpu}), reading, labels()).at(0);
    EXPECT_EQ(entry.value, digits) << value;
    EXPECT_EQ(entry.line, line) << value;
  }
}

TEST(DisplayEntriesTest, PlaceholdersNameTheStatus) {
  auto reading = ready_reading();
  reading.cpu.value->used_percent = std::numeric_limits<double>::quiet_NaN();
  reading.memory.status = MetricReadingStatus::loading;
  reading.disk.value.reset();
  reading.network.value->transmitted_bytes_per_second = -1;
  const auto entries = build_display_entries(
      showing({MetricId::cpu, MetricId::memory, MetricId::disk, MetricId::network}), reading, labels());
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (DisplayEntry{"C", "—", "CPU —", "CPU · Unable to read data", false, 0, UsageLevel::normal,
                                      DisplayKind::Cpu}));
  EXPECT_EQ(entries[1].glyph, "M");
  EXPECT_EQ(entries[1].value, "—");
  EXPECT_EQ(entries[1].tooltip, "Memory · Loading…");
  EXPECT_EQ(entries[2].tooltip, "Disk · Up to date");  // ready without a value
  EXPECT_EQ(entries[2].line, "DISK —");
  // A negative rate fails only its own line.
  EXPECT_EQ(entries[3].line, "↑ —");
  EXPECT_EQ(entries[3].tooltip, "Network · Unable to read data");
  EXPECT_EQ(entries[4].value, "512");
}

TEST(DisplayEntriesTest, RateFormsStepAtTheirOwnThresholds) {
  struct Case {
    double rate;
    std::string glyph, value, line, tooltip;
  };
  for (const auto& c : std::vector<Case>{
           {1023.96, "↑K", "1", "↑  1.0 KB/s", "Network ↑ 1024.0 B/s · "},
           {1'048'000, "↑K", "999", "↑999.9 KB/s", "Network ↑ 1023.4 KB/s · "},
           {0, "↑B", "0", "↑  0.0  B/s", "Network ↑ 0.0 B/s · "},
           {1023.4, "↑B", "999", "↑999.9  B/s", "Network ↑ 1023.4 B/s · "},  // both short forms cap
           {5e15, "↑T", "999", "↑999.9 TB/s", "Network ↑ 4547.5 TB/s · "},
       }) {
    auto reading = ready_reading();
    reading.network.value->transmitted_bytes_per_second = c.rate;
    reading.network.value->interface_info.name.clear();
    const auto entry = build_display_entries(showing({MetricId::network}), reading, labels()).at(0);
    EXPECT_EQ(entry.glyph, c.glyph) << c.rate;
    EXPECT_EQ(entry.value, c.value) << c.rate;
    EXPECT_EQ(entry.line, c.line) << c.rate;
    EXPECT_EQ(entry.tooltip, c.tooltip) << c.rate;
  }
}

TEST(DisplayEntriesTest, MissingLabelsReadAsADash) {
  EXPECT_EQ(system_status_label(json::object(), "cpu"), "—");
  EXPECT_EQ(system_status_label(json::parse(R"({"systemStatus":{"cpu":7}})"), "cpu"), "—");
  EXPECT_EQ(system_status_label(json::parse(R"({"systemStatus":[]})"), "cpu"), "—");
  const auto entry = build_display_entries(showing({MetricId::cpu}), ready_reading(), json::object()).at(0);
  EXPECT_EQ(entry.tooltip, "— 42%");
}

TEST(DisplayEntriesTest, SizesUseTheFirstUnitBelow1024) {
  EXPECT_EQ(format_size(512), "512.0 B");
  EXPECT_EQ(format_size(1536), "1.5 KB");
  EXPECT_EQ(format_size(1ull << 50), "1024.0 TB");
}

// Walks one CPU value through a sequence of readings, as the tray does between renders.
TEST(UsageLevelTest, LevelsLeaveOnlyThreePointsBelowTheirThreshold) {
  auto preferences = showing({MetricId::cpu});
  UsageLevelMemory memory;
  auto level_at = [&](double percent) {
    auto reading = ready_reading();
    reading.cpu.value->used_percent = percent;
    auto entries = build_display_entries(preferences, reading, labels());
    assign_usage_levels(entries, preferences, std::nullopt, memory);
    return entries.at(0).level;
  };
  EXPECT_EQ(level_at(90), UsageLevel::critical);
  EXPECT_EQ(level_at(88), UsageLevel::critical);
  EXPECT_EQ(level_at(87), UsageLevel::warning);
  EXPECT_EQ(level_at(68), UsageLevel::warning);
  EXPECT_EQ(level_at(67), UsageLevel::normal);
  EXPECT_EQ(level_at(71), UsageLevel::warning);
  preferences.usage_warning_percent = 72;  // a threshold change starts afresh
  EXPECT_EQ(level_at(71), UsageLevel::normal);
  preferences.usage_colors = false;
  EXPECT_EQ(level_at(99), UsageLevel::normal);
  preferences.usage_colors = true;
  EXPECT_EQ(level_at(0), UsageLevel::normal);
}

TEST(UsageLevelTest, AVolumeChangeStartsOnlyTheDiskAfresh) {
  const auto preferences = showing({MetricId::cpu, MetricId::disk});
  UsageLevelMemory memory;
  auto levels_at = [&](double percent, const char* volume) {
    auto reading = ready_reading();
    reading.cpu.value->used_percent = percent;
    reading.disk.value->used_percent = percent;
    auto entries = build_display_entries(preferences, reading, labels());
    assign_usage_levels(entries, preferences, std::string(volume), memory);
    return std::pair{entries.at(0).level, entries.at(1).level};
  };
  EXPECT_EQ(levels_at(92, "a"), std::pair(UsageLevel::critical, UsageLevel::critical));
  EXPECT_EQ(levels_at(89, "b"), std::pair(UsageLevel::critical, UsageLevel::warning));
}

TEST(UsageLevelTest, SaturatingThresholds) {
  // A warning threshold of 2 keeps a level down to 1 %, never to 0 (which is never coloured).
  EXPECT_EQ(next_usage_level(1, true, UsageLevel::warning, 2, 3), UsageLevel::warning);
  EXPECT_EQ(next_usage_level(1, true, UsageLevel::critical, 2, 3), UsageLevel::critical);
  EXPECT_EQ(next_usage_level(0, true, UsageLevel::critical, 2, 3), UsageLevel::normal);
  EXPECT_EQ(next_usage_level(95, false, UsageLevel::critical, 70, 90), UsageLevel::normal);
}

}  // namespace
}  // namespace quillmere::core::system_resources::display
