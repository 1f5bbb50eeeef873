#include "core/system_resources/readings.h"

#include <algorithm>
#include <cmath>

#include "base/json/codec.h"

namespace quillmere::core::system_resources {

namespace {

constexpr std::uint64_t kMinIntervalMs = 100;
constexpr std::uint64_t kMaxIntervalMs = 5'000;
constexpr std::uint64_t kRateStaleMs = 5'000;

// Older than `limit` (or from the future) as seen at `now`.
bool older_than(std::uint64_t sampled, std::uint64_t now, std::uint64_t limit) {
  return now < sampled || now - sampled > limit;
}

template <class V>
void turn_stale_after(MetricReading<V>& metric, std::uint64_t now, std::uint64_t limit) {
  if (metric.status == MetricReadingStatus::ready && metric.sampled_at_ms &&
      older_than(*metric.sampled_at_ms, now, limit)) {
    metric.status = MetricReadingStatus::stale;
  }
}

template <class V>
void clear_value(MetricReading<V>& metric) {
  metric.value.reset();
  metric.sampled_at_ms.reset();
  metric.status = MetricReadingStatus::loading;
}

NetworkInterfaceInfo info_of(const sources::NativeNetworkInterface& item) {
  return {item.id, item.name, item.kind, item.connected, item.physical, item.default_route_metric};
}

VolumeInfo info_of(const sources::NativeVolume& volume) {
  return {volume.volume_name, volume.display_name, volume.is_system, volume.mount_path};
}

std::vector<MetricHistoryPoint> recent_points(const std::deque<MetricHistoryPoint>& history, std::uint64_t now) {
  std::vector<MetricHistoryPoint> points;
  for (const auto& point : history) {
    const std::uint64_t age = now > point.sampled_at_ms ? now - point.sampled_at_ms : 0;
    if (age <= kHistoryWindowMs) points.push_back(point);
  }
  return points;
}

}  // namespace

std::string_view cpu_sample_rejection_name(CpuSampleRejection rejection) {
  static constexpr std::array<std::string_view, 5> kNames{"FirstSample", "InvalidInterval", "CounterReset",
                                                          "NoProgress", "InvalidValue"};
  return kNames.at(static_cast<std::size_t>(rejection));
}

bool samples_comparable(std::uint64_t earlier, std::uint64_t later) {
  if (later < earlier) return false;
  const auto gap = later - earlier;
  return gap >= kMinIntervalMs && gap <= kMaxIntervalMs;
}

std::variant<double, CpuSampleRejection> validate_percentage_sample(std::optional<CpuCounterBaseline>& baseline,
                                                                    const sources::CpuSourceReading& reading,
                                                                    std::uint64_t mono) {
  if (std::holds_alternative<sources::CpuBaseline>(reading)) {
    baseline.reset();
    return CpuSampleRejection::FirstSample;
  }
  if (const auto* percent = std::get_if<sources::CpuPercent>(&reading)) {
    baseline.reset();
    if (percent->interval_ms < kMinIntervalMs || percent->interval_ms > kMaxIntervalMs) {
      return CpuSampleRejection::InvalidInterval;
    }
    if (!std::isfinite(percent->percent) || percent->percent < 0 || percent->percent > 100) {
      return CpuSampleRejection::InvalidValue;
    }
    return percent->percent;
  }
  const auto& times = std::get<sources::CpuSystemTimes>(reading);
  const auto previous = std::exchange(baseline, CpuCounterBaseline{times.busy, times.idle, mono});
  if (!previous) return CpuSampleRejection::FirstSample;
  if (!samples_comparable(previous->at, mono)) return CpuSampleRejection::InvalidInterval;
  // Counters that went back (a wrapped or reset counter) say nothing about this interval.
  if (times.busy < previous->busy || times.idle < previous->idle) return CpuSampleRejection::CounterReset;
  const auto d_busy = static_cast<unsigned __int128>(times.busy - previous->busy);
  const auto d_idle = static_cast<unsigned __int128>(times.idle - previous->idle);
  if (d_busy + d_idle == 0) return CpuSampleRejection::NoProgress;
  return static_cast<double>(d_busy) / static_cast<double>(d_busy + d_idle) * 100.0;
}

InterfaceChoice select_network_interface(const std::vector<sources::NativeNetworkInterface>& interfaces,
                                         const std::optional<std::string>& configured,
                                         const std::optional<std::string>& previously_selected) {
  if (configured) {
    for (const auto& item : interfaces) {
      if (item.id == *configured) return {&item, NetworkSelectionReason::manual};
    }
    return {nullptr, NetworkSelectionReason::disconnected};
  }
  const sources::NativeNetworkInterface* best = nullptr;
  for (const auto& item : interfaces) {
    if (!item.connected || !item.physical || !item.default_route_metric) continue;
    if (!best || *item.default_route_metric < *best->default_route_metric ||
        (*item.default_route_metric == *best->default_route_metric && item.id < best->id)) {
      best = &item;
    }
  }
  if (best) return {best, NetworkSelectionReason::defaultRoute};
  if (previously_selected) {
    for (const auto& item : interfaces) {
      if (item.id == *previously_selected && item.connected && item.physical) {
        return {&item, NetworkSelectionReason::physicalFallback};
      }
    }
  }
  for (const auto& item : interfaces) {
    if (item.connected && item.physical && (!best || item.id < best->id)) best = &item;
  }
  if (best) return {best, NetworkSelectionReason::physicalFallback};
  return {nullptr, NetworkSelectionReason::disconnected};
}

const sources::NativeVolume* find_sampled_volume(const std::vector<sources::NativeVolume>& volumes,
                                                 const std::optional<std::string>& requested) {
  for (const auto& volume : volumes) {
    if (requested ? volume.volume_name == *requested : volume.is_system) return &volume;
  }
  return nullptr;
}

void push_metric_history_sample(std::deque<MetricHistoryPoint>& history, MetricHistoryPoint point) {
  // A clock that went back makes the old points meaningless against the new one.
  if (!history.empty() && history.back().sampled_at_ms >= point.sampled_at_ms) history.clear();
  history.push_back(point);
  while (history.size() > kHistoryPoints || point.sampled_at_ms - history.front().sampled_at_ms > kHistoryWindowMs) {
    history.pop_front();
  }
}

ResourceReadings::Outcome ResourceReadings::record_resident_metric_sample(const sources::CpuSourceReading& reading,
                                                                          std::uint64_t mono, std::uint64_t unix_ms) {
  auto outcome = validate_percentage_sample(cpu_baseline_, reading, mono);
  if (std::holds_alternative<CpuSampleRejection>(outcome)) {
    turn_stale_after(reading_.cpu, unix_ms, kRateStaleMs);
    return outcome;
  }
  const double percent = std::get<double>(outcome);
  push_metric_history_sample(cpu_history_, {unix_ms, percent, std::nullopt});
  reading_.cpu.sampled_at_ms = unix_ms;
  reading_.cpu.value = CpuUsage{percent};
  reading_.cpu.status = MetricReadingStatus::ready;
  return outcome;
}

void ResourceReadings::apply_memory_reading(const MemoryReading& memory) {
  push_metric_history_sample(memory_history_,
                             {memory.sampled_at_ms, static_cast<double>(memory.memory.used_percent), std::nullopt});
  reading_.memory.sampled_at_ms = memory.sampled_at_ms;
  // The reading replaces the last one whole: a list of applications kept from an earlier
  // reading would show processes that ended long ago. Processes come with every reading while
  // the panel shows them.
  reading_.memory.value = memory;
  reading_.memory.status = MetricReadingStatus::ready;
}

NetworkSelectionReason ResourceReadings::apply_network_counters(
    const std::vector<sources::NativeNetworkInterface>& interfaces, const std::optional<std::string>& configured,
    std::uint64_t mono, std::uint64_t unix_ms) {
  reading_.interfaces.clear();
  for (const auto& item : interfaces) reading_.interfaces.push_back(info_of(item));
  const auto choice = select_network_interface(interfaces, configured, selected_interface_id_);
  if (!choice.chosen || !choice.chosen->connected) {
    reading_.network.status = MetricReadingStatus::disconnected;
    network_baseline_.reset();
    return choice.reason;
  }
  const auto& chosen = *choice.chosen;
  if (selected_interface_id_ != chosen.id) {
    network_history_.clear();
    clear_value(reading_.network);
    selected_interface_id_ = chosen.id;
  }
  if (!chosen.counters) {
    reading_.network.status = MetricReadingStatus::failed;
    network_baseline_.reset();
    return choice.reason;
  }
  const auto previous = std::exchange(network_baseline_, NetworkBaseline{chosen.id, chosen.counters->received_bytes,
                                                                         chosen.counters->sent_bytes, mono});
  if (previous && previous->interface_id == chosen.id && samples_comparable(previous->at, mono) &&
      chosen.counters->received_bytes >= previous->received && chosen.counters->sent_bytes >= previous->sent) {
    const double elapsed = static_cast<double>(mono - previous->at);
    const double received =
        static_cast<double>(chosen.counters->received_bytes - previous->received) * 1000.0 / elapsed;
    const double sent = static_cast<double>(chosen.counters->sent_bytes - previous->sent) * 1000.0 / elapsed;
    push_metric_history_sample(network_history_, {unix_ms, received, sent});
    reading_.network.value = NetworkThroughput{info_of(chosen), received, sent, choice.reason};
    reading_.network.sampled_at_ms = unix_ms;
    reading_.network.status = MetricReadingStatus::ready;
  } else {
    turn_stale_after(reading_.network, unix_ms, kRateStaleMs);
  }
  return choice.reason;
}

void ResourceReadings::set_volume_list(const std::vector<sources::NativeVolume>& volumes) {
  reading_.volumes.clear();
  for (const auto& volume : volumes) reading_.volumes.push_back(info_of(volume));
}

void ResourceReadings::apply_volume_capacity(const sources::NativeVolume& volume,
                                             const sources::NativeVolumeCapacity& capacity, std::uint64_t unix_ms) {
  const auto [total, free, used] = capacity;
  // Used and available never exceed the size; a volume with neither has no share to show.
  if (total == 0 || free > total || used > total - free || used + free == 0) {
    reading_.disk.status = MetricReadingStatus::failed;
    return;
  }
  reading_.disk.value = VolumeUsage{info_of(volume), total, free, used,
                                    static_cast<double>(used) / static_cast<double>(used + free) * 100.0};
  reading_.disk.sampled_at_ms = unix_ms;
  reading_.disk.status = MetricReadingStatus::ready;
}

void ResourceReadings::apply_disk_io_counters(std::vector<sources::NativeDiskActivity> counters, std::uint64_t mono,
                                              std::uint64_t unix_ms) {
  std::optional<DiskIoRates> rates;
  if (counters.empty()) {
    disk_io_baseline_.reset();
  } else {
    std::sort(counters.begin(), counters.end(), [](const auto& a, const auto& b) { return a.instance < b.instance; });
    const bool duplicated = std::adjacent_find(counters.begin(), counters.end(), [](const auto& a, const auto& b) {
                              return a.instance == b.instance;
                            }) != counters.end();
    if (duplicated) {
      disk_io_baseline_.reset();
    } else {
      const auto previous = std::exchange(disk_io_baseline_, DiskIoBaseline{counters, mono});
      if (previous && samples_comparable(previous->at, mono) && previous->counters.size() == counters.size()) {
        unsigned __int128 read = 0;
        unsigned __int128 written = 0;
        bool matches = true;
        for (std::size_t i = 0; i < counters.size() && matches; ++i) {
          const auto& before = previous->counters[i];
          const auto& now = counters[i];
          matches = before.instance == now.instance && now.read_bytes >= before.read_bytes &&
                    now.write_bytes >= before.write_bytes;
          if (matches) {
            read += now.read_bytes - before.read_bytes;
            written += now.write_bytes - before.write_bytes;
          }
        }
        if (matches) {
          const double elapsed = static_cast<double>(mono - previous->at);
          rates = DiskIoRates{static_cast<double>(read) * 1000.0 / elapsed,
                              static_cast<double>(written) * 1000.0 / elapsed};
        }
      }
    }
  }
  if (rates) {
    push_metric_history_sample(disk_io_history_,
                               {unix_ms, rates->read_bytes_per_second, rates->written_bytes_per_second});
    reading_.disk_io.value = *rates;
    reading_.disk_io.sampled_at_ms = unix_ms;
    reading_.disk_io.status = MetricReadingStatus::ready;
  } else {
    turn_stale_after(reading_.disk_io, unix_ms, kRateStaleMs);
  }
}

void ResourceReadings::set_metric_status(MetricId metric, MetricReadingStatus status) {
  switch (metric) {
    case MetricId::cpu:
      reading_.cpu.status = status;
      cpu_baseline_.reset();
      break;
    case MetricId::memory:
      reading_.memory.status = status;
      break;
    case MetricId::network:
      reading_.network.status = status;
      network_baseline_.reset();
      break;
    case MetricId::disk:
      reading_.disk.status = status;
      break;
  }
}

void ResourceReadings::set_disk_io_status(MetricReadingStatus status) {
  reading_.disk_io.status = status;
  disk_io_baseline_.reset();
}

void ResourceReadings::forget_metric_baseline(MetricId metric) {
  if (metric == MetricId::cpu) cpu_baseline_.reset();
  if (metric == MetricId::network) network_baseline_.reset();
}

void ResourceReadings::reset_metric(MetricId metric) {
  switch (metric) {
    case MetricId::cpu:
      cpu_baseline_.reset();
      cpu_history_.clear();
      clear_value(reading_.cpu);
      break;
    case MetricId::memory:
      memory_history_.clear();
      clear_value(reading_.memory);
      break;
    case MetricId::network:
      network_baseline_.reset();
      network_history_.clear();
      clear_value(reading_.network);
      break;
    case MetricId::disk:
      clear_value(reading_.disk);
      break;
  }
}

MonitoringReading ResourceReadings::snapshot_monitoring_reading(std::uint64_t unix_ms) {
  reading_.observed_at_ms = unix_ms;
  turn_stale_after(reading_.cpu, unix_ms, 5'000);
  turn_stale_after(reading_.memory, unix_ms, 10'000);
  turn_stale_after(reading_.network, unix_ms, 5'000);
  turn_stale_after(reading_.disk, unix_ms, 90'000);
  turn_stale_after(reading_.disk_io, unix_ms, 5'000);
  reading_.cpu_history = recent_points(cpu_history_, unix_ms);
  reading_.network_history = recent_points(network_history_, unix_ms);
  reading_.memory_history = recent_points(memory_history_, unix_ms);
  reading_.disk_io_history = recent_points(disk_io_history_, unix_ms);
  return reading_;
}

std::string encode_monitoring_reading(const MonitoringReading& reading) {
  return base::json::write_json(reading).value_or(std::string());
}

std::string encode_resident_reading(const ResidentReading& reading) {
  return base::json::write_json(reading).value_or(std::string());
}

}  // namespace quillmere::core::system_resources
