#pragma once

// The resident monitor's picture of the machine's load and the bookkeeping that makes it: rates
// and percentages from cumulative counters, the choice of network interface, staleness and the
// short histories. Nothing here blocks, reads a clock or talks to the system; every operation is
// given its times: `mono` is monotonic milliseconds (intervals only), `unix_ms` wall-clock
// milliseconds (every ...AtMs field).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::core::system_resources {

namespace sources = platform::system_resources;
using sources::NetworkInterfaceKind;

enum class MetricReadingStatus : std::uint8_t { loading, ready, stale, disconnected, unsupported, failed };
enum class MetricId : std::uint8_t { cpu, memory, network, disk };
enum class NetworkSelectionReason : std::uint8_t { manual, defaultRoute, physicalFallback, disconnected };

struct CpuUsage {
  double used_percent = 0;
};
struct MemoryUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::uint8_t used_percent = 0;
};
struct MemoryApplication {
  std::string id;
  std::string name;
  std::uint64_t resident_bytes = 0;
  std::uint32_t process_count = 0;
  std::optional<std::string> icon_path;
  bool is_bundle = false;
  bool can_quit = false;
};
struct MemoryProcessSummary {
  std::vector<MemoryApplication> applications;
  std::uint32_t readable_process_count = 0;
  std::uint32_t omitted_process_count = 0;
};
struct MemoryReading {
  std::uint32_t schema_version = 1;
  std::uint64_t sampled_at_ms = 0;
  MemoryUsage memory;
  std::optional<MemoryProcessSummary> processes;
};
struct NetworkInterfaceInfo {
  std::string id;
  std::string name;
  NetworkInterfaceKind kind = NetworkInterfaceKind::other;
  bool connected = false;
  bool physical = false;
  std::optional<std::uint32_t> default_route_metric;
};
struct VolumeInfo {
  std::string id;
  std::string name;
  bool system = false;
  std::string mount_path;  // kept in memory, never written
};
struct NetworkThroughput {
  NetworkInterfaceInfo interface_info;
  double received_bytes_per_second = 0;
  double transmitted_bytes_per_second = 0;
  NetworkSelectionReason selection_reason = NetworkSelectionReason::manual;
};
struct VolumeUsage {
  VolumeInfo volume;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  double used_percent = 0;
};
struct DiskIoRates {
  double read_bytes_per_second = 0;
  double written_bytes_per_second = 0;
};

template <class Value>
struct MetricReading {
  MetricReadingStatus status = MetricReadingStatus::loading;
  std::optional<std::uint64_t> sampled_at_ms;
  std::optional<Value> value;
};

struct MetricHistoryPoint {
  std::uint64_t sampled_at_ms = 0;
  double primary = 0;
  std::optional<double> secondary;
};

struct MonitoringReading {
  std::uint32_t schema_version = 3;
  std::uint64_t observed_at_ms = 0;
  MetricReading<CpuUsage> cpu;
  MetricReading<MemoryReading> memory;
  MetricReading<NetworkThroughput> network;
  MetricReading<VolumeUsage> disk;
  MetricReading<DiskIoRates> disk_io;
  std::vector<NetworkInterfaceInfo> interfaces;
  std::vector<VolumeInfo> volumes;
  std::vector<MetricHistoryPoint> cpu_history;
  std::vector<MetricHistoryPoint> network_history;
  std::vector<MetricHistoryPoint> memory_history;
  std::vector<MetricHistoryPoint> disk_io_history;
};

// A reading together with the revision it was published under, written at one level.
struct ResidentReading : MonitoringReading {
  std::uint64_t revision = 0;
};

enum class CpuSampleRejection : std::uint8_t { FirstSample, InvalidInterval, CounterReset, NoProgress, InvalidValue };
std::string_view cpu_sample_rejection_name(CpuSampleRejection rejection);

struct CpuCounterBaseline {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
  std::uint64_t at = 0;
};

// Two samples are comparable when the later is 100 to 5,000 ms after the earlier.
bool samples_comparable(std::uint64_t earlier, std::uint64_t later);

// The percentage a processor reading gives against the stored baseline, updating it.
std::variant<double, CpuSampleRejection> validate_percentage_sample(std::optional<CpuCounterBaseline>& baseline,
                                                                    const sources::CpuSourceReading& reading,
                                                                    std::uint64_t mono);

struct InterfaceChoice {
  const sources::NativeNetworkInterface* chosen = nullptr;
  NetworkSelectionReason reason = NetworkSelectionReason::disconnected;
};
InterfaceChoice select_network_interface(const std::vector<sources::NativeNetworkInterface>& interfaces,
                                         const std::optional<std::string>& configured,
                                         const std::optional<std::string>& previously_selected);

// The volume a disk sample reports: the one named by `requested` (bytes equal), else the system
// volume when nothing is requested; never a stand-in for a missing one.
const sources::NativeVolume* find_sampled_volume(const std::vector<sources::NativeVolume>& volumes,
                                                 const std::optional<std::string>& requested);

inline constexpr std::size_t kHistoryPoints = 96;
inline constexpr std::uint64_t kHistoryWindowMs = 80'000;

class ResourceReadings {
 public:
  using Outcome = std::variant<double, CpuSampleRejection>;

  Outcome record_resident_metric_sample(const sources::CpuSourceReading& reading, std::uint64_t mono,
                                        std::uint64_t unix_ms);
  void apply_memory_reading(const MemoryReading& memory);
  NetworkSelectionReason apply_network_counters(const std::vector<sources::NativeNetworkInterface>& interfaces,
                                                const std::optional<std::string>& configured, std::uint64_t mono,
                                                std::uint64_t unix_ms);
  void set_volume_list(const std::vector<sources::NativeVolume>& volumes);
  // The size is shown as the volume's; the used share is of what is used and available, as df has it.
  void apply_volume_capacity(const sources::NativeVolume& volume, const sources::NativeVolumeCapacity& capacity,
                             std::uint64_t unix_ms);
  void apply_disk_io_counters(std::vector<sources::NativeDiskActivity> counters, std::uint64_t mono,
                              std::uint64_t unix_ms);
  void set_metric_status(MetricId metric, MetricReadingStatus status);
  void set_disk_io_status(MetricReadingStatus status);
  void forget_disk_io_baseline() { disk_io_baseline_.reset(); }
  void forget_metric_baseline(MetricId metric);
  void reset_metric(MetricId metric);
  MonitoringReading snapshot_monitoring_reading(std::uint64_t unix_ms);

  const MonitoringReading& reading() const { return reading_; }

 private:
  struct NetworkBaseline {
    std::string interface_id;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t at = 0;
  };
  struct DiskIoBaseline {
    std::vector<sources::NativeDiskActivity> counters;
    std::uint64_t at = 0;
  };

  MonitoringReading reading_;
  std::optional<CpuCounterBaseline> cpu_baseline_;
  std::optional<NetworkBaseline> network_baseline_;
  std::optional<DiskIoBaseline> disk_io_baseline_;
  std::optional<std::string> selected_interface_id_;
  std::deque<MetricHistoryPoint> cpu_history_, network_history_, memory_history_, disk_io_history_;
};

void push_metric_history_sample(std::deque<MetricHistoryPoint>& history, MetricHistoryPoint point);

// The reading as its JSON text (and with its revision first).
std::string encode_monitoring_reading(const MonitoringReading& reading);
std::string encode_resident_reading(const ResidentReading& reading);

}  // namespace quillmere::core::system_resources

namespace quillmere::base::json {

namespace sr = quillmere::core::system_resources;

template <>
struct Enum<sr::MetricReadingStatus> {
  static constexpr std::string_view name = "MetricReadingStatus";
  static constexpr std::array<std::string_view, 6> names{"loading",      "ready",       "stale",
                                                         "disconnected", "unsupported", "failed"};
};
template <>
struct Enum<sr::MetricId> {
  static constexpr std::string_view name = "MetricId";
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "network", "disk"};
};
template <>
struct Enum<sr::NetworkSelectionReason> {
  static constexpr std::string_view name = "NetworkSelectionReason";
  static constexpr std::array<std::string_view, 4> names{"manual", "defaultRoute", "physicalFallback", "disconnected"};
  static constexpr std::array<std::string_view, 4> log_names{"Manual", "DefaultRoute", "PhysicalFallback",
                                                             "Disconnected"};
};
template <>
struct Enum<sr::NetworkInterfaceKind> {
  static constexpr std::string_view name = "NetworkInterfaceKind";
  static constexpr std::array<std::string_view, 4> names{"ethernet", "wifi", "virtual", "other"};
};
template <>
struct Record<sr::CpuUsage> {
  using T = sr::CpuUsage;
  static constexpr std::string_view name = "CpuUsage";
  static constexpr auto fields = field_list(field("usedPercent", &T::used_percent));
};
template <>
struct Record<sr::MemoryUsage> {
  using T = sr::MemoryUsage;
  static constexpr std::string_view name = "MemoryUsage";
  static constexpr auto fields = field_list(
      field("totalBytes", &T::total_bytes), field("usedBytes", &T::used_bytes), field("freeBytes", &T::free_bytes),
      field("swapUsedBytes", &T::swap_used_bytes), field("usedPercent", &T::used_percent));
};
template <>
struct Record<sr::MemoryApplication> {
  using T = sr::MemoryApplication;
  static constexpr std::string_view name = "MemoryApplication";
  static constexpr auto fields = field_list(field("id", &T::id),
                                            field("name", &T::name),
                                            field("residentBytes", &T::resident_bytes),
                                            field("processCount", &T::process_count),
                                            field("iconPath", &T::icon_path),
                                            field("isBundle", &T::is_bundle),
                                            field("canQuit", &T::can_quit));
};
template <>
struct Record<sr::MemoryProcessSummary> {
  using T = sr::MemoryProcessSummary;
  static constexpr std::string_view name = "MemoryProcessSummary";
  static constexpr auto fields =
      field_list(field("applications", &T::applications), field("readableProcessCount", &T::readable_process_count),
                 field("omittedProcessCount", &T::omitted_process_count));
};
template <>
struct Record<sr::MemoryReading> {
  using T = sr::MemoryReading;
  static constexpr std::string_view name = "MemoryReading";
  static constexpr auto fields =
      field_list(field("schemaVersion", &T::schema_version), field("sampledAtMs", &T::sampled_at_ms),
                 field("memory", &T::memory), field("processes", &T::processes));
};
template <>
struct Record<sr::NetworkInterfaceInfo> {
  using T = sr::NetworkInterfaceInfo;
  static constexpr std::string_view name = "NetworkInterfaceInfo";
  static constexpr auto fields = field_list(field("id", &T::id),
                                            field("name", &T::name),
                                            field("kind", &T::kind),
                                            field("connected", &T::connected),
                                            field("physical", &T::physical),
                                            field("defaultRouteMetric", &T::default_route_metric));
};
template <>
struct Record<sr::VolumeInfo> {
  using T = sr::VolumeInfo;
  static constexpr std::string_view name = "VolumeInfo";
  static constexpr auto fields = field_list(field("id", &T::id), field("name", &T::name), field("system", &T::system));
};
template <>
struct Record<sr::NetworkThroughput> {
  using T = sr::NetworkThroughput;
  static constexpr std::string_view name = "NetworkThroughput";
  static constexpr auto fields =
      field_list(field("interface", &T::interface_info), field("receivedBytesPerSecond", &T::received_bytes_per_second),
                 field("transmittedBytesPerSecond", &T::transmitted_bytes_per_second),
                 field("selectionReason", &T::selection_reason));
};
template <>
struct Record<sr::VolumeUsage> {
  using T = sr::VolumeUsage;
  static constexpr std::string_view name = "VolumeUsage";
  static constexpr auto fields = field_list(field("volume", &T::volume), field("totalBytes", &T::total_bytes),
                                            field("availableBytes", &T::available_bytes),
                                            field("usedBytes", &T::used_bytes), field("usedPercent", &T::used_percent));
};
template <>
struct Record<sr::DiskIoRates> {
  using T = sr::DiskIoRates;
  static constexpr std::string_view name = "DiskIoRates";
  static constexpr auto fields = field_list(field("readBytesPerSecond", &T::read_bytes_per_second),
                                            field("writtenBytesPerSecond", &T::written_bytes_per_second));
};
template <class V>
inline constexpr std::string_view kMetricReadingName = "";
template <>
inline constexpr std::string_view kMetricReadingName<sr::CpuUsage> = "CpuMetricReading";
template <>
inline constexpr std::string_view kMetricReadingName<sr::MemoryReading> = "MemoryMetricReading";
template <>
inline constexpr std::string_view kMetricReadingName<sr::NetworkThroughput> = "NetworkMetricReading";
template <>
inline constexpr std::string_view kMetricReadingName<sr::VolumeUsage> = "DiskMetricReading";
template <>
inline constexpr std::string_view kMetricReadingName<sr::DiskIoRates> = "DiskIoMetricReading";
template <class V>
struct Record<sr::MetricReading<V>> {
  using T = sr::MetricReading<V>;
  static constexpr std::string_view name = kMetricReadingName<V>;
  static constexpr auto fields =
      field_list(field("status", &T::status), field("sampledAtMs", &T::sampled_at_ms), field("value", &T::value));
};
template <>
struct Record<sr::MetricHistoryPoint> {
  using T = sr::MetricHistoryPoint;
  static constexpr std::string_view name = "MetricHistoryPoint";
  static constexpr auto fields = field_list(field("sampledAtMs", &T::sampled_at_ms), field("primary", &T::primary),
                                            field("secondary", &T::secondary));
};
template <>
struct Record<sr::MonitoringReading> {
  using T = sr::MonitoringReading;
  static constexpr std::string_view name = "MonitoringReading";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version),
                                            field("observedAtMs", &T::observed_at_ms),
                                            field("cpu", &T::cpu),
                                            field("memory", &T::memory),
                                            field("network", &T::network),
                                            field("disk", &T::disk),
                                            field("diskIo", &T::disk_io),
                                            field("interfaces", &T::interfaces),
                                            field("volumes", &T::volumes),
                                            field("cpuHistory", &T::cpu_history),
                                            field("networkHistory", &T::network_history),
                                            field("memoryHistory", &T::memory_history),
                                            field("diskIoHistory", &T::disk_io_history));
};
template <>
struct Record<sr::ResidentReading> {
  using T = sr::ResidentReading;
  using M = sr::MonitoringReading;
  static constexpr std::string_view name = "ResidentReading";
  static constexpr auto fields = field_list(field("revision", &T::revision),
                                            field("schemaVersion", &T::schema_version),
                                            field("observedAtMs", &T::observed_at_ms),
                                            field("cpu", &T::cpu),
                                            field("memory", &T::memory),
                                            field("network", &T::network),
                                            field("disk", &T::disk),
                                            field("diskIo", &T::disk_io),
                                            field("interfaces", &T::interfaces),
                                            field("volumes", &T::volumes),
                                            field("cpuHistory", &T::cpu_history),
                                            field("networkHistory", &T::network_history),
                                            field("memoryHistory", &T::memory_history),
                                            field("diskIoHistory", &T::disk_io_history));
};

}  // namespace quillmere::base::json
