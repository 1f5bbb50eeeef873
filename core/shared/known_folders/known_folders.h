#pragma once

// The known folders of the user this process runs for: the home folder, the temporary folder, the
// application-data folders of the XDG convention, and the user folders (Desktop, Documents …) that
// xdg-user-dirs names in "user-dirs.dirs".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"

namespace quillmere::core::shared::known_folders {

enum class UserFolderKind { Desktop, Documents, Downloads, Music, Pictures, Videos, Templates, PublicShare };

struct UserFolder {
  UserFolderKind kind;
  std::filesystem::path path;
};

struct KnownUserDirectories {
  std::filesystem::path user_profile;
  std::filesystem::path temporary_directory;
  // Where applications keep their data ($XDG_DATA_HOME), their settings ($XDG_CONFIG_HOME, the
  // counterpart of roaming data) and their caches ($XDG_CACHE_HOME).
  std::filesystem::path local_application_data;
  std::filesystem::path roaming_application_data;
  std::filesystem::path cache_directory;
  // The local folder, then the roaming one unless it is the same.
  std::vector<std::filesystem::path> application_data_roots;
  // Every user folder that is configured and is not the home folder itself, in kind order.
  std::vector<UserFolder> user_folders;
};

// What the folders are derived from; tests fill it themselves.
struct KnownFoldersEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> tmpdir;
  std::optional<std::string> data_home;
  std::optional<std::string> config_home;
  std::optional<std::string> cache_home;
  // The content of "$XDG_CONFIG_HOME/user-dirs.dirs", when it exists.
  std::optional<std::string> user_dirs;
};

KnownFoldersEnvironment known_folders_environment_from_process();

// Reads "XDG_<NAME>_DIR=\"$HOME/…\"" lines; a folder that is not configured takes its usual name in
// the home folder, and one configured as the home folder itself is left out (that is how a folder
// is turned off).
std::vector<UserFolder> parse_user_dirs(std::string_view text, const std::filesystem::path& home);

// Fails with "Windows user profile is unavailable" when there is no absolute home folder.
std::expected<KnownUserDirectories, platform::error::PlatformError> known_user_directories(
    const KnownFoldersEnvironment& environment);
std::expected<KnownUserDirectories, platform::error::PlatformError> known_user_directories();

}  // namespace quillmere::core::shared::known_folders
