#pragma once

// The Windows facilities behind the resident monitor's readers: performance counters (PDH),
// processor times, memory figures and the running processes, the IP Helper tables, and volume
// management. Each call stands for one Windows call and answers what it answers, so the readers'
// decisions (which counter, which fallback, which rows count, how tables pair) are made above
// them and tested over fakes. Texts are UTF-8 except where the readers must see the UTF-16 units
// themselves (interface aliases, process names), which are kept as Windows gives them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

// ---- performance counters ----

using PdhStatus = std::uint32_t;
using PdhHandle = std::uint64_t;

namespace pdh_status {
inline constexpr PdhStatus kSuccess = 0;
inline constexpr PdhStatus kMoreData = 0x800007D2;
inline constexpr PdhStatus kInvalidData = 0xC0000BC6;
inline constexpr PdhStatus kNoData = 0x800007D5;
inline constexpr PdhStatus kCounterNotFound = 0xC0000BB9;
// Counter states that carry a usable value.
inline constexpr std::uint32_t kValidData = 0;
inline constexpr std::uint32_t kNewData = 1;
}  // namespace pdh_status

struct PdhFormattedValue {
  PdhStatus status = pdh_status::kSuccess;  // the call's own status
  std::uint32_t counter_status = 0;         // the value's CStatus
  double value = 0;
};

// One answer of the raw counter array call: with an empty buffer it reports the bytes it needs
// (status kMoreData); with a buffer it fills it and reports how many items it wrote.
struct PdhRawArrayAnswer {
  PdhStatus status = pdh_status::kSuccess;
  std::uint32_t bytes = 0;
  std::uint32_t item_count = 0;
};

// The raw counter array's items as Windows lays them out on a 64-bit machine: 48 bytes each,
// the instance name's address first (a UTF-16 text somewhere in the same buffer), then the
// counter's CStatus at offset 8 and its first value (signed 64-bit) at offset 24.
inline constexpr std::size_t kPdhRawItemSize = 48;
inline constexpr std::size_t kPdhRawItemStatusOffset = 8;
inline constexpr std::size_t kPdhRawItemFirstValueOffset = 24;

class PerformanceCounters {
 public:
  virtual ~PerformanceCounters() = default;
  // A query on the live machine (no log file as data source).
  virtual std::expected<PdhHandle, PdhStatus> open_query() = 0;
  // Adds a counter by its English path, whatever the system's language.
  virtual std::expected<PdhHandle, PdhStatus> add_english_counter(PdhHandle query, std::string_view path) = 0;
  virtual PdhStatus collect(PdhHandle query) = 0;
  // The counter's value as a double.
  virtual PdhFormattedValue formatted_double(PdhHandle counter) = 0;
  // The raw value of every instance of a wildcard counter, written into `buffer` (see above).
  virtual PdhRawArrayAnswer raw_counter_array(PdhHandle counter, std::span<std::byte> buffer) = 0;
  virtual void close_query(PdhHandle query) = 0;
};

// ---- processor times and memory ----

// Cumulative times over all processors, in 100-nanosecond units; kernel time includes idle.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct PhysicalMemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Commit figures in pages.
struct PerformanceInformation {
  std::uint64_t commit_total = 0;
  std::uint64_t physical_total = 0;
  std::uint64_t page_size = 0;
};

struct RunningProcess {
  std::uint32_t pid = 0;
  std::u16string name;  // as Windows gives it, possibly ill-formed
  std::optional<std::string> executable;
  std::uint64_t working_set = 0;
};

class SystemFigures {
 public:
  virtual ~SystemFigures() = default;
  virtual std::uint32_t active_processor_group_count() = 0;
  // Nothing when the call fails.
  virtual std::optional<SystemTimes> system_times() = 0;
  virtual std::optional<PhysicalMemoryStatus> physical_memory() = 0;
  virtual std::optional<PerformanceInformation> performance_information() = 0;
  // Every running process, with its executable's path where it can be read.
  virtual std::vector<RunningProcess> processes() = 0;
};

// ---- IP Helper ----

inline constexpr std::uint16_t kAddressFamilyIpv4 = 2;
inline constexpr std::uint16_t kAddressFamilyIpv6 = 23;

struct IpForwardRow {
  std::uint16_t family = kAddressFamilyIpv4;
  std::uint8_t prefix_length = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
};

struct InterfaceGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

inline constexpr std::uint32_t kInterfaceTypeEthernet = 6;
inline constexpr std::uint32_t kInterfaceTypeWireless = 71;
inline constexpr std::uint32_t kOperStatusUp = 1;
// The interface alias field holds at most this many UTF-16 units.
inline constexpr std::size_t kInterfaceAliasUnits = 257;

struct InterfaceRow {
  std::uint32_t interface_index = 0;
  InterfaceGuid guid;
  std::u16string alias;  // the whole field as Windows filled it, NULs included
  std::uint32_t type = 0;
  bool hardware_interface = false;
  std::uint32_t oper_status = 0;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  // The route table of both address families; nothing when it cannot be read.
  virtual std::optional<std::vector<IpForwardRow>> forward_table() = 0;
  // The interface's own metric in one address family; nothing when the entry cannot be read.
  virtual std::optional<std::uint32_t> interface_metric(std::uint16_t family, std::uint32_t interface_index) = 0;
  // The interface table; nothing when the call fails or answers no table.
  virtual std::optional<std::vector<InterfaceRow>> interface_table() = 0;
};

// ---- volumes ----

inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
// Buffer sizes of the volume calls, in UTF-16 units.
inline constexpr std::size_t kLongPathUnits = 32768;
inline constexpr std::size_t kVolumeNameUnits = 128;

using VolumeSearch = std::uint64_t;

struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free_to_caller = 0;
};

class VolumeManagement {
 public:
  virtual ~VolumeManagement() = default;
  // The Windows directory.
  virtual WinResult<std::string> windows_directory() = 0;
  // The mount point that holds `path`.
  virtual std::optional<std::string> volume_path_name(std::string_view path) = 0;
  // The volume GUID path ("\\?\Volume{…}\") of a mount point.
  virtual std::optional<std::string> volume_name_for_mount_point(std::string_view mount_point) = 0;
  // The first volume and a search handle.
  virtual WinResult<std::pair<VolumeSearch, std::string>> find_first_volume() = 0;
  // The next volume; kNoMoreFiles (18) past the last one.
  virtual WinResult<std::string> find_next_volume(VolumeSearch search) = 0;
  virtual void find_volume_close(VolumeSearch search) = 0;
  // Every path the volume is mounted at; nothing when the call fails.
  virtual std::optional<std::vector<std::string>> volume_path_names(std::string_view volume_name) = 0;
  virtual std::uint32_t drive_type(std::string_view root_path) = 0;
  // The label; an empty text when it cannot be read or there is none.
  virtual std::string volume_label(std::string_view volume_name) = 0;
  virtual std::optional<VolumeSpace> disk_free_space(std::string_view path) = 0;
};

}  // namespace quillmere::platform::windows::api
