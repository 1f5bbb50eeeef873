#include <cerrno>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/fs/fs_test_support.h"
#include "platform/linux/fs/link_free_path.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

using error::PlatformErrorCode;
using test_support::TempFolder;
using ::testing::HasSubstr;
using testing::ScriptedHost;
using ::testing::StartsWith;

class LinkFreePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "real" / "sub");
    std::ofstream(root() / "real" / "file.txt") << "x";
    std::filesystem::create_directory_symlink(root() / "real", root() / "link");
    std::filesystem::create_symlink(root() / "real" / "file.txt", root() / "real" / "file-link");
  }
  const std::filesystem::path& root() const { return folder_.path(); }
  TempFolder folder_;
};

TEST_F(LinkFreePathTest, RefusesLinksAnywhereInThePath) {
  struct Case {
    std::string relative;
    bool accepted;
  };
  const Case cases[] = {
      {"real", true},
      {"real/sub", true},
      {"real/file.txt", true},
      {"real/missing/..", false},  // a missing component cannot be validated
      {"link", false},             // the final component is a link
      {"link/sub", false},         // a link in the middle
      {"link/..", false},          // a link hidden behind ".."
      {"real/file-link", false},
      {"real/./sub/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto result = ensure_path_has_no_links(root() / c.relative);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result && c.relative.find("missing") == std::string::npos) {
      EXPECT_EQ(result.error().code, PlatformErrorCode::InvalidPath);
      EXPECT_EQ(result.error().diagnostic, kPathContainsLink);
    }
  }
}

TEST_F(LinkFreePathTest, RefusesMountPointsOfForeignFileSystems) {
  // /proc is a kernel file system mounted below the root volume.
  auto proc = ensure_path_has_no_links("/proc/self/status");
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().diagnostic, kPathContainsLink);

  // A simulated mount point: the folder reports another device, and the file
  // system there decides.
  constexpr std::uint64_t kNfs = 0x6969, kFuse = 0x65735546, kTmpfs = 0x01021994, kExt4 = 0xEF53;
  const auto mounted = root() / "real" / "sub";
  struct Case {
    std::uint64_t type;
    bool accepted;
  };
  for (const Case c : {Case{kNfs, false}, Case{kFuse, false}, Case{kTmpfs, true}, Case{kExt4, true}}) {
    ScriptedHost host;
    host.on_status = [&](const std::filesystem::path& p) -> std::optional<std::expected<EntryStatus, int>> {
      if (p != mounted && p != mounted / "x") return std::nullopt;
      auto status = host_file_system().symlink_status(root());
      status->identity.device += 1;
      return status;
    };
    host.on_file_system_type = [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
      return p == mounted ? std::optional<std::uint64_t>(c.type) : std::nullopt;
    };
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ensure_path_has_no_links(mounted / "x", host).has_value(), c.accepted);
    EXPECT_TRUE(ensure_path_has_no_links(root() / "real", host).has_value());
  }
}

TEST_F(LinkFreePathTest, ReportsMetadataAndCurrentDirectoryFailures) {
  ScriptedHost host;
  host.on_status = [&](const std::filesystem::path& p) -> std::optional<std::expected<EntryStatus, int>> {
    if (p == root() / "real") return std::unexpected(EACCES);
    return std::nullopt;
  };
  auto denied = ensure_path_has_no_links(root() / "real" / "sub", host);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, PlatformErrorCode::AccessDenied);
  EXPECT_THAT(denied.error().diagnostic, StartsWith("validate path metadata: kind=PermissionDenied os_code=Some(13)"));

  host.current_directory_error = ENOENT;
  auto relative = ensure_path_has_no_links("some/relative", host);
  ASSERT_FALSE(relative.has_value());
  EXPECT_THAT(relative.error().diagnostic, StartsWith("locate current directory: kind=NotFound"));
}

TEST_F(LinkFreePathTest, CanonicalizeChecksTwiceAndNoticesAChange) {
  auto plain = canonicalize_path_without_links(root() / "real" / "sub" / ".." / "file.txt");
  ASSERT_TRUE(plain.has_value()) << plain.error().diagnostic;
  EXPECT_EQ(*plain, root() / "real" / "file.txt");

  EXPECT_FALSE(canonicalize_path_without_links(root() / "link" / "file.txt").has_value());

  // The second canonicalisation sees another path, as when a folder is renamed in between.
  ScriptedHost host;
  int calls = 0;
  host.on_canonical = [&](const std::filesystem::path&) -> std::optional<std::expected<std::filesystem::path, int>> {
    return ++calls == 1 ? root() / "real" : root() / "real" / "sub";
  };
  auto changed = canonicalize_path_without_links(root() / "real", host);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().diagnostic, "path changed during validation");
}

TEST_F(LinkFreePathTest, ResolvesOnlyAbsoluteUnchangedDirectories) {
  auto resolved = resolve_directory_entry((root() / "real" / "sub/").native());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().diagnostic;
  EXPECT_EQ(*resolved, root() / "real" / "sub");

  struct Case {
    std::string text;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"relative/dir", "directory entry must be absolute"},
      {(root() / "real" / "file.txt").native(), "directory entry target is not a directory"},
      {(root() / "link").native(), std::string(kPathContainsLink)},
  };
  for (const auto& c : cases) {
    auto refused = resolve_directory_entry(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().diagnostic, c.diagnostic);
  }

  // The folder is replaced by another between the two checks.
  ScriptedHost host;
  int reads = 0;
  const auto target = root() / "real" / "sub";
  host.on_status = [&](const std::filesystem::path& p) -> std::optional<std::expected<EntryStatus, int>> {
    if (p != target) return std::nullopt;
    auto status = host_file_system().symlink_status(p);
    if (++reads > 3) status->identity.inode += 1;  // after the first full check
    return status;
  };
  auto swapped = resolve_directory_entry(target.native(), host);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().diagnostic, "directory entry changed during resolution");
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
