#include "platform/system_resources/resource_sources.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "platform/linux/processes/process_memory.h"
#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::system_resources {

namespace fs = std::filesystem;
using linux::processes::parse_decimal;
using linux::processes::read_small_file;
using linux::processes::split_fields;

namespace {

PlatformError failure(error::PlatformErrorCode code, std::string text) {
  return error::make_platform_error(code, std::move(text));
}

fs::path under(const fs::path& root, std::string_view absolute) { return root / fs::path(absolute).relative_path(); }

bool add_checked(std::uint64_t& total, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += value;
  return true;
}

std::string trimmed_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// mountinfo and by-label names write a blank, a tab, a newline and a backslash as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// by-label names escape with \xHH.
std::string unescape_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec == std::errc() && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const auto fields = split_fields(line.substr(key.size() + 1));
    if (fields.empty()) return std::nullopt;
    const auto value = parse_decimal<std::uint64_t>(fields[0]);
    if (!value) return std::nullopt;
    const bool kilobytes = fields.size() > 1 && fields[1] == "kB";
    if (!kilobytes) return value;
    if (*value > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *value * 1024;
  }
  return std::nullopt;
}

void keep_lowest(std::map<std::string, std::uint32_t>& metrics, std::string name, std::uint32_t metric) {
  auto [at, inserted] = metrics.emplace(std::move(name), metric);
  if (!inserted) at->second = std::min(at->second, metric);
}

// The lowest metric of each interface's default routes, IPv4 and IPv6. Unreadable tables add nothing.
std::map<std::string, std::uint32_t> default_route_metrics(const fs::path& root) {
  std::map<std::string, std::uint32_t> metrics;
  if (const auto table = read_small_file(under(root, "/proc/net/route"))) {
    std::string_view text = *table;
    bool header = true;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (std::exchange(header, false)) continue;
      // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
      const auto fields = split_fields(line, " \t");
      if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
      if (const auto metric = parse_decimal<std::uint32_t>(fields[6]))
        keep_lowest(metrics, std::string(fields[0]), *metric);
    }
  }
  if (const auto table = read_small_file(under(root, "/proc/net/ipv6_route"))) {
    std::string_view text = *table;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      // destination prefix-length source prefix-length next-hop metric refcount use flags iface
      const auto fields = split_fields(line, " \t");
      if (fields.size() < 10 || fields[1] != "00" || fields[0] != std::string(32, '0')) continue;
      std::uint32_t metric = 0;
      const auto [ptr, ec] = std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), metric, 16);
      if (ec != std::errc() || ptr != fields[5].data() + fields[5].size()) continue;
      if (fields[9] == "lo") continue;  // the kernel's unreachable default sits on loopback
      keep_lowest(metrics, std::string(fields[9]), metric);
    }
  }
  return metrics;
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return trimmed_line(*text);
}

}  // namespace

std::expected<CpuSystemTimes, PlatformError> read_system_cpu_times(const fs::path& root) {
  const auto text = read_small_file(under(root, "/proc/stat"));
  const auto unavailable = [] {
    return std::unexpected(failure(error::PlatformErrorCode::OperationFailed, "cpu counters unavailable"));
  };
  if (!text || !text->starts_with("cpu ")) return unavailable();
  const auto fields = split_fields(std::string_view(*text).substr(0, text->find('\n')));
  // cpu user nice system idle iowait irq softirq steal [guest guest_nice] — guest time is
  // already inside user and nice.
  if (fields.size() < 5) return unavailable();
  std::uint64_t values[8] = {};
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    const auto value = parse_decimal<std::uint64_t>(fields[i]);
    if (!value) return unavailable();
    values[i - 1] = *value;
  }
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
  for (const std::size_t i : {0, 1, 2, 5, 6, 7}) {
    if (!add_checked(busy, values[i])) return unavailable();
  }
  if (!add_checked(idle, values[3]) || !add_checked(idle, values[4])) return unavailable();
  return CpuSystemTimes{busy, idle};
}

std::expected<NativeMemorySnapshot, PlatformError> read_system_memory_counters(bool include_processes,
                                                                               const fs::path& root) {
  const auto unavailable = [] {
    return std::unexpected(
        failure(error::PlatformErrorCode::OperationFailed, "system memory counters are unavailable"));
  };
  const auto text = read_small_file(under(root, "/proc/meminfo"));
  if (!text) return unavailable();
  const auto total = meminfo_bytes(*text, "MemTotal");
  if (!total || *total == 0) return unavailable();
  auto available = meminfo_bytes(*text, "MemAvailable");
  if (!available) available = meminfo_bytes(*text, "MemFree");
  if (!available) return unavailable();
  NativeMemorySnapshot snapshot;
  snapshot.total_bytes = *total;
  snapshot.free_bytes = std::min(*available, *total);
  snapshot.used_bytes = *total - snapshot.free_bytes;
  const auto swap_total = meminfo_bytes(*text, "SwapTotal").value_or(0);
  const auto swap_free = meminfo_bytes(*text, "SwapFree").value_or(0);
  snapshot.swap_used_bytes = swap_total > swap_free ? swap_total - swap_free : 0;
  if (include_processes) {
    auto processes = linux::processes::read_processes_memory(root);
    if (!processes) return unavailable();
    snapshot.processes = std::move(*processes);
  }
  return snapshot;
}

std::optional<ProcessMemory> read_process_memory(const host::ProcessIdentity& identity, const fs::path& root) {
  return linux::processes::read_process_memory_of(identity, root);
}

std::expected<std::vector<NativeNetworkInterface>, PlatformError> read_network_interface_counters(
    const fs::path& root) {
  const fs::path folder = under(root, "/sys/class/net");
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return std::unexpected(failure(error::PlatformErrorCode::OperationFailed, "network counters unavailable"));
  const auto metrics = default_route_metrics(root);
  std::vector<std::pair<std::uint64_t, NativeNetworkInterface>> found;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::unexpected(failure(error::PlatformErrorCode::OperationFailed, "network counters unavailable"));
    const fs::path at = entries->path();
    NativeNetworkInterface item;
    item.id = at.filename().string();
    item.name = item.id;
    const auto index =
        read_trimmed(at / "ifindex").and_then([](const std::string& t) { return parse_decimal<std::uint64_t>(t); });
    const auto operstate = read_trimmed(at / "operstate").value_or("down");
    const auto carrier = read_trimmed(at / "carrier").value_or("0");
    // Loopback and some tunnels never report "up" but carry traffic while their carrier is on.
    item.connected = operstate == "up" || (operstate == "unknown" && carrier == "1");
    item.physical = fs::exists(at / "device", ec);
    const auto type = read_trimmed(at / "type").value_or("");
    if (!item.physical) {
      item.kind = NetworkInterfaceKind::virtual_interface;
    } else if (fs::exists(at / "wireless", ec) || fs::exists(at / "phy80211", ec)) {
      item.kind = NetworkInterfaceKind::wifi;
    } else if (type == "1") {
      item.kind = NetworkInterfaceKind::ethernet;
    } else {
      item.kind = NetworkInterfaceKind::other;
    }
    if (const auto metric = metrics.find(item.id); metric != metrics.end()) item.default_route_metric = metric->second;
    if (item.connected) {
      const auto received = read_trimmed(at / "statistics/rx_bytes").and_then([](const std::string& t) {
        return parse_decimal<std::uint64_t>(t);
      });
      const auto sent = read_trimmed(at / "statistics/tx_bytes").and_then([](const std::string& t) {
        return parse_decimal<std::uint64_t>(t);
      });
      if (received && sent) item.counters = NetworkCounters{*received, *sent};
    }
    found.emplace_back(index.value_or(std::numeric_limits<std::uint64_t>::max()), std::move(item));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
  });
  std::vector<NativeNetworkInterface> list;
  list.reserve(found.size());
  for (auto& [index, item] : found) list.push_back(std::move(item));
  return list;
}

std::expected<std::vector<NativeVolume>, PlatformError> list_monitored_volumes(const fs::path& root) {
  const auto text = read_small_file(under(root, "/proc/self/mountinfo"));
  if (!text) return std::unexpected(failure(error::PlatformErrorCode::OperationFailed, "volume capacity unavailable"));
  // File systems that are never a user's disk: optical media and compressed images.
  static const std::set<std::string_view> kSkippedTypes{"iso9660", "udf", "squashfs", "erofs"};
  // Labels by device file name.
  std::map<std::string, std::string> labels;
  std::error_code ec;
  const fs::path by_label = under(root, "/dev/disk/by-label");
  for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    labels.emplace(target.filename().string(), unescape_hex(it->path().filename().string()));
  }
  std::set<std::string> devices_seen;
  std::vector<NativeVolume> volumes;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const auto fields = split_fields(line, " ");
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 7 || dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string_view device_number = fields[2];
    const std::string_view mount_root = fields[3];
    const std::string mount_point = unescape_octal(fields[4]);
    const std::string_view type = *(dash + 1);
    const std::string source = unescape_octal(*(dash + 2));
    if (!source.starts_with("/dev/") || source.starts_with("/dev/loop") || kSkippedTypes.contains(type)) continue;
    // A bind mount of a folder shows part of a volume already listed.
    if (mount_root != "/") continue;
    if (!devices_seen.insert(std::string(device_number)).second) continue;
    NativeVolume volume;
    volume.volume_name = source + " on " + mount_point;
    volume.mount_path = mount_point;
    volume.is_system = mount_point == "/";
    const auto label = labels.find(fs::path(source).filename().string());
    volume.display_name = label != labels.end() ? label->second + " (" + mount_point + ")" : mount_point;
    volumes.push_back(std::move(volume));
  }
  std::stable_sort(volumes.begin(), volumes.end(), [](const NativeVolume& a, const NativeVolume& b) {
    if (a.is_system != b.is_system) return a.is_system;
    return a.volume_name < b.volume_name;
  });
  return volumes;
}

std::expected<NativeVolumeCapacity, PlatformError> read_volume_capacity(const NativeVolume& volume,
                                                                        const fs::path& root) {
  struct statvfs figures {};
  const fs::path at = under(root, volume.mount_path);
  if (::statvfs(at.c_str(), &figures) != 0) {
    return std::unexpected(failure(error::PlatformErrorCode::OperationFailed, "volume capacity unavailable"));
  }
  return volume_capacity_from_blocks(figures.f_frsize ? figures.f_frsize : figures.f_bsize, figures.f_blocks,
                                     figures.f_bfree, figures.f_bavail);
}

NativeVolumeCapacity volume_capacity_from_blocks(std::uint64_t unit, std::uint64_t blocks, std::uint64_t free_blocks,
                                                 std::uint64_t available_blocks) {
  // The blocks kept for the superuser are neither used nor available to the user: they stay in
  // the size but out of the used share, which is of used and available alone, as df's "Use%".
  free_blocks = std::min(free_blocks, blocks);
  available_blocks = std::min(available_blocks, free_blocks);
  return NativeVolumeCapacity{blocks * unit, available_blocks * unit, (blocks - free_blocks) * unit};
}

std::expected<std::vector<NativeDiskActivity>, PlatformError> read_disk_activity(const fs::path& root) {
  const auto unavailable = [] {
    return std::unexpected(failure(error::PlatformErrorCode::Unsupported, "disk activity counters unavailable"));
  };
  const auto text = read_small_file(under(root, "/proc/diskstats"));
  if (!text) return unavailable();
  const fs::path blocks = under(root, "/sys/block");
  // Sectors in /proc/diskstats are always 512 bytes, whatever the device's own sector size.
  constexpr std::uint64_t kSector = 512;
  std::map<std::string, NativeDiskActivity> disks;
  std::string_view rest = *text;
  std::error_code ec;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    const auto fields = split_fields(line, " \t");
    if (fields.size() < 10) continue;
    const std::string name(fields[2]);
    // Whole disks backed by a device; partitions, loop, RAM and mapped devices would count the
    // same bytes twice or count none.
    if (name.find('/') != std::string::npos || !fs::exists(blocks / name / "device", ec)) continue;
    const auto read = parse_decimal<std::uint64_t>(fields[5]);
    const auto written = parse_decimal<std::uint64_t>(fields[9]);
    if (!read || !written) return unavailable();
    disks[name] = NativeDiskActivity{name, *read * kSector, *written * kSector};
  }
  if (disks.empty()) return unavailable();
  std::vector<NativeDiskActivity> list;
  for (auto& [name, disk] : disks) list.push_back(std::move(disk));
  return list;
}

bool platform_memory_release_supported() { return false; }

std::expected<void, PlatformError> platform_release_memory(const ReleasePolicy&) {
  return std::unexpected(
      failure(error::PlatformErrorCode::Unsupported, "working-set trimming is not available on this platform"));
}

}  // namespace quillmere::platform::system_resources
