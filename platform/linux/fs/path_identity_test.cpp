#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/text/utf8_text.h"
#include "platform/linux/fs/path_identity.h"
#include "platform/linux/fs/stat_metadata.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

using error::PlatformErrorCode;
using test_support::TempFolder;

void write(const std::filesystem::path& path, const char* text) { std::ofstream(path) << text; }

TEST(PathIdentity, ChangeBetweenCheckAndUseIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool still_same;
  };
  const Case cases[] = {
      {"unchanged", [](const auto&) {}, true},
      {"content rewritten in place", [](const auto& p) { write(p, "new content"); }, true},
      {"replaced by rename",
       [](const auto& p) {
         write(p.string() + ".new", "other");
         std::filesystem::rename(p.string() + ".new", p);
       },
       false},
      {"removed", [](const auto& p) { std::filesystem::remove(p); }, false},
      {"replaced by a link to itself elsewhere",
       [](const auto& p) {
         std::filesystem::rename(p, p.string() + ".moved");
         std::filesystem::create_symlink(p.string() + ".moved", p);
       },
       false},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder.path() / c.name;
    write(path, "content");
    auto identity = capture_path_identity(path);
    ASSERT_TRUE(identity.has_value());
    c.change(path);
    auto verified = verify_path_identity(*identity);
    EXPECT_EQ(verified.has_value(), c.still_same);
    if (!verified) {
      EXPECT_EQ(verified.error().code, PlatformErrorCode::ItemChanged);
      EXPECT_EQ(verified.error().diagnostic, "item changed since it was checked");
    }
  }
}

TEST(PathIdentity, LossyDisplayFormOfANonUtf8NameNeverReachesAFile) {
  TempFolder folder;
  const auto real = folder.path() / "report\xFF.txt";
  write(real, "a");
  auto identity = capture_path_identity(real);
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(verify_path_identity_for(*identity, real).has_value());

  // What the front end can send back is the display form.
  const std::filesystem::path lossy = base::text::lossy_utf8(real.native());
  ASSERT_NE(lossy, real);
  auto missing = verify_path_identity_for(*identity, lossy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, PlatformErrorCode::ItemChanged);

  // Even when a different file carries the lossy name.
  write(lossy, "b");
  EXPECT_FALSE(verify_path_identity_for(*identity, lossy).has_value());
  auto other = capture_path_identity(lossy);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->identity, identity->identity);
}

TEST(PathIdentity, FolderAndFileOfTheSameNameDiffer) {
  TempFolder folder;
  const auto path = folder.path() / "entry";
  std::filesystem::create_directory(path);
  auto identity = capture_path_identity(path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->file_type, static_cast<std::uint32_t>(S_IFDIR));
  std::filesystem::remove(path);
  write(path, "now a file");
  EXPECT_FALSE(verify_path_identity(*identity).has_value());
}

// statx answers only the fields a file system supplied: an entry whose inode number was left out
// has no identity to compare, however its other fields read.
TEST(PathIdentity, AStatusWithoutAnInodeNumberHasNoKnownIdentity) {
  TempFolder folder;
  auto st = read_statx(AT_FDCWD, folder.path().c_str(), 0);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(entry_status_from_statx(*st).identity_known);
  st->stx_mask &= ~static_cast<unsigned>(STATX_INO);
  EXPECT_FALSE(entry_status_from_statx(*st).identity_known);
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
