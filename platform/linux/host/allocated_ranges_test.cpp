#include "platform/host/allocated_ranges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

// A file of `size` logical bytes without writing them: holes only.
void make_sized(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(AllocatedRanges, TellsHolesFromData) {
  test_support::TempFolder folder;
  const fs::path sparse = folder.path() / "sparse.bin";
  make_sized(sparse, 8 << 20);
  const fs::path written = folder.write("written.bin", std::string(4096, 'x'));
  const fs::path empty = folder.write("empty.bin", "");
  const auto state = [](const fs::path& path, std::int64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto answer = query_file_allocated_ranges(fd, length);
    ::close(fd);
    return answer;
  };
  struct Case {
    const fs::path* file;
    std::int64_t length;
    AllocatedRangeState expected;
  };
  const Case cases[] = {
      {&sparse, 8 << 20, AllocatedRangeState::NoAllocatedData},
      {&written, 4096, AllocatedRangeState::HasAllocatedData},
      {&empty, 0, AllocatedRangeState::NoAllocatedData},
      {&written, -1, AllocatedRangeState::Indeterminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file->filename().string() + " length=" + std::to_string(c.length));
    const auto answer = state(*c.file, c.length);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
  }
  const auto closed = query_file_allocated_ranges(-1, 10);
  EXPECT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace quillmere::platform::host
