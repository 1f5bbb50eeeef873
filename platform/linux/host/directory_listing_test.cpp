#include "platform/host/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

struct OpenFolder {
  explicit OpenFolder(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Many entries, so that the listing's own order (a hash on most file systems)
// differs from inode order, and long names, so that the listing needs several
// reads of the thread's buffer.
TEST(DirectoryBatch, HandsOutEveryNameOnceInInodeOrder) {
  test_support::TempFolder folder;
  std::set<std::string> created;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "entry-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 200), 'x');
    const std::string path = (folder.path() / name).string();
    if (i % 7 == 0) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      test_support::write_file(path, "q");
    }
    created.insert(name);
  }
  OpenFolder dir(folder.path());
  ASSERT_GE(dir.fd, 0);

  DirectoryBatch batch;
  // Read twice: a second read replaces what the first left.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(batch.read(dir.fd).has_value());
    ::lseek(dir.fd, 0, SEEK_SET);
    ASSERT_EQ(batch.size(), created.size());
    std::size_t name_bytes = 0;
    for (const auto& name : created) name_bytes += name.size();
    EXPECT_EQ(batch.name_bytes(), name_bytes);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string_view name = batch.name(i);
      EXPECT_EQ(name.data()[name.size()], '\0') << name;  // usable as a C string by the *at calls
      struct stat st {};
      ASSERT_EQ(::fstatat(dir.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
      EXPECT_EQ(batch.inode(i), st.st_ino) << name;
      if (i > 0) {
        EXPECT_LE(batch.inode(i - 1), batch.inode(i));
      }
      seen.emplace(name);
    }
    EXPECT_EQ(seen, created);
  }
}

TEST(DirectoryBatch, AnEmptyFolderAndAFailedListing) {
  test_support::TempFolder folder;
  OpenFolder empty(folder.path());
  DirectoryBatch batch;
  EXPECT_FALSE(batch.read(empty.fd).has_value());
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(batch.name_bytes(), 0u);

  // A descriptor of a file cannot be listed: the failure comes back and no name does.
  std::ofstream(folder.path() / "file").put('q');
  const int file = ::open((folder.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const auto failure = batch.read(file);
  ::close(file);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->os_code, ENOTDIR);
  EXPECT_EQ(batch.size(), 0u);
}

}  // namespace
}  // namespace quillmere::platform::host
