#include "platform/host/lock_file.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  fs::create_symlink(folder.path() / "elsewhere.lock", folder.path() / "link.lock");
  struct Case {
    const char* name;
    fs::path path;
    error::IoErrorKind kind;
  };
  const Case cases[] = {
      {"missing folder", folder.path() / "missing" / "x.lock", error::IoErrorKind::NotFound},
      {"a folder in its place", folder.path() / "folder", error::IoErrorKind::IsADirectory},
      {"a planted link", folder.path() / "link.lock", error::IoErrorKind::FilesystemLoop},
  };
  for (const Case& c : cases) {
    auto lock = LockFile::try_lock(c.path, LockMode::Exclusive);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().step, LockFileStep::open) << c.name;
    EXPECT_EQ(lock.error().cause.kind, c.kind) << c.name;
    EXPECT_TRUE(lock.error().platform_error().diagnostic.starts_with("open lock file: ")) << c.name;
  }
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.lock"));
}

}  // namespace
}  // namespace quillmere::platform::host
