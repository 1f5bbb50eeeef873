// Reading one typical record of a few hundred bytes through the record kernel,
// against parsing the same text into an nlohmann::json twice (the cost the
// kernel must stay below), plus writing it back.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace bench_records {

enum class Mode { tray, taskbar };
enum class Position { automatic, left, right };
enum class Metric { cpu, memory, network, disk };

struct Slot {
  Metric id = Metric::cpu;
  bool enabled = false;
};

struct Preferences {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  bool enabled = false;
  bool show_icon = false;
  Mode mode = Mode::tray;
  Position position = Position::automatic;
  bool background = false;
  bool compact = false;
  bool menu_bar_compact = false;
  bool usage_colors = false;
  std::uint8_t warning_percent = 0;
  std::uint8_t critical_percent = 0;
  std::vector<Slot> metrics;
  std::optional<std::string> network_interface;
  std::optional<std::string> disk_volume;
};

}  // namespace bench_records

namespace quillmere::base::json {

template <>
struct Enum<bench_records::Mode> {
  static constexpr std::string_view name = "WindowsDisplayMode";
  static constexpr std::array<std::string_view, 2> names{"tray", "taskbar"};
};
template <>
struct Enum<bench_records::Position> {
  static constexpr std::string_view name = "TaskbarPosition";
  static constexpr std::array<std::string_view, 3> names{"auto", "left", "right"};
};
template <>
struct Enum<bench_records::Metric> {
  static constexpr std::string_view name = "MetricId";
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "network", "disk"};
};
template <>
struct Record<bench_records::Slot> {
  static constexpr std::string_view name = "DisplayMetric";
  static constexpr auto fields =
      field_list(field("id", &bench_records::Slot::id), field("enabled", &bench_records::Slot::enabled));
};
template <>
struct Record<bench_records::Preferences> {
  using P = bench_records::Preferences;
  static constexpr std::string_view name = "ResidentPreferences";
  static constexpr auto fields = field_list(
      field("schemaVersion", &P::schema_version),
      field("revision", &P::revision),
      field("enabled", &P::enabled),
      field("showIcon", &P::show_icon),
      field("windowsDisplayMode", &P::mode),
      field("taskbarPosition", &P::position),
      field("taskbarBackground", &P::background),
      field("taskbarCompact", &P::compact),
      field("menuBarCompact", &P::menu_bar_compact),
      field("usageColors", &P::usage_colors),
      field("usageWarningPercent", &P::warning_percent),
      field("usageCriticalPercent", &P::critical_percent),
      field("metrics", &P::metrics),
      field("networkInterface", &P::network_interface),
      field("diskVolume", &P::disk_volume));
};

}  // namespace quillmere::base::json

namespace {

namespace json = quillmere::base::json;

const std::string kText =
    R"({"schemaVersion":8,"revision":41,"enabled":true,"showIcon":true,"windowsDisplayMode":"taskbar",)"
    R"("taskbarPosition":"auto","taskbarBackground":true,"taskbarCompact":false,"menuBarCompact":false,)"
    R"("usageColors":true,"usageWarningPercent":70,"usageCriticalPercent":90,"metrics":[)"
    R"({"id":"cpu","enabled":true},{"id":"memory","enabled":true},{"id":"disk","enabled":false},)"
    R"({"id":"network","enabled":false}],"networkInterface":"Ethernet 2","diskVolume":null})";

void BM_RecordFromText(benchmark::State& state) {
  for (auto _ : state) {
    auto record = json::read_json<bench_records::Preferences>(kText);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_RecordFromText);

void BM_NlohmannParseTwice(benchmark::State& state) {
  for (auto _ : state) {
    auto first = nlohmann::json::parse(kText);
    benchmark::DoNotOptimize(first);
    auto second = nlohmann::json::parse(kText);
    benchmark::DoNotOptimize(second);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(BM_NlohmannParseTwice);

void BM_RecordFromParsedValue(benchmark::State& state) {
  const auto value = nlohmann::json::parse(kText);
  for (auto _ : state) {
    auto record = json::read_value<bench_records::Preferences>(value);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_RecordFromParsedValue);

void BM_RecordToText(benchmark::State& state) {
  const auto record = *json::read_json<bench_records::Preferences>(kText);
  for (auto _ : state) {
    auto text = json::write_json(record);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecordToText);

void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(kText);
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
