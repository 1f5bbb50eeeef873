#include "platform/windows/system_resources/resource_readers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/text/utf16.h"

namespace quillmere::platform::windows::system_resources {

namespace {

using error::PlatformErrorCode;

error::PlatformError failure(PlatformErrorCode code, std::string_view diagnostic) {
  return error::make_platform_error(code, std::string(diagnostic));
}

constexpr std::string_view kMemoryUnavailable = "system memory counters are unavailable";
constexpr std::string_view kNetworkUnavailable = "network counters unavailable";
constexpr std::string_view kVolumesUnavailable = "volume capacity unavailable";
constexpr std::string_view kDiskActivityUnavailable = "disk activity counters unavailable";

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

template <typename T>
T load(std::span<const std::byte> buffer, std::size_t offset) {
  T value;
  std::memcpy(&value, buffer.data() + offset, sizeof(T));
  return value;
}

}  // namespace

// ---- the per-row steps ----

std::vector<ProcessMemory> collect_process_memory(const std::vector<api::RunningProcess>& processes) {
  std::vector<ProcessMemory> records;
  records.reserve(processes.size());
  for (const auto& process : processes) {
    ProcessMemory record;
    record.pid = process.pid;
    record.name = text::utf16_to_utf8(process.name);
    if (process.executable) record.executable = std::filesystem::path(*process.executable);
    record.resident_bytes = process.working_set;
    records.push_back(std::move(record));
  }
  return records;
}

std::string interface_guid_text(const api::InterfaceGuid& guid) {
  std::string text = fmt::format("{:08x}-{:04x}-{:04x}-", guid.data1, guid.data2, guid.data3);
  for (const auto byte : guid.data4) text += fmt::format("{:02x}", byte);
  return text;
}

NetworkInterfaceKind interface_kind(const api::InterfaceRow& row) {
  if (!row.hardware_interface) return NetworkInterfaceKind::virtual_interface;
  if (row.type == api::kInterfaceTypeEthernet) return NetworkInterfaceKind::ethernet;
  if (row.type == api::kInterfaceTypeWireless) return NetworkInterfaceKind::wifi;
  return NetworkInterfaceKind::other;
}

void collect_network_interface_samples(const std::vector<api::InterfaceRow>& rows,
                                       const std::map<std::uint32_t, std::uint32_t>& default_route_metrics,
                                       std::vector<NativeNetworkInterface>& into) {
  for (const auto& row : rows) {
    NativeNetworkInterface sample;
    sample.id = interface_guid_text(row.guid);
    std::u16string_view alias(row.alias);
    alias = alias.substr(0, std::min(alias.find(u'\0'), api::kInterfaceAliasUnits));
    sample.name = text::utf16_to_utf8(alias);
    sample.kind = interface_kind(row);
    sample.connected = row.oper_status == api::kOperStatusUp;
    sample.physical = row.hardware_interface;
    if (const auto metric = default_route_metrics.find(row.interface_index); metric != default_route_metrics.end()) {
      sample.default_route_metric = metric->second;
    }
    if (sample.connected) {
      sample.counters = platform::system_resources::NetworkCounters{.received_bytes = row.in_octets,
                                                                    .sent_bytes = row.out_octets};
    }
    into.push_back(std::move(sample));
  }
}

std::map<std::uint32_t, std::uint32_t> default_route_metrics(api::IpHelper& ip) {
  std::map<std::uint32_t, std::uint32_t> metrics;
  // Without a route table every interface simply has no default route.
  const auto routes = ip.forward_table();
  if (!routes) return metrics;
  for (const auto& route : *routes) {
    if (route.prefix_length != 0) continue;
    const auto interface_metric = ip.interface_metric(route.family, route.interface_index);
    const auto effective = interface_metric ? saturating_add(route.metric, *interface_metric) : route.metric;
    const auto [entry, added] = metrics.try_emplace(route.interface_index, effective);
    if (!added) entry->second = std::min(entry->second, effective);
  }
  return metrics;
}

std::expected<std::vector<NativeDiskActivity>, error::PlatformError> pair_disk_activity_counters(
    DiskCounterTable reads, const DiskCounterTable& writes) {
  if (reads.empty() || reads.size() != writes.size()) {
    return std::unexpected(failure(PlatformErrorCode::Unsupported, kDiskActivityUnavailable));
  }
  std::vector<NativeDiskActivity> samples;
  samples.reserve(reads.size());
  for (auto& [instance, read_bytes] : reads) {
    const auto written = writes.find(instance);
    if (written == writes.end()) {
      return std::unexpected(failure(PlatformErrorCode::Unsupported, kDiskActivityUnavailable));
    }
    samples.push_back(
        NativeDiskActivity{.instance = instance, .read_bytes = read_bytes, .write_bytes = written->second});
  }
  return samples;
}

std::optional<DiskCounterTable> decode_raw_counter_array(std::span<const std::byte> buffer,
                                                         std::uint32_t item_count) {
  if (item_count > buffer.size() / api::kPdhRawItemSize) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto end = start + buffer.size();
  DiskCounterTable table;
  for (std::uint32_t i = 0; i < item_count; ++i) {
    const auto item = static_cast<std::size_t>(i) * api::kPdhRawItemSize;
    // The name is a pointer into the same buffer, written by the system; it is checked before
    // anything is read through it.
    const auto name_at = static_cast<std::uintptr_t>(load<std::uint64_t>(buffer, item));
    if (name_at < start || name_at >= end || name_at % 2 != 0) return std::nullopt;
    std::u16string name;
    bool terminated = false;
    for (auto at = static_cast<std::size_t>(name_at - start); at + 2 <= buffer.size(); at += 2) {
      const auto unit = load<char16_t>(buffer, at);
      if (unit == u'\0') {
        terminated = true;
        break;
      }
      name.push_back(unit);
    }
    if (!terminated) return std::nullopt;
    if (name == u"_Total") continue;
    const auto status = load<std::uint32_t>(buffer, item + api::kPdhRawItemStatusOffset);
    const auto value = load<std::int64_t>(buffer, item + api::kPdhRawItemFirstValueOffset);
    if ((status != api::pdh_status::kValidData && status != api::pdh_status::kNewData) || value < 0) {
      return std::nullopt;
    }
    table.insert_or_assign(text::utf16_to_utf8(name), static_cast<std::uint64_t>(value));
  }
  return table;
}

// ---- the readers ----

std::expected<NativeMemorySnapshot, error::PlatformError> read_system_memory_counters(api::SystemFigures& system,
                                                                                      bool include_processes) {
  const auto physical = system.physical_memory().value_or(api::PhysicalMemoryStatus{});
  if (physical.total == 0) return std::unexpected(failure(PlatformErrorCode::OperationFailed, kMemoryUnavailable));
  NativeMemorySnapshot snapshot;
  snapshot.total_bytes = physical.total;
  snapshot.free_bytes = std::min(physical.available, physical.total);
  snapshot.used_bytes = physical.total - snapshot.free_bytes;
  // Memory committed beyond what physical memory holds has to live in the paging file.
  if (const auto commit = system.performance_information(); commit && commit->commit_total > commit->physical_total) {
    const auto pages = commit->commit_total - commit->physical_total;
    snapshot.swap_used_bytes =
        commit->page_size != 0 && pages > std::numeric_limits<std::uint64_t>::max() / commit->page_size
            ? std::numeric_limits<std::uint64_t>::max()
            : pages * commit->page_size;
  }
  if (include_processes) snapshot.processes = collect_process_memory(system.processes());
  return snapshot;
}

std::expected<std::vector<NativeNetworkInterface>, error::PlatformError> read_network_interface_counters(
    api::IpHelper& ip) {
  const auto metrics = default_route_metrics(ip);
  const auto rows = ip.interface_table();
  if (!rows) return std::unexpected(failure(PlatformErrorCode::OperationFailed, kNetworkUnavailable));
  std::vector<NativeNetworkInterface> interfaces;
  interfaces.reserve(rows->size());
  collect_network_interface_samples(*rows, metrics, interfaces);
  return interfaces;
}

std::expected<std::vector<NativeVolume>, error::PlatformError> list_monitored_volumes(api::VolumeManagement& volumes) {
  const auto unavailable = [] { return std::unexpected(failure(PlatformErrorCode::OperationFailed, kVolumesUnavailable)); };
  const auto windows = volumes.windows_directory();
  if (!windows || windows->empty() || text::utf8_to_utf16(*windows).size() >= api::kLongPathUnits) return unavailable();
  const auto system_mount = volumes.volume_path_name(*windows);
  if (!system_mount) return unavailable();
  const auto system_volume = volumes.volume_name_for_mount_point(*system_mount);
  if (!system_volume) return unavailable();

  auto first = volumes.find_first_volume();
  if (!first) return unavailable();
  const auto [search, first_name] = *first;
  std::vector<NativeVolume> listed;
  std::optional<std::string> name = first_name;
  bool failed = false;
  while (name) {
    const auto mounts = volumes.volume_path_names(*name);
    if (mounts && !mounts->empty()) {
      const auto& mount = mounts->front();
      // Only volumes that can hold the user's files: no optical drives, network shares or RAM disks.
      const auto type = volumes.drive_type(mount);
      if (type == api::kDriveRemovable || type == api::kDriveFixed) {
        const auto label = volumes.volume_label(*name);
        listed.push_back(NativeVolume{.volume_name = *name,
                                      .display_name = label.empty() ? mount : label + " (" + mount + ")",
                                      .mount_path = mount,
                                      .is_system = *name == *system_volume});
      }
    }
    auto next = volumes.find_next_volume(search);
    if (next) {
      name = std::move(*next);
    } else {
      failed = next.error() != api::win_status::kNoMoreFiles;
      name.reset();
    }
  }
  volumes.find_volume_close(search);
  if (failed) return unavailable();
  std::ranges::stable_sort(listed, [](const NativeVolume& a, const NativeVolume& b) {
    if (a.is_system != b.is_system) return a.is_system;
    return a.volume_name < b.volume_name;
  });
  return listed;
}

std::expected<NativeVolumeCapacity, error::PlatformError> read_volume_capacity(api::VolumeManagement& volumes,
                                                                               const NativeVolume& volume) {
  const auto space = volumes.disk_free_space(volume.volume_name);
  if (!space) return std::unexpected(failure(PlatformErrorCode::OperationFailed, kVolumesUnavailable));
  // What this user cannot fill counts as used, as Explorer counts it.
  return NativeVolumeCapacity{.total_bytes = space->total,
                              .free_bytes = space->free_to_caller,
                              .used_bytes = space->total - std::min(space->free_to_caller, space->total)};
}

// ---- disk activity ----

void DiskActivityQuery::close() {
  if (open_) counters_.close_query(open_->query);
  open_.reset();
}

std::optional<DiskCounterTable> DiskActivityQuery::read_counter(api::PdhHandle counter) {
  const auto needed = counters_.raw_counter_array(counter, {});
  if (needed.status != api::pdh_status::kMoreData || needed.bytes == 0 || needed.bytes > kMaxRawCounterArrayBytes) {
    return std::nullopt;
  }
  // Whole 8-byte words, so the items' 64-bit fields are aligned as the system lays them out.
  std::vector<std::uint64_t> words((needed.bytes + 7) / 8, 0);
  const std::span<std::byte> buffer(reinterpret_cast<std::byte*>(words.data()), words.size() * 8);
  const auto filled = counters_.raw_counter_array(counter, buffer);
  if (filled.status != api::pdh_status::kSuccess) return std::nullopt;
  return decode_raw_counter_array(buffer, filled.item_count);
}

std::expected<std::vector<NativeDiskActivity>, error::PlatformError> DiskActivityQuery::read() {
  const auto unavailable = [] { return std::unexpected(failure(PlatformErrorCode::Unsupported, kDiskActivityUnavailable)); };
  if (!open_) {
    const auto query = counters_.open_query();
    if (!query) return unavailable();
    const auto counter_path = [](std::string_view direction) {
      return fmt::format("\\PhysicalDisk(*)\\Disk {} Bytes/sec", direction);
    };
    const auto reads = counters_.add_english_counter(*query, counter_path("Read"));
    const auto writes = reads ? counters_.add_english_counter(*query, counter_path("Write")) : reads;
    if (!reads || !writes) {
      counters_.close_query(*query);
      return unavailable();
    }
    open_ = Open{.query = *query, .reads = *reads, .writes = *writes};
  }
  // Any failure starts over with a new query: a disk that came or went can leave the old one
  // answering for instances that no longer exist.
  if (counters_.collect(open_->query) != api::pdh_status::kSuccess) {
    close();
    return unavailable();
  }
  auto reads = read_counter(open_->reads);
  auto writes = reads ? read_counter(open_->writes) : std::nullopt;
  if (!reads || !writes) {
    close();
    return unavailable();
  }
  auto paired = pair_disk_activity_counters(std::move(*reads), *writes);
  if (!paired) close();
  return paired;
}

}  // namespace quillmere::platform::windows::system_resources
