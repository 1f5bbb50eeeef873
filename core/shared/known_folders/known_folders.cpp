#include "core/shared/known_folders/known_folders.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_system.h"

namespace quillmere::core::shared::known_folders {
namespace {

namespace fs = std::filesystem;

struct FolderName {
  UserFolderKind kind;
  std::string_view variable;
  std::string_view default_name;
};

constexpr std::array<FolderName, 8> kFolderNames{{
    {UserFolderKind::Desktop, "XDG_DESKTOP_DIR", "Desktop"},
    {UserFolderKind::Documents, "XDG_DOCUMENTS_DIR", "Documents"},
    {UserFolderKind::Downloads, "XDG_DOWNLOAD_DIR", "Downloads"},
    {UserFolderKind::Music, "XDG_MUSIC_DIR", "Music"},
    {UserFolderKind::Pictures, "XDG_PICTURES_DIR", "Pictures"},
    {UserFolderKind::Videos, "XDG_VIDEOS_DIR", "Videos"},
    {UserFolderKind::Templates, "XDG_TEMPLATES_DIR", "Templates"},
    {UserFolderKind::PublicShare, "XDG_PUBLICSHARE_DIR", "Public"},
}};

std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

std::optional<std::string> known_folder_environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

fs::path without_trailing_separator(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// "$HOME/Music" or "/data/Music" in double quotes; anything else is not a folder we trust.
std::optional<fs::path> user_dirs_value(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  if (value == "$HOME") return home;
  if (value.starts_with("$HOME/")) return without_trailing_separator(home / value.substr(6));
  if (value.starts_with('/')) return without_trailing_separator(value);
  return std::nullopt;
}

}  // namespace

KnownFoldersEnvironment known_folders_environment_from_process() {
  const auto paths_environment = storage_paths::xdg_environment_from_process();
  KnownFoldersEnvironment environment{paths_environment.home,       known_folder_environment_value("TMPDIR"),
                                      paths_environment.data_home,  paths_environment.config_home,
                                      paths_environment.cache_home, std::nullopt};
  if (const auto home = absolute(environment.home)) {
    const auto config = absolute(environment.config_home).value_or(*home / ".config");
    environment.user_dirs = platform::host::read_small_text_file(config / "user-dirs.dirs");
  }
  return environment;
}

std::vector<UserFolder> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::array<std::optional<fs::path>, kFolderNames.size()> configured;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const auto line_end = std::min(text.find('\n', line_start), text.size());
    const auto line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const auto equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    const auto variable = line.substr(0, equals);
    for (std::size_t index = 0; index < kFolderNames.size(); ++index) {
      if (kFolderNames[index].variable == variable) configured[index] = user_dirs_value(line.substr(equals + 1), home);
    }
  }
  std::vector<UserFolder> folders;
  for (std::size_t index = 0; index < kFolderNames.size(); ++index) {
    const auto path = configured[index].value_or(home / kFolderNames[index].default_name);
    if (!same_folder(path, home)) folders.push_back({kFolderNames[index].kind, path});
  }
  return folders;
}

std::expected<KnownUserDirectories, platform::error::PlatformError> known_user_directories(
    const KnownFoldersEnvironment& environment) {
  const auto home = absolute(environment.home);
  if (!home) {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                                "Windows user profile is unavailable"));
  }
  KnownUserDirectories directories;
  directories.user_profile = *home;
  directories.temporary_directory = absolute(environment.tmpdir).value_or("/tmp");
  directories.local_application_data = absolute(environment.data_home).value_or(*home / ".local/share");
  directories.roaming_application_data = absolute(environment.config_home).value_or(*home / ".config");
  directories.cache_directory = absolute(environment.cache_home).value_or(*home / ".cache");
  directories.application_data_roots.push_back(directories.local_application_data);
  if (!same_folder(directories.roaming_application_data, directories.local_application_data)) {
    directories.application_data_roots.push_back(directories.roaming_application_data);
  }
  directories.user_folders = parse_user_dirs(environment.user_dirs.value_or(""), *home);
  return directories;
}

std::expected<KnownUserDirectories, platform::error::PlatformError> known_user_directories() {
  return known_user_directories(known_folders_environment_from_process());
}

}  // namespace quillmere::core::shared::known_folders
