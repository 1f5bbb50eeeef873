#pragma once

// The machine's load as /proc and /sys show it: processor times, memory and swap, the running
// processes' resident memory, network interfaces with their byte counters and default routes,
// the local volumes with their capacity, and the byte counters of the physical disks. Every
// reader takes the folder that holds `proc/`, `sys/` and `dev/` ("/" on the running machine), so
// tests read fake trees. Figures are returned as the kernel reports them: rates, percentages and
// choices are the caller's business.
//
// Identities this host gives its records: a network interface is named by its interface name
// ("eth0"); a volume by its device and mount point ("/dev/sda1 on /"), so the same disk mounted
// elsewhere, or another disk mounted at the same place, is another volume.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/system_resources/program_hosts.h"

namespace quillmere::platform::system_resources {

// A processor figure. This host gives cumulative times only; the other two forms belong to
// sources that compute a percentage themselves.
struct CpuPercent {
  double percent = 0;
  std::uint64_t interval_ms = 0;
};
struct CpuBaseline {};
// Cumulative clock ticks since boot over all processors: busy is every state but idle and
// waiting for input/output.
struct CpuSystemTimes {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
};
using CpuSourceReading = std::variant<CpuPercent, CpuBaseline, CpuSystemTimes>;

struct ProcessMemory {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::filesystem::path> executable;
  std::uint64_t resident_bytes = 0;
  // Clock ticks after boot at which the process started (with the id, its exact identity).
  std::uint64_t start_time = 0;
  // Only for an executable that runs other programs (program_hosts.h): what this process runs, read
  // from its command line (bounded by kMaxProgramArguments and kMaxProgramArgumentBytes) and its
  // working folder. An executable that only ever lived in memory names no file another process
  // could be matched by, so it gets a program without a key too: the process stands alone.
  std::optional<HostedProgram> program{};
  // The file the process runs and its mount namespace; nothing when they cannot be read, and then
  // nothing tells the process's program apart from another one at the same path.
  std::optional<host::ExecutableIdentity> executable_identity{};
};

inline constexpr std::size_t kMaxProgramArguments = 64;
inline constexpr std::size_t kMaxProgramArgumentBytes = 16 * 1024;

struct NativeMemorySnapshot {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // total − available
  std::uint64_t free_bytes = 0;  // available
  // Swap in use: SwapTotal − SwapFree. Memory committed beyond RAM is not swap use.
  std::uint64_t swap_used_bytes = 0;
  std::optional<std::vector<ProcessMemory>> processes;
};

enum class NetworkInterfaceKind : std::uint8_t { ethernet, wifi, virtual_interface, other };

struct NetworkCounters {
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
};

struct NativeNetworkInterface {
  std::string id;  // the interface name
  std::string name;
  NetworkInterfaceKind kind = NetworkInterfaceKind::other;
  bool connected = false;
  bool physical = false;  // backed by a device
  std::optional<std::uint32_t> default_route_metric;
  std::optional<NetworkCounters> counters;  // only when connected and readable
};

struct NativeVolume {
  std::string volume_name;   // "<device> on <mount point>"
  std::string display_name;  // "<label> (<mount point>)" or the mount point
  std::string mount_path;
  bool is_system = false;  // mounted at "/"
};

struct NativeVolumeCapacity {
  std::uint64_t total_bytes = 0;  // the volume's size
  std::uint64_t free_bytes = 0;   // available to this user
  // Taken by files. Used and available together may fall short of the size (blocks kept for the
  // superuser, room the device cannot give), so the used share is of the two, not of the size.
  std::uint64_t used_bytes = 0;
};

struct NativeDiskActivity {
  std::string instance;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

using error::PlatformError;

// "cpu counters unavailable" (OperationFailed).
std::expected<CpuSystemTimes, PlatformError> read_system_cpu_times(const std::filesystem::path& root = "/");
// "system memory counters are unavailable" (OperationFailed); `processes` present exactly when asked.
std::expected<NativeMemorySnapshot, PlatformError> read_system_memory_counters(bool include_processes,
                                                                               const std::filesystem::path& root = "/");
// The one process of this exact identity, read as the reading with processes reads it; nothing when
// it has ended or its id now names another process.
std::optional<ProcessMemory> read_process_memory(const host::ProcessIdentity& identity,
                                                 const std::filesystem::path& root = "/");
// Every interface, in interface-index order. "network counters unavailable" (OperationFailed).
std::expected<std::vector<NativeNetworkInterface>, PlatformError> read_network_interface_counters(
    const std::filesystem::path& root = "/");
// The local block-device file systems (no loop devices, no optical discs, no network shares, one
// entry per device): the system volume first, then by id. "volume capacity unavailable".
std::expected<std::vector<NativeVolume>, PlatformError> list_monitored_volumes(const std::filesystem::path& root = "/");
std::expected<NativeVolumeCapacity, PlatformError> read_volume_capacity(const NativeVolume& volume,
                                                                        const std::filesystem::path& root = "/");
// Capacity as `df` gives it: the size is every block of the file system, what is used is what no
// longer is free, and what is available is what this user may still fill.
NativeVolumeCapacity volume_capacity_from_blocks(std::uint64_t unit, std::uint64_t blocks, std::uint64_t free_blocks,
                                                 std::uint64_t available_blocks);
// The whole physical disks, by name. "disk activity counters unavailable" (Unsupported).
std::expected<std::vector<NativeDiskActivity>, PlatformError> read_disk_activity(
    const std::filesystem::path& root = "/");

// Working-set trimming has no counterpart here: always Unsupported, nothing touched.
struct ReleasePolicy {
  std::vector<std::string> exclusions;
  bool skip_foreground = false;
};
std::expected<void, PlatformError> platform_release_memory(const ReleasePolicy& policy);
// Whether `platform_release_memory` can do anything here, so the page can say so before it is asked.
[[nodiscard]] bool platform_memory_release_supported();

}  // namespace quillmere::platform::system_resources
