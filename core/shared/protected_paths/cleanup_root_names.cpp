#include "core/shared/protected_paths/cleanup_root_names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quillmere::core::shared::protected_paths {

bool ascii_names_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_names_equal(n, name); });
}

constexpr std::array<std::string_view, 8> kHomeUserContent{"desktop", "documents", "downloads", "movies",
                                                           "music",   "pictures",  "public",    "videos"};
constexpr std::array<std::string_view, 22> kSensitive{
    "keys",        "mail",        "notes",        "models",          "photos",    "safari",
    "wallet",      "cookies",     "wallets",      "accounts",        "datasets",  "messages",
    "projects",    "sessions",    "calendars",    "keychains",       "reminders", "checkpoints",
    "addressbook", "credentials", "cloudstorage", "mobile documents"};
constexpr std::array<std::string_view, 8> kCacheWords{"tmp",     "log",        "logs",        "temp",
                                                      "reports", "crashdumps", "reportqueue", "reportarchive"};
constexpr std::array<std::string_view, 39> kProtectedHomeItems{".ansible",
                                                               ".aws",
                                                               ".azure",
                                                               ".config",
                                                               ".docker",
                                                               ".env",
                                                               ".gcloud",
                                                               ".git-credentials",
                                                               ".gnupg",
                                                               ".idea",
                                                               ".kube",
                                                               ".netrc",
                                                               ".password-store",
                                                               ".ssh",
                                                               ".vscode",
                                                               "backup",
                                                               "backups",
                                                               "box",
                                                               "code",
                                                               "creative cloud files",
                                                               "dev",
                                                               "dropbox",
                                                               "google drive",
                                                               "icloud drive",
                                                               "my virtual machines",
                                                               "nextcloud",
                                                               "onedrive",
                                                               "owncloud",
                                                               "projects",
                                                               "repos",
                                                               "repositories",
                                                               "saved games",
                                                               "source",
                                                               "src",
                                                               "sync",
                                                               "virtualbox vms",
                                                               "vms",
                                                               "workspace",
                                                               "workspaces"};
constexpr std::array<std::string_view, 9> kDeveloperFolders{
    "src", "dev", "code", "repos", "source", "projects", "workspace", "workspaces", "repositories"};
constexpr std::array<std::string_view, 4> kRepositoryMetadata{".git", ".hg", ".svn", ".bzr"};
constexpr std::array<std::string_view, 11> kProtectedLibrary{
    "mail",      "safari",      "photos",       "accounts",         "messages",         "calendars",
    "keychains", "addressbook", "cloudstorage", "mobile documents", "daemon containers"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProtectedLibrarySubPaths{{
    {"application support", "clouddocs"},
    {"application support", "fileprovider"},
    {"caches", "cloudkit"},
    {"caches", "com.apple.bird"},
    {"caches", "com.apple.cloudd"},
    {"caches", "com.apple.clouddocs"},
    {"caches", "com.apple.fileprovider"},
}};

// Steps shared by both kinds of rules for a home "Library" folder.
bool library_protected(std::span<const std::string> segments) {
  if (is_protected_library_name(segments[1])) return true;
  if (segments.size() == 2) return false;
  return std::any_of(kProtectedLibrarySubPaths.begin(), kProtectedLibrarySubPaths.end(), [&](const auto& pair) {
    return ascii_names_equal(segments[1], pair.first) && ascii_names_equal(segments[2], pair.second);
  });
}

bool any_repository_metadata(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(),
                     [](const std::string& s) { return is_repository_metadata_name(s); });
}

}  // namespace

bool is_home_user_content_name(std::string_view name) { return in(kHomeUserContent, name); }

bool contains_sensitive_segment(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return in(kSensitive, s); });
}

bool is_cache_location_segment(std::string_view segment) {
  std::string lower(segment);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower.find("cache") != std::string::npos) return true;
  std::string_view rest = lower;
  while (!rest.empty() && (rest.front() == '_' || rest.front() == '.')) rest.remove_prefix(1);
  return in(kCacheWords, rest);
}

bool segments_name_cache_location(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(),
                     [](const std::string& s) { return is_cache_location_segment(s); });
}

bool is_protected_home_item_name(std::string_view name) {
  if (in(kProtectedHomeItems, name)) return true;
  constexpr std::string_view prefix = "onedrive - ";
  return name.size() >= prefix.size() && ascii_names_equal(name.substr(0, prefix.size()), prefix);
}

bool is_developer_folder_name(std::string_view name) { return in(kDeveloperFolders, name); }
bool is_repository_metadata_name(std::string_view name) { return in(kRepositoryMetadata, name); }
bool is_protected_library_name(std::string_view name) { return in(kProtectedLibrary, name); }

bool is_protected_home_path(std::span<const std::string> segments) {
  if (!segments.empty() && is_protected_home_item_name(segments[0])) return true;
  if (any_repository_metadata(segments)) return true;
  if (segments.size() < 2) return false;
  if (ascii_names_equal(segments[0], "library")) return library_protected(segments);
  if (ascii_names_equal(segments[0], ".local") && ascii_names_equal(segments[1], "share")) {
    const bool exception = segments.size() == 4 && ascii_names_equal(segments[2], "nuget") &&
                           (ascii_names_equal(segments[3], "http-cache") || ascii_names_equal(segments[3], "v3-cache"));
    return !exception;
  }
  return false;
}

bool is_protected_home_path_for_custom(std::span<const std::string> segments) {
  if (!segments.empty() && is_protected_home_item_name(segments[0]) && !is_developer_folder_name(segments[0])) {
    return true;
  }
  if (any_repository_metadata(segments)) return true;
  if (segments.size() < 2) return false;
  if (ascii_names_equal(segments[0], "library")) return library_protected(segments);
  return false;
}

}  // namespace quillmere::core::shared::protected_paths
