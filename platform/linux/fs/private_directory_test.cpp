#include "platform/linux/fs/private_directory.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class PrivateDirectories : public ::testing::Test {
 protected:
  PrivateDirectories() : old_mask_(::umask(022)) {}
  ~PrivateDirectories() override { ::umask(old_mask_); }

  test_support::TempFolder temp_;
  mode_t old_mask_;
};

TEST_F(PrivateDirectories, MissingFoldersAreCreatedOwnerOnlyAndExistingParentsKeepTheirMode) {
  stdfs::create_directory(temp_.path() / "shared");
  stdfs::permissions(temp_.path() / "shared", stdfs::perms(0755));
  const stdfs::path leaf = temp_.path() / "shared" / "app" / "logs";
  EXPECT_FALSE(create_private_directories(leaf));
  EXPECT_EQ(mode_of(temp_.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(temp_.path() / "shared" / "app"), 0700u);
  EXPECT_EQ(mode_of(leaf), 0700u);
  EXPECT_FALSE(create_private_directories(leaf));  // again: nothing to do
}

TEST_F(PrivateDirectories, OnlyThePrivateFormClosesAnExistingFolder) {
  const stdfs::path shared = temp_.path() / "autostart";
  stdfs::create_directory(shared);
  stdfs::permissions(shared, stdfs::perms(0755));
  EXPECT_FALSE(create_owner_only_directories(shared));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_FALSE(create_private_directories(shared));
  EXPECT_EQ(mode_of(shared), 0700u);

  // A shared temporary folder given as the folder (root owns /tmp) is never closed to others.
  const stdfs::path scratch = temp_.path() / "tmp";
  stdfs::create_directory(scratch);
  stdfs::permissions(scratch, stdfs::perms(01777));
  EXPECT_FALSE(create_private_directories(scratch));
  EXPECT_EQ(mode_of(scratch), 01777u);
}

TEST_F(PrivateDirectories, AFileInTheWayIsAnError) {
  std::ofstream(temp_.path() / "file") << "x";
  EXPECT_EQ(create_private_directories(temp_.path() / "file"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_directories(temp_.path() / "file" / "below"), std::errc::not_a_directory);
  EXPECT_EQ(mode_of(temp_.path() / "file") & 077, 044u);
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
