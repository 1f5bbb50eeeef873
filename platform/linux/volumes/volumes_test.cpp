#include "platform/linux/volumes/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::volumes {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using ::testing::ElementsAre;

// A machine with a root disk, a second disk on /home bound again elsewhere, a USB stick whose label
// folder has a blank, image and virtual file systems, and a memory file system mounted over /srv.
constexpr std::string_view kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 28 254:16 / /home rw,relatime shared:2 master:7 - xfs /dev/vdb rw\n"
    "41 28 254:16 / /mnt/home-again rw - xfs /dev/vdb rw\n"
    "42 28 254:16 /data /srv rw - xfs /dev/vdb rw\n"
    "43 28 0:50 / /srv rw - tmpfs tmpfs rw\n"
    "44 28 8:17 / /media/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
    "45 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
    "46 28 0:60 / /net rw - nfs4 server:/export rw\n"
    "this line is broken\n"
    "47 28 1:2 / /no-separator rw ext4 /dev/x rw\n";

TEST(MountInfoTest, ParsesLinesWithOptionalFieldsAndEscapes) {
  const auto mounts = parse_mountinfo(kMountInfo);
  ASSERT_EQ(mounts.size(), 9u);
  EXPECT_EQ(mounts[1].mount_point, "/");
  EXPECT_EQ(mounts[1].filesystem_type, "ext4");
  EXPECT_EQ(mounts[1].source, "/dev/vda");
  EXPECT_EQ(mounts[2].device_major, 254u);
  EXPECT_EQ(mounts[2].device_minor, 16u);
  EXPECT_EQ(mounts[2].parent_id, 28u);
  EXPECT_EQ(mounts[4].root, "/data");
  EXPECT_EQ(mounts[6].mount_point, "/media/USB STICK");
}

TEST(MountInfoTest, LocalVolumesAreDiskFileSystemsEachOnce) {
  const auto mounts = parse_mountinfo(kMountInfo);
  std::vector<std::string> points;
  for (const auto& volume : local_volume_mounts(mounts)) points.push_back(volume.mount_point);
  // /mnt/home-again repeats /home; /srv is hidden by the memory file system mounted over it.
  EXPECT_THAT(points, ElementsAre("/", "/home", "/media/USB STICK"));
}

TEST(MountInfoTest, AFolderBoundElsewhereIsNoSecondVolume) {
  struct Case {
    std::string_view mountinfo;
    std::vector<std::string> volumes;
  };
  const Case cases[] = {
      // A user folder of the root disk bound into /mnt, and a cache folder bound below the home.
      {"28 1 254:0 / / rw - ext4 /dev/vda rw\n"
       "50 28 254:0 /home/ann/data /mnt/data rw - ext4 /dev/vda rw\n"
       "51 28 254:0 /srv/mirror /home/ann/.cache/pip/mirror rw - ext4 /dev/vda rw\n",
       {"/"}},
      // Subvolumes of one file system are separate roots of one device; a folder of one is bound.
      {"28 1 0:30 /@ / rw - btrfs /dev/vda2 rw\n"
       "29 28 0:30 /@home /home rw - btrfs /dev/vda2 rw\n"
       "30 28 0:30 /@/srv/site /mnt/site rw - btrfs /dev/vda2 rw\n"
       "31 28 0:30 /@home-old /mnt/old rw - btrfs /dev/vda2 rw\n",
       {"/", "/home", "/mnt/old"}},
      // Only a folder of the disk is mounted here (as in a container): it is the volume.
      {"28 1 0:40 / / rw - overlay overlay rw\n"
       "60 28 254:3 /volumes/app /data rw - ext4 /dev/vdc rw\n",
       {"/data"}},
  };
  for (const auto& test_case : cases) {
    std::vector<std::string> points;
    for (const auto& volume : local_volume_mounts(parse_mountinfo(test_case.mountinfo))) {
      points.push_back(volume.mount_point);
    }
    EXPECT_EQ(points, test_case.volumes) << test_case.mountinfo;
  }
}

TEST(MountInfoTest, PathsBelongToTheirInnermostMount) {
  const auto mounts = parse_mountinfo(kMountInfo);
  struct Case {
    fs::path path;
    std::string mount_point;
    std::string filesystem;
  };
  const Case cases[] = {
      {"/home/user/file", "/home", "xfs"},
      {"/home", "/home", "xfs"},
      {"/homework/x", "/", "ext4"},
      {"/srv/site", "/srv", "tmpfs"},  // the later mount hides the earlier one
      {"/", "/", "ext4"},
  };
  for (const auto& test_case : cases) {
    const auto mount = mount_of_path(test_case.path, mounts);
    ASSERT_TRUE(mount.has_value()) << test_case.path;
    EXPECT_EQ(mount->mount_point, test_case.mount_point) << test_case.path;
    EXPECT_EQ(mount->filesystem_type, test_case.filesystem) << test_case.path;
  }
}

TEST(MountInfoTest, AMountBelowAFolderIsFoundWholeComponentsOnly) {
  const auto mounts = parse_mountinfo(kMountInfo);
  const std::pair<const char*, bool> cases[] = {
      {"/", true},       // everything is mounted below the root
      {"/media", true},  // the stick, name escaped in the table
      {"/mnt/", true},   // a trailing slash names the same folder
      {"/home", false},  // a mount point itself holds none further down
      {"/sr", false},    // "/srv" only starts with the same letters
      {"/snap/core/1", false},
  };
  for (const auto& [folder, expected] : cases) EXPECT_EQ(mount_below(folder, mounts), expected) << folder;
}

// What `df` shows: blocks reserved for the super-user are neither used nor available.
TEST(VolumeSpaceTest, UsedIsTotalMinusFreeAndReservedBlocksAreNotUsed) {
  struct statvfs info {};
  info.f_frsize = 4096;
  info.f_blocks = 1000;
  info.f_bfree = 300;   // free, the reserved blocks included
  info.f_bavail = 250;  // free to an ordinary user
  const VolumeSpace space = volume_space_of(info);
  EXPECT_EQ(space.total_bytes, 1000U * 4096);
  EXPECT_EQ(space.used_bytes, 700U * 4096);
  EXPECT_EQ(space.available_bytes, 250U * 4096);
  // Free figures larger than the volume (a file system in flux) never underflow.
  info.f_bfree = 2000;
  info.f_bavail = 2000;
  EXPECT_EQ(volume_space_of(info).used_bytes, 0U);
  EXPECT_EQ(volume_space_of(info).available_bytes, 1000U * 4096);
}

TEST(VolumeListingTest, LeavesOutUnreadableVolumesAndFailsWhenNoneIsLeft) {
  const auto mounts = parse_mountinfo(kMountInfo);
  const auto readable_except = [](std::set<std::string> unreadable) {
    return [unreadable](const MountInfoEntry& mount) -> std::expected<LocalVolumeDetails, error::PlatformError> {
      if (unreadable.contains(mount.mount_point)) {
        return std::unexpected(error::make_platform_error(error::PlatformErrorCode::Io, "unreadable"));
      }
      return LocalVolumeDetails{mount.mount_point, mount.mount_point, 10, 4, 6, 1, VolumeDeviceClass::Unknown};
    };
  };
  const auto some = list_local_volumes(mounts, readable_except({"/home"}));
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[1].mount_point, "/media/USB STICK");

  const auto none = list_local_volumes(mounts, readable_except({"/", "/home", "/media/USB STICK"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().diagnostic, "windows_local_volume_unavailable");
  EXPECT_EQ(none.error().code, error::PlatformErrorCode::OperationFailed);
}

TEST(VolumeListingTest, ThisMachineHasASystemVolume) {
  const auto volumes = list_local_volumes();
  const auto system = system_volume_details();
  ASSERT_TRUE(system.has_value()) << system.error().diagnostic;
  EXPECT_EQ(system->mount_point, "/");
  EXPECT_GT(system->total_bytes, 0u);
  // Used is what `df` shows: the blocks not free; the super-user's reserve is
  // neither used nor available.
  struct statvfs info {};
  ASSERT_EQ(::statvfs("/", &info), 0);
  const std::uint64_t df_used = (info.f_blocks - info.f_bfree) * info.f_frsize;
  // Other programs write meanwhile, hence a margin.
  const std::uint64_t margin = std::uint64_t{1} << 30;
  EXPECT_LE(system->used_bytes, df_used + margin);
  EXPECT_GE(system->used_bytes + margin, df_used);
  EXPECT_LE(system->used_bytes + system->available_bytes, system->total_bytes);
  const auto mount = host_mount_of_path(fs::temp_directory_path());
  ASSERT_TRUE(mount.has_value());
  EXPECT_TRUE(fs::temp_directory_path().native().starts_with(mount->mount_point.native()));
  if (volumes) {
    for (const auto& volume : *volumes) EXPECT_LE(volume.available_bytes, volume.total_bytes) << volume.mount_point;
  }
}

TEST(VolumeDeviceClassTest, ReadsTheDiskOfAPartition) {
  test_support::TempFolder sys;
  sys.write("devices/ssd/queue/rotational", "0\n");
  sys.write("devices/ssd/removable", "0\n");
  sys.write("devices/ssd/ssd1/partition", "1\n");
  sys.write("devices/hdd/queue/rotational", "1\n");
  sys.write("devices/usb/queue/rotational", "1\n");
  sys.write("devices/usb/removable", "1\n");
  fs::create_directories(sys.path() / "devices/odd");
  fs::create_directories(sys.path() / "block");
  fs::create_directory_symlink("../devices/ssd/ssd1", sys.path() / "block/8:1");
  fs::create_directory_symlink("../devices/hdd", sys.path() / "block/8:16");
  fs::create_directory_symlink("../devices/usb", sys.path() / "block/8:32");
  fs::create_directory_symlink("../devices/odd", sys.path() / "block/8:48");
  const auto block = sys.path() / "block";
  EXPECT_EQ(read_volume_device_class(8, 1, block), VolumeDeviceClass::SolidState);
  EXPECT_EQ(read_volume_device_class(8, 16, block), VolumeDeviceClass::Rotational);
  EXPECT_EQ(read_volume_device_class(8, 32, block), VolumeDeviceClass::Removable);
  EXPECT_EQ(read_volume_device_class(8, 48, block), VolumeDeviceClass::Unknown);
  EXPECT_EQ(read_volume_device_class(9, 9, block), VolumeDeviceClass::Unknown);
  EXPECT_EQ(concurrency_limit_of(VolumeDeviceClass::SolidState), 4u);
  EXPECT_EQ(concurrency_limit_of(VolumeDeviceClass::Rotational), 2u);
  EXPECT_EQ(concurrency_limit_of(VolumeDeviceClass::Removable), 1u);
}

TEST(MountPointTest, MountRootsAreBoundariesAndLinksAreJudgedAsThemselves) {
  test_support::TempFolder folder;
  fs::create_directory(folder.path() / "plain");
  fs::create_directory_symlink("/proc", folder.path() / "link-to-proc");
  struct Case {
    fs::path path;
    bool mount_point;
  };
  const Case cases[] = {
      {"/", true},
      {"/proc", true},
      {folder.path() / "plain", false},
      {folder.path() / "link-to-proc", false},
  };
  for (const auto& test_case : cases) {
    const auto result = is_mount_point(test_case.path);
    ASSERT_TRUE(result.has_value()) << test_case.path;
    EXPECT_EQ(*result, test_case.mount_point) << test_case.path;
  }
  EXPECT_FALSE(is_mount_point(folder.path() / "missing").has_value());
}

TEST(VolumeIdentityTest, FollowsTheDeviceFolderNotTheMountPoint) {
  const auto mounts = parse_mountinfo(kMountInfo);
  EXPECT_EQ(volume_identity(mounts[2]), volume_identity(mounts[3]));  // /home and its bind mount
  EXPECT_NE(volume_identity(mounts[2]), volume_identity(mounts[4]));  // another folder of the disk
  EXPECT_NE(volume_identity(mounts[1]), volume_identity(mounts[2]));
}

}  // namespace
}  // namespace quillmere::platform::linux::volumes
