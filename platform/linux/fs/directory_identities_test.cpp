#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/fs/directory_identities.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

using test_support::TempFolder;

TEST(DirectoryEntryIdentities, ListsEveryEntryWithTheIdentityOfTheEntryItself) {
  TempFolder folder;
  std::ofstream(folder.path() / "a.txt") << "a";
  std::filesystem::create_directory(folder.path() / "sub");
  std::filesystem::create_symlink(folder.path() / "a.txt", folder.path() / "link");

  auto identities = read_directory_entry_identities(folder.path(), {});
  ASSERT_TRUE(identities.has_value()) << identities.error().diagnostic;
  ASSERT_EQ(identities->size(), 3u);
  for (const auto& [name, identity] : *identities) {
    EXPECT_EQ(identity, host_file_system().symlink_status(folder.path() / name)->identity) << name;
  }
  EXPECT_NE(identities->at("link"), identities->at("a.txt"));
}

TEST(DirectoryEntryIdentities, CancellationAndFailuresAreTold) {
  TempFolder folder;
  std::ofstream(folder.path() / "a.txt") << "a";
  auto cancelled = read_directory_entry_identities(folder.path(), [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, error::PlatformErrorCode::UserCancelled);
  EXPECT_EQ(cancelled.error().diagnostic, "directory identity enumeration cancelled");

  // A link to a folder is not listed through.
  std::filesystem::create_directory_symlink(folder.path(), folder.path() / "self");
  for (const auto& bad : {folder.path() / "missing", folder.path() / "a.txt", folder.path() / "self"}) {
    auto failed = read_directory_entry_identities(bad, {});
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().diagnostic.rfind("read directory entry identities: kind=", 0), 0u);
  }
}

TEST(FileSizeOnDisk, SparseFileTakesLessThanItsLength) {
  TempFolder folder;
  const auto path = folder.path() / "sparse";
  std::filesystem::resize_file((std::ofstream(path), path), 64 * 1024 * 1024);
  auto status = host_file_system().symlink_status(path);
  ASSERT_TRUE(status.has_value());
  const FileSizes sizes = platform_file_size_on_disk(*status);
  EXPECT_EQ(sizes.logical, 64u * 1024 * 1024);
  EXPECT_LT(sizes.on_disk, sizes.logical);
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
