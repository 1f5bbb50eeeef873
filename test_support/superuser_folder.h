#pragma once

// A fresh folder whose every step up to the root only the superuser may
// change, for tests of what runs elevated: programs anywhere else are refused.
// It is made under the working folder, the home folder or /run, whichever qualifies
// (the system's temporary folder may be written by anyone). None qualifies
// when the tests do not run as the superuser; the folder is then unusable.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillmere::test_support {

inline constexpr auto kSuperuserOnlyPermissions =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

inline std::optional<std::filesystem::path> superuser_only_base() {
  namespace fs = std::filesystem;
  // Tests start programs there as another account too, which must reach them:
  // a qualifying folder every account may pass through is preferred (a home is
  // often private, and a checkout under the temporary folder never qualifies).
  enum class Fit { none, private_only, passable };
  const auto fit = [](fs::path folder) {
    std::error_code ec;
    bool passable = true;
    for (folder = folder.lexically_normal();; folder = folder.parent_path()) {
      const auto status = fs::symlink_status(folder, ec);
      if (ec || !fs::is_directory(status)) return Fit::none;
      struct ::stat owner {};
      if (::lstat(folder.c_str(), &owner) != 0 || owner.st_uid != 0) return Fit::none;
      if ((status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none)
        return Fit::none;
      if ((status.permissions() & fs::perms::others_exec) == fs::perms::none) passable = false;
      if (folder == folder.root_path()) return passable ? Fit::passable : Fit::private_only;
    }
  };
  std::vector<fs::path> candidates{fs::current_path()};
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute())
    candidates.emplace_back(home);
  candidates.emplace_back("/run");
  std::optional<fs::path> private_one;
  for (const auto& candidate : candidates) {
    const auto found = fit(candidate);
    if (found == Fit::passable) return candidate;
    if (found == Fit::private_only && !private_one) private_one = candidate;
  }
  return private_one;
}

class SuperuserFolder {
 public:
  SuperuserFolder() {
    if (!base_) return;
    path_ = *base_ / ("quillmere-elevated-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, kSuperuserOnlyPermissions);
  }
  ~SuperuserFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SuperuserFolder(const SuperuserFolder&) = delete;
  SuperuserFolder& operator=(const SuperuserFolder&) = delete;

  [[nodiscard]] bool usable() const { return !path_.empty(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> base_ = superuser_only_base();
  std::filesystem::path path_;
};

}  // namespace quillmere::test_support
