#include "core/shared/known_folders/known_folders.h"

#include <gtest/gtest.h>

namespace quillmere::core::shared::known_folders {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const std::vector<UserFolder>& folders, UserFolderKind kind) {
  for (const auto& folder : folders) {
    if (folder.kind == kind) return folder.path;
  }
  return {};
}

TEST(KnownFoldersTest, UserDirsNameTheUserFolders) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/downloads/\"\n"
      "XDG_MUSIC_DIR=\"$HOME/\"\n"                // turned off
      "XDG_PICTURES_DIR=\"relative/pictures\"\n"  // not trusted: usual name
      "XDG_VIDEOS_DIR=$HOME/unquoted\n";          // not trusted: usual name
  const auto folders = parse_user_dirs(text, "/home/u");
  EXPECT_EQ(folder_of(folders, UserFolderKind::Desktop), "/home/u/Schreibtisch");
  EXPECT_EQ(folder_of(folders, UserFolderKind::Documents), "/home/u/Documents");
  EXPECT_EQ(folder_of(folders, UserFolderKind::Downloads), "/data/downloads");
  EXPECT_EQ(folder_of(folders, UserFolderKind::Music), fs::path());
  EXPECT_EQ(folder_of(folders, UserFolderKind::Pictures), "/home/u/Pictures");
  EXPECT_EQ(folder_of(folders, UserFolderKind::Videos), "/home/u/Videos");
  EXPECT_EQ(folders.size(), 7u);
}

TEST(KnownFoldersTest, DirectoriesFollowTheEnvironmentWithDefaults) {
  const auto defaults =
      known_user_directories({"/home/u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->user_profile, "/home/u");
  EXPECT_EQ(defaults->temporary_directory, "/tmp");
  EXPECT_EQ(defaults->application_data_roots, (std::vector<fs::path>{"/home/u/.local/share", "/home/u/.config"}));
  EXPECT_EQ(defaults->cache_directory, "/home/u/.cache");
  EXPECT_EQ(folder_of(defaults->user_folders, UserFolderKind::Desktop), "/home/u/Desktop");

  const auto same_roots = known_user_directories({"/home/u", "/var/tmp/u", "/x", "/x/", "relative", std::nullopt});
  ASSERT_TRUE(same_roots.has_value());
  EXPECT_EQ(same_roots->temporary_directory, "/var/tmp/u");
  EXPECT_EQ(same_roots->application_data_roots, (std::vector<fs::path>{"/x"}));
  EXPECT_EQ(same_roots->cache_directory, "/home/u/.cache");

  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("home/u")}) {
    const auto missing =
        known_user_directories({home, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().diagnostic, "Windows user profile is unavailable");
  }
}

}  // namespace
}  // namespace quillmere::core::shared::known_folders
