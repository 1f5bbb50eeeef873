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

// Which folders let a user remove an entry, read from the bits alone: the class of bits that
// applies (owner, group, everyone), the sticky bit of a shared folder, and the superuser.
TEST(EntryOwner, AFoldersBitsTellWhetherAUserMayRemoveAnEntry) {
  const ActingUser user{1000, 1000, {27}};
  const ActingUser root{0, 0, {}};
  constexpr std::uint32_t kOther = 65534;
  struct Case {
    const char* name;
    const ActingUser& user;
    std::uint32_t entry_owner;
    FolderAccess folder;
    std::optional<RemovalRefusal> refusal;
  };
  const Case cases[] = {
      {"own folder", user, 1000, {1000, 1000, 040700}, std::nullopt},
      {"another's file in the own folder", user, kOther, {1000, 1000, 040755}, std::nullopt},
      {"another's file in another's closed folder", user, kOther, {kOther, kOther, 040555}, RemovalRefusal::other_users_entry},
      {"own file in another's closed folder", user, 1000, {kOther, kOther, 040755}, RemovalRefusal::no_permission},
      {"own folder without write", user, 1000, {1000, 1000, 040500}, RemovalRefusal::no_permission},
      {"a group folder of a supplementary group", user, kOther, {kOther, 27, 040770}, std::nullopt},
      {"a group folder closed to the group", user, kOther, {kOther, 27, 040757}, RemovalRefusal::other_users_entry},
      {"a folder open to all", user, kOther, {kOther, kOther, 040777}, std::nullopt},
      {"another's file in a shared temporary folder", user, kOther, {0, 0, 041777}, RemovalRefusal::other_users_entry},
      {"own file in a shared temporary folder", user, 1000, {0, 0, 041777}, std::nullopt},
      {"another's file in the own sticky folder", user, kOther, {1000, 1000, 041777}, std::nullopt},
      {"the superuser in another's closed folder", root, kOther, {kOther, kOther, 040555}, std::nullopt},
      {"the superuser in a shared temporary folder", root, kOther, {0, 0, 041777}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removal_refusal(c.user, c.entry_owner, c.folder), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::platform::host
