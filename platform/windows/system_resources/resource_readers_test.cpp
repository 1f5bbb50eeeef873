#include "platform/windows/system_resources/resource_readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace quillmere::platform::windows::system_resources {
namespace {

using platform::system_resources::NetworkCounters;

error::PlatformError refusal(error::PlatformErrorCode code, std::string_view diagnostic) {
  return error::make_platform_error(code, std::string(diagnostic));
}

// ---- memory ----

class MemoryFigures : public api::SystemFigures {
 public:
  std::optional<api::PhysicalMemoryStatus> physical = api::PhysicalMemoryStatus{8000, 3000};
  std::optional<api::PerformanceInformation> commit = api::PerformanceInformation{2500, 2000, 4096};
  std::vector<api::RunningProcess> running;
  int listed = 0;
  std::uint32_t active_processor_group_count() override { return 1; }
  std::optional<api::SystemTimes> system_times() override { return std::nullopt; }
  std::optional<api::PhysicalMemoryStatus> physical_memory() override { return physical; }
  std::optional<api::PerformanceInformation> performance_information() override { return commit; }
  std::vector<api::RunningProcess> processes() override {
    ++listed;
    return running;
  }
};

TEST(WindowsMemoryReader, TotalsCommitBeyondPhysicalMemoryAndProcessesOnlyWhenAsked) {
  MemoryFigures system;
  system.running = {{4, u"System", std::nullopt, 1024},
                    {4711, std::u16string(u"ed") + char16_t(0xD800) + u"it.exe", "C:\\Tools\\edit.exe", 5 << 20}};

  const auto plain = read_system_memory_counters(system, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->total_bytes, 8000u);
  EXPECT_EQ(plain->free_bytes, 3000u);
  EXPECT_EQ(plain->used_bytes, 5000u);
  EXPECT_EQ(plain->swap_used_bytes, 500u * 4096u);
  EXPECT_FALSE(plain->processes);
  EXPECT_EQ(system.listed, 0);

  const auto detailed = read_system_memory_counters(system, true);
  ASSERT_TRUE(detailed && detailed->processes);
  ASSERT_EQ(detailed->processes->size(), 2u);
  const auto& system_process = detailed->processes->at(0);
  EXPECT_EQ(system_process.pid, 4u);
  EXPECT_EQ(system_process.name, "System");
  EXPECT_FALSE(system_process.executable) << "a process whose program is unknown has no path";
  const auto& editor = detailed->processes->at(1);
  EXPECT_EQ(editor.name, "ed\xEF\xBF\xBDit.exe") << "an unpaired surrogate is replaced, the rest kept";
  EXPECT_EQ(editor.executable, std::filesystem::path("C:\\Tools\\edit.exe"));
  EXPECT_EQ(editor.resident_bytes, 5u << 20);

  // Commit within physical memory is no paging-file use; missing commit figures neither.
  system.commit = api::PerformanceInformation{1500, 2000, 4096};
  EXPECT_EQ(read_system_memory_counters(system, false)->swap_used_bytes, 0u);
  system.commit.reset();
  EXPECT_EQ(read_system_memory_counters(system, false)->swap_used_bytes, 0u);

  const auto unavailable = refusal(error::PlatformErrorCode::OperationFailed, "system memory counters are unavailable");
  system.physical = api::PhysicalMemoryStatus{0, 0};
  EXPECT_EQ(read_system_memory_counters(system, true).error(), unavailable);
  system.physical.reset();
  EXPECT_EQ(read_system_memory_counters(system, true).error(), unavailable);
}

// ---- network ----

class FakeIpHelper : public api::IpHelper {
 public:
  std::optional<std::vector<api::IpForwardRow>> routes = std::vector<api::IpForwardRow>{};
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> interface_metrics;
  std::optional<std::vector<api::InterfaceRow>> rows = std::vector<api::InterfaceRow>{};
  std::optional<std::vector<api::IpForwardRow>> forward_table() override { return routes; }
  std::optional<std::uint32_t> interface_metric(std::uint16_t family, std::uint32_t index) override {
    const auto found = interface_metrics.find({family, index});
    if (found == interface_metrics.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::vector<api::InterfaceRow>> interface_table() override { return rows; }
};

api::InterfaceRow interface_row(std::uint32_t index, std::u16string alias, std::uint32_t type, bool hardware,
                                bool up) {
  api::InterfaceRow row;
  row.interface_index = index;
  row.guid = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, static_cast<std::uint8_t>(index)}};
  row.alias = std::move(alias);
  row.type = type;
  row.hardware_interface = hardware;
  row.oper_status = up ? api::kOperStatusUp : 2;
  row.in_octets = 1000 + index;
  row.out_octets = 2000 + index;
  return row;
}

TEST(WindowsNetworkReader, EveryRowIsKeptWithItsKindGuidAndLowestDefaultRoute) {
  FakeIpHelper ip;
  std::u16string padded(api::kInterfaceAliasUnits, u'\0');
  padded.replace(0, 8, u"Ethernet");
  std::u16string unterminated(api::kInterfaceAliasUnits + 3, u'x');
  ip.rows = std::vector<api::InterfaceRow>{
      interface_row(1, padded, api::kInterfaceTypeEthernet, true, true),
      interface_row(2, u"Wi-Fi", api::kInterfaceTypeWireless, true, false),
      interface_row(3, u"vEthernet", api::kInterfaceTypeWireless, false, true),
      interface_row(4, std::u16string(u"Mobile") + char16_t(0xDC00), 243, true, true),
      interface_row(5, unterminated, api::kInterfaceTypeEthernet, true, true),
  };
  const auto max = std::numeric_limits<std::uint32_t>::max();
  ip.routes = std::vector<api::IpForwardRow>{
      {api::kAddressFamilyIpv4, 0, 1, 25},   // + 10 = 35
      {api::kAddressFamilyIpv6, 0, 1, 5},    // + 50 = 55
      {api::kAddressFamilyIpv4, 24, 1, 1},   // not a default route
      {api::kAddressFamilyIpv4, 0, 2, 40},   // its interface entry cannot be read: 40 alone
      {api::kAddressFamilyIpv4, 0, 4, 100},  // saturates
  };
  ip.interface_metrics = {{{api::kAddressFamilyIpv4, 1}, 10}, {{api::kAddressFamilyIpv6, 1}, 50},
                          {{api::kAddressFamilyIpv4, 4}, max - 5}};

  const auto interfaces = read_network_interface_counters(ip);
  ASSERT_TRUE(interfaces);
  ASSERT_EQ(interfaces->size(), 5u);
  struct Expected {
    std::string id;
    std::string name;
    NetworkInterfaceKind kind;
    bool connected;
    bool physical;
    std::optional<std::uint32_t> metric;
  };
  const std::vector<Expected> expected{
      {"6b29fc40-ca47-1067-b31d00dd01066201", "Ethernet", NetworkInterfaceKind::ethernet, true, true, 35},
      {"6b29fc40-ca47-1067-b31d00dd01066202", "Wi-Fi", NetworkInterfaceKind::wifi, false, true, 40},
      {"6b29fc40-ca47-1067-b31d00dd01066203", "vEthernet", NetworkInterfaceKind::virtual_interface, true, false,
       std::nullopt},
      {"6b29fc40-ca47-1067-b31d00dd01066204", "Mobile\xEF\xBF\xBD", NetworkInterfaceKind::other, true, true, max},
      {"6b29fc40-ca47-1067-b31d00dd01066205", std::string(api::kInterfaceAliasUnits, 'x'),
       NetworkInterfaceKind::ethernet, true, true, std::nullopt},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = interfaces->at(i);
    const auto& want = expected[i];
    EXPECT_EQ(got.id, want.id) << i;
    EXPECT_EQ(got.name, want.name) << i;
    EXPECT_EQ(got.kind, want.kind) << i;
    EXPECT_EQ(got.connected, want.connected) << i;
    EXPECT_EQ(got.physical, want.physical) << i;
    EXPECT_EQ(got.default_route_metric, want.metric) << i;
    // Only an interface that is up carries byte counters.
    EXPECT_EQ(got.counters.has_value(), want.connected) << i;
    if (got.counters) {
      EXPECT_EQ(got.counters->received_bytes, 1001 + i) << i;
      EXPECT_EQ(got.counters->sent_bytes, 2001 + i) << i;
    }
  }

  // The id is 8-4-4-16 digits, zero-padded.
  EXPECT_EQ(interface_guid_text({0x0000000A, 0x000B, 0x000C, {0, 1, 2, 3, 4, 5, 6, 7}}),
            "0000000a-000b-000c-0001020304050607");

  // Without a route table nobody has a default route; without an interface table nothing is read.
  ip.routes.reset();
  const auto without_routes = read_network_interface_counters(ip);
  ASSERT_TRUE(without_routes);
  for (const auto& entry : *without_routes) EXPECT_FALSE(entry.default_route_metric);
  ip.rows.reset();
  EXPECT_EQ(read_network_interface_counters(ip).error(),
            refusal(error::PlatformErrorCode::OperationFailed, "network counters unavailable"));
}

// ---- volumes ----

class FakeVolumes : public api::VolumeManagement {
 public:
  struct Volume {
    std::string name;
    std::optional<std::vector<std::string>> mounts;
    std::uint32_t type = api::kDriveFixed;
    std::string label;
  };
  api::WinResult<std::string> windows = std::string("C:\\Windows");
  std::vector<Volume> volumes;
  api::WinStatus first_failure = 0;
  std::optional<std::size_t> next_fails_after;
  api::WinStatus next_failure = api::win_status::kAccessDenied;
  int searches_open = 0;

  api::WinResult<std::string> windows_directory() override { return windows; }
  std::optional<std::string> volume_path_name(std::string_view path) override {
    if (path.starts_with("C:\\")) return "C:\\";
    return std::nullopt;
  }
  std::optional<std::string> volume_name_for_mount_point(std::string_view mount) override {
    for (const auto& volume : volumes)
      if (volume.mounts && !volume.mounts->empty() && volume.mounts->front() == mount) return volume.name;
    return std::nullopt;
  }
  api::WinResult<std::pair<api::VolumeSearch, std::string>> find_first_volume() override {
    if (first_failure != 0) return std::unexpected(first_failure);
    if (volumes.empty()) return std::unexpected(api::win_status::kNoMoreFiles);
    ++searches_open;
    position_ = 1;
    return std::pair<api::VolumeSearch, std::string>{7, volumes.front().name};
  }
  api::WinResult<std::string> find_next_volume(api::VolumeSearch) override {
    if (next_fails_after && position_ >= *next_fails_after) return std::unexpected(next_failure);
    if (position_ >= volumes.size()) return std::unexpected(api::win_status::kNoMoreFiles);
    return volumes[position_++].name;
  }
  void find_volume_close(api::VolumeSearch) override { --searches_open; }
  std::optional<std::vector<std::string>> volume_path_names(std::string_view name) override {
    return find(name).mounts;
  }
  std::uint32_t drive_type(std::string_view root) override {
    for (const auto& volume : volumes)
      if (volume.mounts && !volume.mounts->empty() && volume.mounts->front() == root) return volume.type;
    return 1;
  }
  std::string volume_label(std::string_view name) override { return find(name).label; }
  std::optional<api::VolumeSpace> disk_free_space(std::string_view path) override {
    if (path == "\\\\?\\Volume{c}\\") return api::VolumeSpace{500, 120};
    return std::nullopt;
  }

 private:
  const Volume& find(std::string_view name) const {
    for (const auto& volume : volumes)
      if (volume.name == name) return volume;
    throw std::logic_error("unknown volume");
  }
  std::size_t position_ = 0;
};

FakeVolumes machine_volumes() {
  FakeVolumes fake;
  fake.volumes = {
      {"\\\\?\\Volume{d}\\", std::vector<std::string>{"E:\\"}, api::kDriveRemovable, ""},
      {"\\\\?\\Volume{e}\\", std::vector<std::string>{}, api::kDriveFixed, "Recovery"},
      {"\\\\?\\Volume{f}\\", std::nullopt, api::kDriveFixed, "Unreadable"},
      {"\\\\?\\Volume{c}\\", std::vector<std::string>{"C:\\", "D:\\Mount\\"}, api::kDriveFixed, "Windows"},
      {"\\\\?\\Volume{g}\\", std::vector<std::string>{"F:\\"}, 5, "DVD"},
      {"\\\\?\\Volume{h}\\", std::vector<std::string>{"Z:\\"}, 4, "Share"},
      {"\\\\?\\Volume{a}\\", std::vector<std::string>{"D:\\"}, api::kDriveFixed, "Data"},
  };
  return fake;
}

TEST(WindowsVolumeReader, LocalMountedVolumesAreListedSystemFirstByGuidPath) {
  auto fake = machine_volumes();
  const auto listed = list_monitored_volumes(fake);
  ASSERT_TRUE(listed);
  std::vector<std::string> rows;
  for (const auto& v : *listed)
    rows.push_back(v.volume_name + " | " + v.display_name + " | " + v.mount_path + (v.is_system ? " | system" : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "\\\\?\\Volume{c}\\ | Windows (C:\\) | C:\\ | system",
                      "\\\\?\\Volume{a}\\ | Data (D:\\) | D:\\",
                      "\\\\?\\Volume{d}\\ | E:\\ | E:\\",
                  }));
  EXPECT_EQ(fake.searches_open, 0);

  const auto capacity = read_volume_capacity(fake, listed->front());
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->total_bytes, 500u);
  EXPECT_EQ(capacity->free_bytes, 120u);
  EXPECT_EQ(read_volume_capacity(fake, listed->back()).error(),
            refusal(error::PlatformErrorCode::OperationFailed, "volume capacity unavailable"));
}

TEST(WindowsVolumeReader, AFailedEnumerationListsNothingAndClosesItsSearch) {
  struct Case {
    std::string_view name;
    std::function<void(FakeVolumes&)> arrange;
  };
  const std::vector<Case> cases{
      {"no Windows directory", [](FakeVolumes& f) { f.windows = std::unexpected(api::win_status::kAccessDenied); }},
      {"empty Windows directory", [](FakeVolumes& f) { f.windows = std::string(); }},
      {"Windows directory too long", [](FakeVolumes& f) { f.windows = "C:\\" + std::string(api::kLongPathUnits, 'w'); }},
      {"Windows directory on no volume", [](FakeVolumes& f) { f.windows = std::string("Q:\\Windows"); }},
      {"no first volume", [](FakeVolumes& f) { f.first_failure = api::win_status::kAccessDenied; }},
      {"enumeration broken off", [](FakeVolumes& f) { f.next_fails_after = 4; }},
  };
  for (const auto& c : cases) {
    auto fake = machine_volumes();
    c.arrange(fake);
    const auto listed = list_monitored_volumes(fake);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error(), refusal(error::PlatformErrorCode::OperationFailed, "volume capacity unavailable"))
        << c.name;
    EXPECT_EQ(fake.searches_open, 0) << c.name;
  }
}

// ---- disk activity ----

struct RawItem {
  std::u16string name;
  std::uint32_t status = 0;
  std::int64_t value = 0;
};

// Lays the items out as the system does: the fixed-size items first, their names after them,
// each name's address pointing into the same buffer.
std::uint32_t raw_array_bytes(const std::vector<RawItem>& items) {
  std::size_t bytes = items.size() * api::kPdhRawItemSize;
  for (const auto& item : items) bytes += (item.name.size() + 1) * 2;
  return static_cast<std::uint32_t>(bytes);
}
void write_raw_array(const std::vector<RawItem>& items, std::span<std::byte> buffer) {
  std::size_t name_at = items.size() * api::kPdhRawItemSize;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto item = i * api::kPdhRawItemSize;
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data() + name_at));
    std::memcpy(buffer.data() + item, &address, 8);
    std::memcpy(buffer.data() + item + api::kPdhRawItemStatusOffset, &items[i].status, 4);
    std::memcpy(buffer.data() + item + api::kPdhRawItemFirstValueOffset, &items[i].value, 8);
    std::memcpy(buffer.data() + name_at, items[i].name.c_str(), (items[i].name.size() + 1) * 2);
    name_at += (items[i].name.size() + 1) * 2;
  }
}

class DiskCounters : public api::PerformanceCounters {
 public:
  std::vector<RawItem> reads;
  std::vector<RawItem> writes;
  api::PdhStatus size_status = api::pdh_status::kMoreData;
  std::optional<std::uint32_t> size_override;
  // Changes the written buffer after the system would have filled it.
  std::function<void(std::span<std::byte>)> tamper;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> paths;

  std::expected<api::PdhHandle, api::PdhStatus> open_query() override { return static_cast<api::PdhHandle>(++opened); }
  std::expected<api::PdhHandle, api::PdhStatus> add_english_counter(api::PdhHandle, std::string_view path) override {
    paths.emplace_back(path);
    return path.find("Read") != std::string_view::npos ? 1 : 2;
  }
  api::PdhStatus collect(api::PdhHandle) override { return 0; }
  api::PdhFormattedValue formatted_double(api::PdhHandle) override { return {}; }
  api::PdhRawArrayAnswer raw_counter_array(api::PdhHandle counter, std::span<std::byte> buffer) override {
    const auto& items = counter == 1 ? reads : writes;
    if (buffer.empty()) return {size_status, size_override.value_or(raw_array_bytes(items)), 0};
    write_raw_array(items, buffer);
    if (tamper) tamper(buffer);
    return {0, 0, static_cast<std::uint32_t>(items.size())};
  }
  void close_query(api::PdhHandle) override { ++closed; }
};

std::string listed(const std::vector<NativeDiskActivity>& disks) {
  std::string text;
  for (const auto& d : disks)
    text += d.instance + "=" + std::to_string(d.read_bytes) + "/" + std::to_string(d.write_bytes) + ";";
  return text;
}

TEST(WindowsDiskActivity, InstancesArePairedByNameInByteOrderWithoutTheTotal) {
  DiskCounters counters;
  counters.reads = {{u"1 D:", 0, 20}, {u"_Total", 0, 99}, {u"0 C:", 1, 10}, {u"1 D:", 0, 21}};
  counters.writes = {{u"0 C:", 0, 30}, {u"1 D:", 0, 40}, {u"_Total", 0, 99}};
  DiskActivityQuery query(counters);
  const auto first = query.read();
  ASSERT_TRUE(first) << first.error().diagnostic;
  EXPECT_EQ(listed(*first), "0 C:=10/30;1 D:=21/40;") << "a later item of the same name replaces the earlier";
  EXPECT_EQ(counters.paths, (std::vector<std::string>{"\\PhysicalDisk(*)\\Disk Read Bytes/sec",
                                                      "\\PhysicalDisk(*)\\Disk Write Bytes/sec"}));
  ASSERT_TRUE(query.read());
  EXPECT_EQ(counters.opened, 1) << "the query is kept between reads";
}

TEST(WindowsDiskActivity, AnyFaultyArrayFailsTheReadAndTheNextReadStartsANewQuery) {
  const auto unavailable = refusal(error::PlatformErrorCode::Unsupported, "disk activity counters unavailable");
  struct Case {
    std::string_view name;
    std::function<void(DiskCounters&)> arrange;
  };
  const std::vector<Case> cases{
      {"only the total", [](DiskCounters& c) {
         c.reads = {{u"_Total", 0, 1}};
         c.writes = {{u"_Total", 0, 1}};
       }},
      {"more write instances", [](DiskCounters& c) { c.writes.push_back({u"2 E:", 0, 1}); }},
      {"other write instances", [](DiskCounters& c) { c.writes[1].name = u"1 E:"; }},
      {"size not asked for", [](DiskCounters& c) { c.size_status = 0; }},
      {"size too large", [](DiskCounters& c) { c.size_override = kMaxRawCounterArrayBytes + 1; }},
      {"invalid counter state", [](DiskCounters& c) { c.reads[0].status = 2; }},
      {"negative value", [](DiskCounters& c) { c.writes[0].value = -1; }},
      {"name outside the buffer", [](DiskCounters& c) {
         c.tamper = [](std::span<std::byte> b) {
           const auto outside = reinterpret_cast<std::uintptr_t>(b.data()) + b.size();
           std::memcpy(b.data(), &outside, 8);
         };
       }},
      {"name misaligned", [](DiskCounters& c) {
         c.tamper = [](std::span<std::byte> b) {
           std::uint64_t at;
           std::memcpy(&at, b.data(), 8);
           ++at;
           std::memcpy(b.data(), &at, 8);
         };
       }},
      {"name unterminated", [](DiskCounters& c) {
         // The last name runs into the end of the buffer without its NUL.
         c.tamper = [](std::span<std::byte> b) { std::memset(b.data() + b.size() - 8, 'x', 8); };
       }},
  };
  for (const auto& c : cases) {
    DiskCounters counters;
    counters.reads = {{u"0 C:", 0, 10}, {u"1 D:", 0, 20}};
    counters.writes = {{u"0 C:", 0, 30}, {u"1 D:", 0, 40}};
    c.arrange(counters);
    DiskActivityQuery query(counters);
    const auto first = query.read();
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error(), unavailable) << c.name;
    EXPECT_FALSE(query.is_open()) << c.name;
    EXPECT_EQ(counters.closed, 1) << c.name;
    (void)query.read();
    EXPECT_EQ(counters.opened, 2) << c.name << ": a new query after a failed read";
  }

  // Pairing stops at the first read instance without its write counter.
  const auto paired = pair_disk_activity_counters({{"0 C:", 1}, {"1 D:", 2}}, {{"0 C:", 3}, {"1 E:", 4}});
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), unavailable);
}

}  // namespace
}  // namespace quillmere::platform::windows::system_resources
