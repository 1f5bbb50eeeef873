#include "platform/host/file_system_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

WallTime change_time_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(status.st_ctim.tv_sec) +
                                                                 std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
}

// The file system's time lies between the stamps of a file written before it is read and one
// written after, and reading it leaves the folder as it was.
TEST(FileSystemNow, LiesBetweenTheStampsOfFilesWrittenAroundItAndLeavesNothing) {
  const test_support::TempFolder folder;
  const auto before = folder.write("before", "x");
  const auto now = file_system_now(folder.path());
  const auto after = folder.write("after", "x");
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_LE(change_time_of(before), *now);
  EXPECT_LE(*now, change_time_of(after));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A folder that is not there is its own error; a file system that makes no unnamed files (the
// process file system) gives no time, and nothing named is made there in its place.
TEST(FileSystemNow, AFolderThatTakesNoFileIsAnError) {
  const test_support::TempFolder folder;
  const auto missing = file_system_now(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, error::IoErrorKind::NotFound);

  const auto refused = file_system_now("/proc");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

}  // namespace
}  // namespace quillmere::platform::host
