#include "platform/system_resources/resource_sources.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_support/temp_folder.h"

namespace quillmere::platform::system_resources {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(ResourceSourcesTest, ProcessorTimesAddEveryBusyStateAndCountIoWaitAsIdle) {
  struct Case {
    const char* stat;
    std::optional<CpuSystemTimes> expected;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 5 50 1000 30 2 3 4 7 0\ncpu0 1 2 3 4\n", CpuSystemTimes{164, 1030}},
      {"cpu  10 0 10 100\n", CpuSystemTimes{20, 100}},  // an old kernel with four states
      {"cpu  10 x 10 100\n", std::nullopt},
      {"intr 5\n", std::nullopt},
      {"cpu  18446744073709551615 1 0 0 0\n", std::nullopt},  // the sum would wrap
  };
  for (const auto& c : cases) {
    TempFolder root;
    root.write("proc/stat", c.stat);
    const auto times = read_system_cpu_times(root.path());
    ASSERT_EQ(times.has_value(), c.expected.has_value()) << c.stat;
    if (times) {
      EXPECT_EQ(times->busy, c.expected->busy) << c.stat;
      EXPECT_EQ(times->idle, c.expected->idle) << c.stat;
    } else {
      EXPECT_EQ(times.error().diagnostic, "cpu counters unavailable");
    }
  }
}

TEST(ResourceSourcesTest, MemoryUsesAvailableMemoryAndSwapInUse) {
  TempFolder root;
  root.write("proc/meminfo",
             "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    6000 kB\n"
             "SwapTotal:       8000 kB\nSwapFree:        7000 kB\nCommitted_AS:   30000 kB\n");
  const auto memory = read_system_memory_counters(false, root.path());
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->total_bytes, 16000u * 1024);
  EXPECT_EQ(memory->free_bytes, 6000u * 1024);
  EXPECT_EQ(memory->used_bytes, 10000u * 1024);
  // Swap in use, not the commit charge beyond RAM (which would be 14,000 kB here).
  EXPECT_EQ(memory->swap_used_bytes, 1000u * 1024);
  EXPECT_FALSE(memory->processes.has_value());

  root.write("proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  const auto empty = read_system_memory_counters(false, root.path());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().diagnostic, "system memory counters are unavailable");
}

TEST(ResourceSourcesTest, MemoryWithProcessesReadsTheRealMachine) {
  const auto memory = read_system_memory_counters(true);
  ASSERT_TRUE(memory.has_value());
  ASSERT_TRUE(memory->processes.has_value());
  const auto own = std::find_if(memory->processes->begin(), memory->processes->end(),
                                [](const ProcessMemory& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  ASSERT_NE(own, memory->processes->end());
  EXPECT_GT(own->resident_bytes, 0u);
  ASSERT_TRUE(own->executable.has_value());
  EXPECT_EQ(*own->executable, fs::read_symlink("/proc/self/exe"));
}

struct FakeInterface {
  const char* name;
  const char* ifindex;
  const char* operstate;
  bool device;
  bool wireless;
  const char* rx;
  const char* tx;
};

void write_interface(const TempFolder& root, const FakeInterface& i) {
  const std::string base = std::string("sys/class/net/") + i.name + "/";
  root.write(base + "ifindex", std::string(i.ifindex) + "\n");
  root.write(base + "operstate", std::string(i.operstate) + "\n");
  root.write(base + "type", "1\n");
  root.write(base + "carrier", "1\n");
  if (i.device) fs::create_directories(root.path() / (base + "device"));
  if (i.wireless) fs::create_directories(root.path() / (base + "wireless"));
  root.write(base + "statistics/rx_bytes", std::string(i.rx) + "\n");
  root.write(base + "statistics/tx_bytes", std::string(i.tx) + "\n");
}

TEST(ResourceSourcesTest, InterfacesComeInIndexOrderWithKindsStatesAndDefaultRoutes) {
  TempFolder root;
  write_interface(root, {"wlan0", "3", "up", true, true, "500", "600"});
  write_interface(root, {"lo", "1", "unknown", false, false, "10", "10"});
  write_interface(root, {"eth0", "2", "down", true, false, "1", "2"});
  write_interface(root, {"docker0", "4", "up", false, false, "7", "8"});
  root.write("proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
             "wlan0\t0002A8C0\t00000000\t0001\t0\t0\t600\tFFFFFF00\t0\t0\t0\n"
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  root.write("proc/net/ipv6_route",
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
             "00000400 00000001 00000000 00000003 wlan0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
             "ffffffff 00000001 00000000 00200200 lo\n");
  const auto interfaces = read_network_interface_counters(root.path());
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 4u);
  EXPECT_EQ((*interfaces)[0].id, "lo");
  EXPECT_TRUE((*interfaces)[0].connected);  // "unknown" with its carrier on
  EXPECT_EQ((*interfaces)[0].kind, NetworkInterfaceKind::virtual_interface);
  EXPECT_FALSE((*interfaces)[0].default_route_metric.has_value());

  EXPECT_EQ((*interfaces)[1].id, "eth0");
  EXPECT_FALSE((*interfaces)[1].connected);
  EXPECT_FALSE((*interfaces)[1].counters.has_value());  // down: no counters
  EXPECT_EQ((*interfaces)[1].default_route_metric, 100u);
  EXPECT_EQ((*interfaces)[1].kind, NetworkInterfaceKind::ethernet);

  EXPECT_EQ((*interfaces)[2].id, "wlan0");
  EXPECT_EQ((*interfaces)[2].kind, NetworkInterfaceKind::wifi);
  EXPECT_TRUE((*interfaces)[2].physical);
  EXPECT_EQ((*interfaces)[2].default_route_metric, 600u);  // IPv6 0x400 = 1024 is higher
  ASSERT_TRUE((*interfaces)[2].counters.has_value());
  EXPECT_EQ((*interfaces)[2].counters->received_bytes, 500u);
  EXPECT_EQ((*interfaces)[2].counters->sent_bytes, 600u);

  EXPECT_EQ((*interfaces)[3].kind, NetworkInterfaceKind::virtual_interface);

  // An interface that vanished between two readings is simply no longer listed.
  fs::remove_all(root.path() / "sys/class/net/wlan0");
  const auto after = read_network_interface_counters(root.path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 3u);

  const auto none = read_network_interface_counters(root.path() / "missing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().diagnostic, "network counters unavailable");
}

TEST(ResourceSourcesTest, VolumesListLocalDisksOncePerDeviceWithTheSystemVolumeFirst) {
  TempFolder root;
  root.write("proc/self/mountinfo",
             "22 1 259:5 / /home rw,relatime shared:1 - ext4 /dev/nvme0n1p5 rw\n"
             "23 1 259:2 / / rw,relatime shared:2 - ext4 /dev/nvme0n1p2 rw\n"
             "24 23 0:5 / /proc rw - proc proc rw\n"
             "25 23 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
             "26 23 259:5 /alice /srv/alice rw - ext4 /dev/nvme0n1p5 rw\n"
             "27 23 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
             "28 23 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
             "29 23 0:44 / /mnt/share rw - nfs4 server:/export rw\n"
             "30 23 259:2 / /mnt/again rw - ext4 /dev/nvme0n1p2 rw\n");
  fs::create_directories(root.path() / "dev/disk/by-label");
  fs::create_symlink("../../sdb1", root.path() / "dev/disk/by-label/MY\\x20STICK");
  const auto volumes = list_monitored_volumes(root.path());
  ASSERT_TRUE(volumes.has_value());
  ASSERT_EQ(volumes->size(), 3u);
  EXPECT_EQ((*volumes)[0].volume_name, "/dev/nvme0n1p2 on /");
  EXPECT_TRUE((*volumes)[0].is_system);
  EXPECT_EQ((*volumes)[0].display_name, "/");
  EXPECT_EQ((*volumes)[1].volume_name, "/dev/nvme0n1p5 on /home");
  EXPECT_EQ((*volumes)[2].volume_name, "/dev/sdb1 on /media/usb stick");
  EXPECT_EQ((*volumes)[2].display_name, "MY STICK (/media/usb stick)");
  EXPECT_EQ((*volumes)[2].mount_path, "/media/usb stick");

  // The stick is removed: gone from the next listing.
  root.write("proc/self/mountinfo", "23 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n");
  EXPECT_EQ(list_monitored_volumes(root.path())->size(), 1u);

  // Capacity is read at the mount point (below the given root).
  const auto capacity = read_volume_capacity((*volumes)[0], root.path());
  ASSERT_TRUE(capacity.has_value());
  EXPECT_GT(capacity->total_bytes, 0u);
  EXPECT_LE(capacity->free_bytes, capacity->total_bytes);
  NativeVolume gone{"/dev/sdz1 on /nowhere", "/nowhere", "/nowhere", false};
  EXPECT_EQ(read_volume_capacity(gone, root.path()).error().diagnostic, "volume capacity unavailable");
}

TEST(ResourceSourcesTest, VolumeCapacityIsTheSizeWithTheUsedShareAsDfGivesIt) {
  struct Case {
    std::uint64_t blocks, free_blocks, available_blocks;
    std::uint64_t total, free, used;
  };
  // 4 KiB blocks. Half the disk is used and 5 % kept for the superuser: df shows the size of 2000
  // blocks and 50 % used, so used and available are 950 each.
  const Case cases[] = {
      {2000, 1050, 950, 2000, 950, 950},
      // A volume that can give far less than its free blocks (df: 270.6 GB, 62.3 GB used, 40.5 GB
      // available): the size stays 270.6 GB, not used + available.
      {66053021, 50853305, 9884581, 66053021, 9884581, 15199716},
      {1000, 0, 0, 1000, 0, 1000},        // full
      {1000, 1000, 1000, 1000, 1000, 0},  // empty, nothing reserved
      {1000, 1200, 1300, 1000, 1000, 0},  // inconsistent counters never give more free than there is
  };
  for (const auto& c : cases) {
    const auto capacity = volume_capacity_from_blocks(4096, c.blocks, c.free_blocks, c.available_blocks);
    EXPECT_EQ(capacity.total_bytes, c.total * 4096) << c.blocks << " " << c.free_blocks;
    EXPECT_EQ(capacity.free_bytes, c.free * 4096) << c.blocks << " " << c.free_blocks;
    EXPECT_EQ(capacity.used_bytes, c.used * 4096) << c.blocks << " " << c.free_blocks;
  }
}

TEST(ResourceSourcesTest, DiskActivityCountsWholeDevicesInBytes) {
  TempFolder root;
  root.write("proc/diskstats",
             "   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n"
             "   8       1 sda1 90 0 1800 0 40 0 3000 0 0 0 0\n"
             "   7       0 loop0 5 0 10 0 0 0 0 0 0 0 0\n"
             " 259       0 nvme0n1 1 0 8 0 1 0 16 0 0 0 0\n");
  fs::create_directories(root.path() / "sys/block/sda/device");
  fs::create_directories(root.path() / "sys/block/nvme0n1/device");
  fs::create_directories(root.path() / "sys/block/loop0");
  const auto disks = read_disk_activity(root.path());
  ASSERT_TRUE(disks.has_value());
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].instance, "nvme0n1");
  EXPECT_EQ((*disks)[0].read_bytes, 8u * 512);
  EXPECT_EQ((*disks)[1].instance, "sda");
  EXPECT_EQ((*disks)[1].read_bytes, 2000u * 512);
  EXPECT_EQ((*disks)[1].write_bytes, 4000u * 512);

  root.write("proc/diskstats", "   7       0 loop0 5 0 10 0 0 0 0 0 0 0 0\n");
  const auto none = read_disk_activity(root.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, error::PlatformErrorCode::Unsupported);
  EXPECT_EQ(none.error().diagnostic, "disk activity counters unavailable");
}

TEST(ResourceSourcesTest, TheRealMachineGivesEveryReading) {
  EXPECT_TRUE(read_system_cpu_times().has_value());
  EXPECT_TRUE(read_network_interface_counters().has_value());
  const auto volumes = list_monitored_volumes();
  ASSERT_TRUE(volumes.has_value());
  EXPECT_FALSE(platform_release_memory({}).has_value());
  EXPECT_EQ(platform_release_memory({}).error().code, error::PlatformErrorCode::Unsupported);
}

}  // namespace
}  // namespace quillmere::platform::system_resources
