#include "core/storage/analysis/scan_protection.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/shared/protected_paths/host_context.h"

namespace quillmere::core::storage::analysis {
namespace {

namespace fs = std::filesystem;

// The walk skips the per-entry check where may_hold_protected says no; that is
// only sound while no entry there is protected. Checked on this machine's own
// folders, near "/" where the protected places are.
TEST(ScanProtection, NoProtectedEntryHidesWhereTheCheckIsSkipped) {
  const auto context = shared::protected_paths::current_host_protection_context();
  const ScanProtection protection(context, "/");
  std::deque<std::pair<fs::path, int>> pending{{"/", 0}};
  std::size_t checked_directories = 0;
  while (!pending.empty() && checked_directories < 1500) {
    auto [dir, depth] = pending.front();
    pending.pop_front();
    std::error_code error;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    ++checked_directories;
    const bool gate = protection.may_hold_protected(dir.string());
    for (const auto& entry : it) {
      const std::string path = entry.path().string();
      if (protection.is_protected(path, shared::protected_paths::ProtectionMode::item)) {
        EXPECT_TRUE(gate) << path << " is protected but " << dir << " skips the check";
        continue;  // the walk never enters it
      }
      if (depth < 4 && entry.is_directory(error) && !entry.is_symlink(error))
        pending.emplace_back(entry.path(), depth + 1);
    }
  }
  EXPECT_GT(checked_directories, 10U);
}

TEST(ScanProtection, CheckEverywhereWhenTheRootLiesInAProtectedPlace) {
  shared::protected_paths::HostProtectionContext context;
  context.volume_roots = {"/"};
  EXPECT_TRUE(ScanProtection(context, "/usr/lib").may_hold_protected("/usr/lib/a/b/c"));
  EXPECT_FALSE(ScanProtection(context, "/srv/data").may_hold_protected("/srv/data/a/b"));
  EXPECT_TRUE(ScanProtection(context, "/srv/data").may_hold_protected("/srv"));
  context.home = "/srv/data/a/me";
  EXPECT_TRUE(ScanProtection(context, "/srv/data").may_hold_protected("/srv/data/a"));
}

}  // namespace
}  // namespace quillmere::core::storage::analysis
