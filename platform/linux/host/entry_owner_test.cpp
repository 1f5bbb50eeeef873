#include "platform/host/entry_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

TEST(EntryOwner, TellsTheUsersOwnEntriesFromAnotherUsers) {
  test_support::TempFolder folder;
  EXPECT_EQ(entry_owned_by_current_user(folder.path()), true);
  EXPECT_FALSE(entry_owned_by_current_user(folder.path() / "missing").has_value());

  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another user";
  const auto other = folder.path() / "other";
  fs::create_directory(other);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_EQ(entry_owned_by_current_user(other), false);
  // The link is read, not the folder it leads to.
  fs::create_directory_symlink(other, folder.path() / "link");
  EXPECT_EQ(entry_owned_by_current_user(folder.path() / "link"), true);
}

}  // namespace
}  // namespace quillmere::platform::host
