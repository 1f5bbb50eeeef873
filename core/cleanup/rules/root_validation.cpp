#include "core/cleanup/rules/root_validation.h"

#include <algorithm>
#include <array>

#include <unicode/utf8.h>

namespace quillmere::core::cleanup::rules {

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(n, name); });
}

constexpr std::array<std::string_view, 8> kHomeUserContent{"desktop", "documents", "downloads", "movies",
                                                           "music",   "pictures",  "public",    "videos"};
constexpr std::array<std::string_view, 22> kSensitive{
    "keys",     "mail",     "notes",     "models",    "photos",      "safari",    "wallet",      "cookies",
    "wallets",  "accounts", "datasets",  "messages",  "projects",    "sessions",  "calendars",   "keychains",
    "reminders", "checkpoints", "addressbook", "credentials", "cloudstorage", "mobile documents"};
constexpr std::array<std::string_view, 8> kCacheWords{"tmp",     "log",        "logs",        "temp",
                                                      "reports", "crashdumps", "reportqueue", "reportarchive"};
constexpr std::array<std::string_view, 39> kProtectedHomeItems{
    ".ansible", ".aws",      ".azure",     ".config",      ".docker",   ".env",
    ".gcloud",  ".git-credentials", ".gnupg", ".idea",     ".kube",     ".netrc",
    ".password-store", ".ssh", ".vscode",  "backup",       "backups",   "box",
    "code",     "creative cloud files", "dev", "dropbox",  "google drive", "icloud drive",
    "my virtual machines", "nextcloud", "onedrive", "owncloud", "projects", "repos",
    "repositories", "saved games", "source", "src",        "sync",      "virtualbox vms",
    "vms",      "workspace", "workspaces"};
constexpr std::array<std::string_view, 9> kDeveloperFolders{"src",     "dev",       "code",       "repos",       "source",
                                                            "projects", "workspace", "workspaces", "repositories"};
constexpr std::array<std::string_view, 4> kRepositoryMetadata{".git", ".hg", ".svn", ".bzr"};
constexpr std::array<std::string_view, 11> kProtectedLibrary{"mail",      "safari",    "photos",      "accounts",
                                                             "messages",  "calendars", "keychains",   "addressbook",
                                                             "cloudstorage", "mobile documents", "daemon containers"};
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
    return ascii_iequals(segments[1], pair.first) && ascii_iequals(segments[2], pair.second);
  });
}

bool any_repository_metadata(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return is_repository_metadata_name(s); });
}

}  // namespace

bool is_home_user_content_name(std::string_view name) { return in(kHomeUserContent, name); }

bool contains_sensitive_segment(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return in(kSensitive, s); });
}

bool is_cache_location_segment(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  if (lower.find("cache") != std::string::npos) return true;
  std::string_view rest = lower;
  while (!rest.empty() && (rest.front() == '_' || rest.front() == '.')) rest.remove_prefix(1);
  return in(kCacheWords, rest);
}

bool segments_name_cache_location(std::span<const std::string> segments) {
  return std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return is_cache_location_segment(s); });
}

bool is_protected_home_item_name(std::string_view name) {
  if (in(kProtectedHomeItems, name)) return true;
  constexpr std::string_view prefix = "onedrive - ";
  return name.size() >= prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix);
}

bool is_developer_folder_name(std::string_view name) { return in(kDeveloperFolders, name); }
bool is_repository_metadata_name(std::string_view name) { return in(kRepositoryMetadata, name); }
bool is_protected_library_name(std::string_view name) { return in(kProtectedLibrary, name); }

bool is_protected_home_path(std::span<const std::string> segments) {
  if (!segments.empty() && is_protected_home_item_name(segments[0])) return true;
  if (any_repository_metadata(segments)) return true;
  if (segments.size() < 2) return false;
  if (ascii_iequals(segments[0], "library")) return library_protected(segments);
  if (ascii_iequals(segments[0], ".local") && ascii_iequals(segments[1], "share")) {
    const bool exception = segments.size() == 4 && ascii_iequals(segments[2], "nuget") &&
                           (ascii_iequals(segments[3], "http-cache") || ascii_iequals(segments[3], "v3-cache"));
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
  if (ascii_iequals(segments[0], "library")) return library_protected(segments);
  return false;
}

bool is_safe_whole_root_path(const ParsedRootTemplate& parsed) {
  using V = ControlledPathVariable;
  if (parsed.segments.empty()) return false;
  if (contains_sensitive_segment(parsed.segments)) return false;
  switch (parsed.variable) {
    case V::local_app_data:
    case V::roaming_app_data:
    case V::user_library:
    case V::application_support: return true;
    case V::home: return !is_home_user_content_name(parsed.segments[0]);
    default: return false;
  }
}

bool is_explicit_cache_location(const ParsedRootTemplate& parsed) {
  using V = ControlledPathVariable;
  const auto& s = parsed.segments;
  if (parsed.variable == V::program_data && s.size() >= 4 && ascii_iequals(s[0], "microsoft") &&
      ascii_iequals(s[1], "windows") && ascii_iequals(s[2], "wer") &&
      (ascii_iequals(s[3], "temp") || ascii_iequals(s[3], "reportqueue") || ascii_iequals(s[3], "reportarchive"))) {
    return true;
  }
  if (parsed.variable == V::local_app_data && !s.empty() &&
      (ascii_iequals(s[0], "crashdumps") || ascii_lower(s[0]).find("cache") != std::string::npos)) {
    return true;
  }
  if (s.empty()) return false;
  if (contains_sensitive_segment(s)) return false;
  switch (parsed.variable) {
    case V::temp:
    case V::system_root:
    case V::program_files:
    case V::program_data: return false;
    case V::home:
      if (is_home_user_content_name(s[0])) return false;
      return segments_name_cache_location(s);
    case V::local_app_data:
    case V::roaming_app_data:
    case V::user_library:
    case V::application_support: return segments_name_cache_location(s);
    case V::darwin_user_cache: return true;
  }
  return false;
}

std::expected<std::optional<std::vector<std::string>>, std::string> home_relative_segments(PathDialect dialect,
                                                                                          std::string_view root,
                                                                                          std::string_view home) {
  auto components = rule_relative_components(dialect, root, home);
  if (!components) return std::optional<std::vector<std::string>>{};
  for (const auto& part : *components) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data());
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(part.size());
    while (i < size) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, size, c);
      if (c < 0) return std::unexpected(std::string("cleanup policy requires Unicode path roots"));
    }
    if (part == "." || part == "..") return std::unexpected(std::string("cleanup policy requires normalized path roots"));
    if (part.find(':') != std::string::npos && dialect == PathDialect::windows) {
      return std::unexpected(std::string("cleanup policy requires a relative path"));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(*components));
}

namespace {

std::expected<void, std::string> validate_root(PathDialect dialect, std::string_view root, std::string_view home,
                                               std::string_view who, bool custom) {
  auto segments = home_relative_segments(dialect, root, home);
  if (!segments) return std::unexpected(segments.error());
  if (!segments->has_value()) return {};
  const auto& list = **segments;
  if (list.empty()) return std::unexpected(std::string(who) + " cleanup cannot own the user home directory");
  if (custom ? is_protected_home_path_for_custom(list) : is_protected_home_path(list)) {
    return std::unexpected(std::string(who) + " cleanup cannot own protected user content");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_automatic_cleanup_root(PathDialect dialect, std::string_view root,
                                                                 std::string_view home) {
  return validate_root(dialect, root, home, "automatic", false);
}

std::expected<void, std::string> validate_custom_cleanup_root(PathDialect dialect, std::string_view root,
                                                              std::string_view home) {
  return validate_root(dialect, root, home, "custom", true);
}

}  // namespace quillmere::core::cleanup::rules
