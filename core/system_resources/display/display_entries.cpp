#include "core/system_resources/display/display_entries.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace quillmere::core::system_resources::display {

namespace {

struct KindInfo {
  std::string_view icon_id;
  std::string_view glyph;
  std::string_view short_name;
};

constexpr std::array<KindInfo, 6> kKinds{{
    {"resident", "", ""},
    {"resident-cpu", "C", "CPU"},
    {"resident-memory", "M", "MEM"},
    {"resident-upload", "\u2191", "\u2191"},
    {"resident-download", "\u2193", "\u2193"},
    {"resident-disk", "D", "DISK"},
}};

const KindInfo& info(DisplayKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::array<std::string_view, 5> kSizeUnits{"B", "KB", "MB", "GB", "TB"};
constexpr std::array<std::string_view, 5> kCompactUnits{"B", "K", "M", "G", "T"};

double round_one_decimal_away(double value) { return std::round(value * 10.0) / 10.0; }

std::string_view status_key(MetricReadingStatus status) {
  return base::json::Enum<MetricReadingStatus>::names[static_cast<std::size_t>(status)];
}

std::string_view metric_key(MetricId id) { return base::json::Enum<MetricId>::names[static_cast<std::size_t>(id)]; }

// One display line's inputs before its text is written.
struct LineInput {
  DisplayKind kind;
  MetricReadingStatus status;
  std::optional<double> value;
};

DisplayEntry placeholder(const LineInput& input, std::string_view metric_label, const nlohmann::json& labels) {
  const auto& kind = info(input.kind);
  DisplayEntry entry;
  entry.kind = input.kind;
  entry.glyph = std::string(kind.glyph);
  entry.value = std::string(kNoValue);
  entry.line = fmt::format("{} {}", kind.short_name, kNoValue);
  entry.tooltip = fmt::format("{} \u00b7 {}", metric_label, system_status_label(labels, status_key(input.status)));
  return entry;
}

}  // namespace

std::string_view tray_icon_id(DisplayKind kind) { return info(kind).icon_id; }
std::string_view display_glyph(DisplayKind kind) { return info(kind).glyph; }

std::optional<MetricId> panel_metric(DisplayKind kind) {
  switch (kind) {
    case DisplayKind::Logo:
      return std::nullopt;
    case DisplayKind::Cpu:
      return MetricId::cpu;
    case DisplayKind::Memory:
      return MetricId::memory;
    case DisplayKind::Upload:
    case DisplayKind::Download:
      return MetricId::network;
    case DisplayKind::Disk:
      return MetricId::disk;
  }
  return std::nullopt;
}

std::string system_status_label(const nlohmann::json& labels, std::string_view key) {
  if (!labels.is_object()) return std::string(kNoValue);
  const auto section = labels.find("systemStatus");
  if (section == labels.end() || !section->is_object()) return std::string(kNoValue);
  const auto text = section->find(std::string(key));
  if (text == section->end() || !text->is_string()) return std::string(kNoValue);
  return text->get<std::string>();
}

std::string format_size(std::uint64_t bytes) { return format_rate_long(static_cast<double>(bytes)); }

std::uint8_t display_percent(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::uint8_t>(std::round(std::clamp(value, 0.0, 100.0)));
}

CompactRate format_rate_compact(double bytes_per_second) {
  double value = bytes_per_second;
  std::size_t unit = 0;
  while (unit < 4 && value >= 1023.5) {
    value /= 1024.0;
    ++unit;
  }
  return {fmt::format("{:.0f}", std::min(value, 999.0)), std::string(kCompactUnits[unit])};
}

std::string format_rate_long(double bytes_per_second) {
  double value = bytes_per_second;
  std::size_t unit = 0;
  while (unit < 4 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kSizeUnits[unit]);
}

std::string format_rate_padded(double bytes_per_second) {
  double value = bytes_per_second;
  std::size_t unit = 0;
  // Steps on the rounded value, so 1023.96 B/s reads 1.0 KB/s rather than 1024.0 B/s.
  while (unit < 4 && round_one_decimal_away(value) >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:>5.1f} {:>2}/s", std::min(value, 999.9), kSizeUnits[unit]);
}

std::vector<DisplayEntry> build_display_entries(const ResidentPreferences& preferences,
                                                const MonitoringReading& reading, const nlohmann::json& labels) {
  std::vector<DisplayEntry> entries;
  for (const auto& metric : preferences.metrics) {
    if (!metric.enabled) continue;
    std::vector<LineInput> lines;
    std::string detail;
    switch (metric.id) {
      case MetricId::cpu: {
        const auto& cpu = reading.cpu;
        lines.push_back(
            {DisplayKind::Cpu, cpu.status, cpu.value ? std::optional<double>(cpu.value->used_percent) : std::nullopt});
        break;
      }
      case MetricId::memory: {
        const auto& memory = reading.memory;
        std::optional<double> value;
        if (memory.value) {
          value = memory.value->memory.used_percent;
          detail = fmt::format(" \u00b7 {} / {}", format_size(memory.value->memory.used_bytes),
                               format_size(memory.value->memory.total_bytes));
        }
        lines.push_back({DisplayKind::Memory, memory.status, value});
        break;
      }
      case MetricId::network: {
        const auto& network = reading.network;
        std::optional<double> up, down;
        if (network.value) {
          up = network.value->transmitted_bytes_per_second;
          down = network.value->received_bytes_per_second;
          detail = network.value->interface_info.name;
        }
        lines.push_back({DisplayKind::Upload, network.status, up});
        lines.push_back({DisplayKind::Download, network.status, down});
        break;
      }
      case MetricId::disk: {
        const auto& disk = reading.disk;
        std::optional<double> value;
        if (disk.value) {
          value = disk.value->used_percent;
          const auto name =
              disk.value->volume.system ? system_status_label(labels, "systemDisk") : disk.value->volume.name;
          detail = fmt::format(" \u00b7 {} \u00b7 {} / {}", name, format_size(disk.value->used_bytes),
                               format_size(disk.value->total_bytes));
        }
        lines.push_back({DisplayKind::Disk, disk.status, value});
        break;
      }
    }
    const auto metric_label = system_status_label(labels, metric_key(metric.id));
    for (auto line : lines) {
      const bool network = line.kind == DisplayKind::Upload || line.kind == DisplayKind::Download;
      if (line.status == MetricReadingStatus::ready && line.value &&
          (!std::isfinite(*line.value) || (network && *line.value < 0))) {
        line.status = MetricReadingStatus::failed;
      }
      if (line.status != MetricReadingStatus::ready || !line.value) {
        entries.push_back(placeholder(line, metric_label, labels));
        continue;
      }
      const auto& kind = info(line.kind);
      DisplayEntry entry;
      entry.kind = line.kind;
      if (network) {
        const auto compact = format_rate_compact(*line.value);
        entry.glyph = fmt::format("{}{}", kind.glyph, compact.unit);
        entry.value = compact.number;
        entry.line = fmt::format("{}{}", kind.glyph, format_rate_padded(*line.value));
        entry.tooltip =
            fmt::format("{} {} {}/s \u00b7 {}", metric_label, kind.glyph, format_rate_long(*line.value), detail);
      } else {
        const auto percent = display_percent(*line.value);
        entry.glyph = std::string(kind.glyph);
        entry.value = std::to_string(percent);
        entry.line = fmt::format("{} {:>3}%", kind.short_name, percent);
        entry.tooltip = fmt::format("{} {}%{}", metric_label, percent, detail);
        entry.has_percent = true;
        entry.percent = percent;
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

UsageLevel next_usage_level(std::uint8_t percent, bool has_percent, UsageLevel previous, std::uint8_t warning,
                            std::uint8_t critical) {
  if (!has_percent || percent == 0) return UsageLevel::normal;
  const auto below = [](std::uint8_t threshold) { return threshold > 3 ? threshold - 3 : 0; };
  if (percent >= critical || (previous == UsageLevel::critical && percent > below(critical))) {
    return UsageLevel::critical;
  }
  if (percent >= warning || (previous != UsageLevel::normal && percent > below(warning))) return UsageLevel::warning;
  return UsageLevel::normal;
}

void assign_usage_levels(std::vector<DisplayEntry>& entries, const ResidentPreferences& preferences,
                         const std::optional<std::string>& disk_volume_id, UsageLevelMemory& memory) {
  const bool active = preferences.usage_colors && preferences.enabled;
  const auto warning = preferences.usage_warning_percent;
  const auto critical = preferences.usage_critical_percent;
  const bool reset = memory.colours_active != (active ? 1 : 0) || memory.warning_percent != warning ||
                     memory.critical_percent != critical || memory.levels.empty();
  const bool disk_reset = reset || memory.disk_volume != disk_volume_id;
  std::map<DisplayKind, UsageLevel> levels;
  for (auto& entry : entries) {
    if (!active) {
      entry.level = UsageLevel::normal;
    } else {
      auto previous = UsageLevel::normal;
      const bool fresh = entry.kind == DisplayKind::Disk ? disk_reset : reset;
      if (!fresh) {
        if (const auto found = memory.levels.find(entry.kind); found != memory.levels.end()) previous = found->second;
      }
      entry.level = next_usage_level(entry.percent, entry.has_percent, previous, warning, critical);
    }
    levels[entry.kind] = entry.level;
  }
  memory.levels = std::move(levels);
  memory.colours_active = active ? 1 : 0;
  memory.warning_percent = warning;
  memory.critical_percent = critical;
  memory.disk_volume = disk_volume_id;
}

}  // namespace quillmere::core::system_resources::display
