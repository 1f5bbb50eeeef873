#pragma once

// The other Windows readers of the resident monitor: memory with the running processes, the
// network interfaces with their default-route metrics, the volumes that can hold a user's files
// with their capacity, and the physical disks' byte counters. They return figures as Windows
// reports them, in the records the Linux readers also fill; rates, choices and history are the
// callers' business.
//
// Identities this host gives its records: an interface is named by its GUID in lowercase
// hexadecimal, 8-4-4-16 digits ("6b29fc40-ca47-1067-b31d00dd010662da"); a volume by its GUID
// path ("\\?\Volume{…}\"), so a volume keeps its identity when its drive letter changes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_resources/resource_sources.h"
#include "platform/windows/api/resource_counters.h"

namespace quillmere::platform::windows::system_resources {

using platform::system_resources::NativeDiskActivity;
using platform::system_resources::NativeMemorySnapshot;
using platform::system_resources::NativeNetworkInterface;
using platform::system_resources::NativeVolume;
using platform::system_resources::NativeVolumeCapacity;
using platform::system_resources::NetworkInterfaceKind;
using platform::system_resources::ProcessMemory;

// ---- the per-row steps ----

// One record per process, in the table's order; an ill-formed name keeps its readable part.
[[nodiscard]] std::vector<ProcessMemory> collect_process_memory(const std::vector<api::RunningProcess>& processes);

[[nodiscard]] std::string interface_guid_text(const api::InterfaceGuid& guid);
[[nodiscard]] NetworkInterfaceKind interface_kind(const api::InterfaceRow& row);
// One sample per row, in table order, appended to `into`.
void collect_network_interface_samples(const std::vector<api::InterfaceRow>& rows,
                                       const std::map<std::uint32_t, std::uint32_t>& default_route_metrics,
                                       std::vector<NativeNetworkInterface>& into);
// Per interface index, the lowest metric of its default routes (route plus interface metric).
[[nodiscard]] std::map<std::uint32_t, std::uint32_t> default_route_metrics(api::IpHelper& ip);

// The two counter tables by instance name, paired into one record per instance, in name order.
// Both must hold the same, non-zero number of instances, and every read instance a write one.
using DiskCounterTable = std::map<std::string, std::uint64_t>;
std::expected<std::vector<NativeDiskActivity>, error::PlatformError> pair_disk_activity_counters(
    DiskCounterTable reads, const DiskCounterTable& writes);

// The instances of a raw counter array written in `buffer` (its layout in resource_counters.h),
// "_Total" left out; nothing when an item points outside the buffer, is unterminated, carries a
// counter state other than valid or new, or a negative value.
[[nodiscard]] std::optional<DiskCounterTable> decode_raw_counter_array(std::span<const std::byte> buffer,
                                                                       std::uint32_t item_count);

// ---- the readers ----

// "system memory counters are unavailable"; `processes` present exactly when asked for.
std::expected<NativeMemorySnapshot, error::PlatformError> read_system_memory_counters(api::SystemFigures& system,
                                                                                      bool include_processes);
// Every row of the interface table, in its order. "network counters unavailable".
std::expected<std::vector<NativeNetworkInterface>, error::PlatformError> read_network_interface_counters(
    api::IpHelper& ip);
// The removable and fixed volumes that are mounted somewhere: the system volume first, then by
// GUID path. "volume capacity unavailable", never a partial list.
std::expected<std::vector<NativeVolume>, error::PlatformError> list_monitored_volumes(api::VolumeManagement& volumes);
std::expected<NativeVolumeCapacity, error::PlatformError> read_volume_capacity(api::VolumeManagement& volumes,
                                                                               const NativeVolume& volume);

inline constexpr std::uint32_t kMaxRawCounterArrayBytes = 4 * 1024 * 1024;

// The disk byte counters' query, kept open between reads by one worker; a failed read closes it
// and the next read opens a new one.
class DiskActivityQuery {
 public:
  explicit DiskActivityQuery(api::PerformanceCounters& counters) : counters_(counters) {}
  ~DiskActivityQuery() { close(); }
  DiskActivityQuery(const DiskActivityQuery&) = delete;
  DiskActivityQuery& operator=(const DiskActivityQuery&) = delete;

  // Every physical disk but the total, by instance name. "disk activity counters unavailable"
  // (Unsupported).
  std::expected<std::vector<NativeDiskActivity>, error::PlatformError> read();

  [[nodiscard]] bool is_open() const { return open_.has_value(); }

 private:
  struct Open {
    api::PdhHandle query = 0;
    api::PdhHandle reads = 0;
    api::PdhHandle writes = 0;
  };
  std::optional<DiskCounterTable> read_counter(api::PdhHandle counter);
  void close();

  api::PerformanceCounters& counters_;
  std::optional<Open> open_;
};

}  // namespace quillmere::platform::windows::system_resources
