#include "platform/host/lock_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "test_support/special_files.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

TEST(LockFile, ConflictingLocksAreRefusedUntilReleased) {
  test_support::TempFolder folder;
  const fs::path path = folder.path() / "operation.lock";
  {
    auto first = LockFile::try_lock(path, LockMode::Exclusive);
    ASSERT_TRUE(first && first->has_value());
    for (const LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
      auto second = LockFile::try_lock(path, mode);
      ASSERT_TRUE(second);
      EXPECT_FALSE(second->has_value());
    }
  }
  auto shared = LockFile::try_lock(path, LockMode::Shared);
  auto also_shared = LockFile::try_lock(path, LockMode::Shared);
  ASSERT_TRUE(shared && shared->has_value());
  ASSERT_TRUE(also_shared && also_shared->has_value());
  auto exclusive = LockFile::try_lock(path, LockMode::Exclusive);
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(exclusive->has_value());
}

TEST(LockFile, AFileThatCannotBeOpenedIsAnOpenFailure) {
  test_support::TempFolder folder;
  fs::create_directory(folder.path() / "folder");
  struct Case {
    const char* name;
    fs::path path;
    error::IoErrorKind kind;
  };
  const Case cases[] = {
      {"missing folder", folder.path() / "missing" / "x.lock", error::IoErrorKind::NotFound},
      {"a folder in its place", folder.path() / "folder", error::IoErrorKind::IsADirectory},
  };
  for (const Case& c : cases) {
    auto lock = LockFile::try_lock(c.path, LockMode::Exclusive);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().step, LockFileStep::open) << c.name;
    EXPECT_EQ(lock.error().cause.kind, c.kind) << c.name;
    EXPECT_TRUE(lock.error().platform_error().diagnostic.starts_with("open lock file: ")) << c.name;
  }
}

// A link or a pipe at the lock's name is no lock of ours: left there it would fail every lock for
// good (or lead it elsewhere). It is set aside beside the name, never followed, and the lock taken
// on a file of its own.
TEST(LockFile, ALinkOrPipeAtTheNameIsSetAsideAndTheLockTaken) {
  test_support::TempFolder folder;
  const fs::path link = folder.path() / "link.lock";
  const fs::path pipe = folder.path() / "pipe.lock";
  fs::create_symlink(folder.path() / "elsewhere.lock", link);
  ASSERT_TRUE(test_support::make_fifo(pipe));
  // A second one at the same name keeps the first set aside.
  ASSERT_TRUE(test_support::make_fifo(pipe.string() + ".unusable"));
  for (const auto& [path, aside] :
       {std::pair{link, link.string() + ".unusable"}, std::pair{pipe, pipe.string() + ".unusable-2"}}) {
    auto lock = LockFile::try_lock(path, LockMode::Exclusive);
    ASSERT_TRUE(lock && lock->has_value()) << path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
    auto second = LockFile::try_lock(path, LockMode::Exclusive);
    ASSERT_TRUE(second) << path;
    EXPECT_FALSE(second->has_value()) << "the lock is held on the one file at the name";
  }
  EXPECT_TRUE(fs::is_symlink(link.string() + ".unusable"));
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.lock"));
}

}  // namespace
}  // namespace quillmere::platform::host
