#include "core/privacy/browser_profiles.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/text/utf8_text.h"
#include "core/filesystem/storage_traversal.h"
#include "platform/host/entry_owner.h"

namespace quillmere::core::privacy {

namespace {

using platform::error::make_platform_error;
using platform::error::platform_error_from_io;

constexpr std::array<std::string_view, 15> kChromiumProfileMarkers = {
    "History",   "Cookies",       "Network/Cookies", "Login Data",     "Web Data",
    "Sessions",  "Local Storage", "IndexedDB",       "Service Worker", "WebStorage",
    "Top Sites", "Shortcuts",     "Favicons",        "Cache",          "Code Cache"};
// Newer releases keep an encrypted copy of the tabs beside the plain one.
constexpr std::array<std::string_view, 2> kChromiumSessions = {"Sessions", "Sessions_Encrypted"};
constexpr std::array<std::string_view, 4> kChromiumSiteStorage = {"Local Storage", "IndexedDB", "Service Worker",
                                                                  "WebStorage"};
// The shader caches went by other names in earlier releases ("DawnCache"); today's names sit beside them.
constexpr std::array<std::string_view, 9> kChromiumCaches = {
    "Cache",         "Code Cache",        "GPUCache",        "DawnCache",  "DawnGraphiteCache", "DawnWebGPUCache",
    "GrShaderCache", "GraphiteDawnCache", "Media Cache"};
// The open windows and tabs: the backups folder and the file the browser writes them to as it quits.
constexpr std::array<std::string_view, 2> kFirefoxSessions = {"sessionstore-backups", "sessionstore.jsonlz4"};
constexpr std::array<std::string_view, 1> kFirefoxSiteStorage = {"storage/default"};
constexpr std::array<std::string_view, 3> kFirefoxCaches = {"cache2", "startupCache", "thumbnails"};

std::optional<Path> optional_file(const Path& folder, std::string_view relative) {
  return existing_file_candidate(join_relative(folder, relative));
}

// The joined paths that exist (links followed), whatever they are.
std::vector<Path> existing_profile_entries(const Path& folder, std::span<const std::string_view> names) {
  return keep_candidates(join_each(folder, names), [](const Path& path) { return path_exists(path); });
}

PlatformError cancelled_error() {
  return make_platform_error(PlatformErrorCode::UserCancelled, std::string(kDiscoveryCancelled));
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto length = base::text::utf8_sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return count;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t code = 0;
    const auto length = base::text::decode_utf8_at(text, pos, code);
    if (length == 0) return false;
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return true;
    pos += length;
  }
  return false;
}

// Calls visit(entry path, file name) for each entry of the folder, by name,
// asking the probe before each; the labels name the listing and the entry in
// failures. A listing that fails midway visits what it read, then fails.
template <typename Visit>
std::optional<PlatformError> for_each_profile_candidate(const Path& folder, const CancellationProbe& probe,
                                                        std::string_view open_label, std::string_view entry_label,
                                                        Visit&& visit) {
  auto listed = filesystem::list_folder(folder.native(), filesystem::FinalLink::follow);
  if (!listed) return platform_error_from_io(open_label, listed.error());
  std::ranges::sort(listed->entries, {}, &filesystem::FolderEntry::name);
  for (const auto& listed_entry : listed->entries) {
    if (probe && probe()) return cancelled_error();
    const Path entry = folder / listed_entry.name;
    visit(entry, file_name_text(entry));
  }
  if (listed->failure) return platform_error_from_io(entry_label, *listed->failure);
  return std::nullopt;
}

BrowserPrivacyProfile build_firefox_profile(std::string id, std::string name, const Path& entry,
                                            const std::optional<Path>& cache_folder) {
  BrowserPrivacyProfile profile;
  profile.id = std::move(id);
  profile.name = std::move(name);
  profile.directory = entry;
  profile.process_folder = entry;
  profile.history_database = optional_file(entry, "places.sqlite");
  profile.cookie_database = optional_file(entry, "cookies.sqlite");
  // The browser restores its logins from the backup when the file itself is gone.
  profile.password_store = optional_file(entry, "logins.json");
  if (!profile.password_store) profile.password_store = optional_file(entry, "logins-backup.json");
  profile.form_data_database = optional_file(entry, "formhistory.sqlite");
  profile.permission_store = optional_file(entry, "permissions.sqlite");
  profile.session_paths = existing_profile_entries(entry, kFirefoxSessions);
  profile.site_storage_paths = existing_profile_entries(entry, kFirefoxSiteStorage);
  if (cache_folder) profile.cache_paths = existing_profile_entries(*cache_folder, kFirefoxCaches);
  return profile;
}

// The folder an absolute profile entry names, when it is one this account may clear: an absolute,
// bounded path of plain components, whose own entry is a folder (no link, no mount's stand-in)
// owned by this account.
std::optional<Path> absolute_profile_folder(std::string_view text) {
  constexpr std::size_t kProfilePathLimit = 1024;
  if (text.empty() || text.size() > kProfilePathLimit || has_control_character(text)) return std::nullopt;
  const Path folder{std::string(text)};
  if (!folder.is_absolute()) return std::nullopt;
  for (const auto& part : folder.relative_path()) {
    if (part == "." || part == "..") return std::nullopt;
  }
  const auto metadata = own_metadata(folder);
  if (!metadata || !metadata->is_physical_directory() || is_link_like(*metadata)) return std::nullopt;
  if (metadata->owner_uid != platform::host::current_user_id()) return std::nullopt;
  return folder.lexically_normal();
}

}  // namespace

std::optional<std::string> clean_profile_name(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_text(*text);
  if (trimmed.empty() || character_count(trimmed) > 128 || has_control_character(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string read_chromium_profile_name(const Path& profile_folder, std::string_view folder_name) {
  const auto bytes = read_bounded_file(profile_folder / "Preferences");
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return std::string(folder_name);
  const auto document = nlohmann::json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::string(folder_name);
  const auto profile = document.find("profile");
  if (profile == document.end() || !profile->is_object()) return std::string(folder_name);
  const auto name = profile->find("name");
  if (name == profile->end() || !name->is_string()) return std::string(folder_name);
  const auto cleaned = clean_profile_name(name->get_ref<const std::string&>());
  return cleaned ? *cleaned : std::string(folder_name);
}

BrowserPrivacyProfile build_chromium_profile(std::string_view browser_id, std::string_view folder_name,
                                             const Path& profile_folder, const std::optional<Path>& cache_root) {
  BrowserPrivacyProfile profile;
  profile.name = read_chromium_profile_name(profile_folder, folder_name);
  profile.id = std::string(browser_id) + ":" + std::string(folder_name);
  profile.directory = profile_folder;
  profile.history_database = optional_file(profile_folder, "History");
  profile.cookie_database = optional_file(profile_folder, "Network/Cookies");
  if (!profile.cookie_database) profile.cookie_database = optional_file(profile_folder, "Cookies");
  profile.password_store = optional_file(profile_folder, "Login Data");
  profile.form_data_database = optional_file(profile_folder, "Web Data");
  profile.account_password_store = optional_file(profile_folder, "Login Data For Account");
  profile.account_form_data_database = optional_file(profile_folder, "Account Web Data");
  profile.top_sites_database = optional_file(profile_folder, "Top Sites");
  profile.shortcuts_database = optional_file(profile_folder, "Shortcuts");
  profile.favicon_database = optional_file(profile_folder, "Favicons");
  profile.session_paths = existing_profile_entries(profile_folder, kChromiumSessions);
  profile.site_storage_paths = existing_profile_entries(profile_folder, kChromiumSiteStorage);
  profile.cache_paths = existing_profile_entries(profile_folder, kChromiumCaches);
  if (cache_root) {
    for (auto& path : existing_profile_entries(*cache_root / Path(std::string(folder_name)), kChromiumCaches)) {
      profile.cache_paths.push_back(std::move(path));
    }
  }
  return profile;
}

std::expected<BrowserPrivacySource, PlatformError> scan_chromium_browser(const ChromiumBrowserLayout& layout,
                                                                         const CancellationProbe& probe) {
  BrowserPrivacySource source{layout.id, layout.label,      layout.process_names,
                              {},        layout.executable, BrowserFamily::Chromium, {}};
  if (!is_existing_directory(layout.data_directory)) return source;
  for (const auto marker : kChromiumProfileMarkers) {
    if (path_exists(join_relative(layout.data_directory, marker))) {
      source.profiles.push_back(build_chromium_profile(layout.id, "Default", layout.data_directory, layout.cache_root));
      source.profiles.back().process_folder = layout.data_directory;
      break;
    }
  }
  auto failure = for_each_profile_candidate(
      layout.data_directory, probe, "enumerate browser profiles", "read browser profile",
      [&](const Path& entry, const std::string& name) {
        if ((name == "Default" || name.starts_with("Profile ")) && is_existing_directory(entry)) {
          source.profiles.push_back(build_chromium_profile(layout.id, name, entry, layout.cache_root));
          source.profiles.back().process_folder = layout.data_directory;
        }
      });
  if (failure) return std::unexpected(std::move(*failure));
  return source;
}

namespace {

void add_firefox_profile_name(std::map<std::string, std::string>& map, const std::optional<std::string>& path,
                              const std::optional<std::string>& name) {
  if (!path || !name) return;
  std::string_view rest = *path;
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty()) return;
  map.emplace(std::string(last), *name);
}

}  // namespace

std::vector<FirefoxIniProfile> read_firefox_profile_sections(const Path& ini_file) {
  std::vector<FirefoxIniProfile> sections;
  const auto bytes = read_bounded_file(ini_file);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return sections;
  std::optional<FirefoxIniProfile> section;
  const auto close_section = [&] {
    if (section && !section->path.empty() && sections.size() < kFirefoxIniProfileLimit) {
      sections.push_back(std::move(*section));
    }
    section.reset();
  };
  auto handle_line = [&](std::string_view raw) {
    const auto line = trim_text(raw);
    if (line.starts_with('[') && line.ends_with(']')) {
      close_section();
      section.emplace();
      return;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || !section) return;
    const auto key = trim_text(line.substr(0, equals));
    const auto value = trim_text(line.substr(equals + 1));
    if (key == "Name") {
      section->name = clean_profile_name(value);
    } else if (key == "Path") {
      section->path = std::string(value);
    } else if (key == "IsRelative") {
      section->relative = value != "0";
    }
  };
  std::string_view text = *bytes;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      handle_line(text);
      break;
    }
    auto line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    handle_line(line);
    text.remove_prefix(newline + 1);
  }
  close_section();
  return sections;
}

std::map<std::string, std::string> read_firefox_profiles_ini(const Path& ini_file) {
  std::map<std::string, std::string> map;
  for (const auto& section : read_firefox_profile_sections(ini_file)) {
    if (!section.relative) continue;
    std::string path = section.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    add_firefox_profile_name(map, path, section.name);
  }
  return map;
}

std::vector<std::string> read_firefox_installs_ini(const Path& ini_file) {
  std::vector<std::string> folders;
  const auto bytes = read_bounded_file(ini_file);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return folders;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = trim_text(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim_text(line.substr(0, equals)) != "Default") continue;
    std::string path(trim_text(line.substr(equals + 1)));
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.ends_with('/')) path.pop_back();
    const auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && std::ranges::find(folders, last) == folders.end()) {
      folders.push_back(std::move(last));
    }
  }
  return folders;
}

std::expected<BrowserPrivacySource, PlatformError> scan_firefox_browser(const FirefoxBrowserLayout& layout,
                                                                        const CancellationProbe& probe) {
  BrowserPrivacySource source{"firefox", "Firefox",         layout.process_names,
                              {},        layout.executable, BrowserFamily::Firefox, {}};
  const auto sections = read_firefox_profile_sections(layout.profiles_ini);
  auto names = read_firefox_profiles_ini(layout.profiles_ini);
  // The profiles an installation starts by default are profiles even where profiles.ini lost them.
  for (const auto& folder : read_firefox_installs_ini(layout.profiles_ini.parent_path() / "installs.ini")) {
    names.emplace(folder, folder);
  }
  std::optional<PlatformError> failure;
  if (is_existing_directory(layout.profiles_folder)) {
    failure = for_each_profile_candidate(
        layout.profiles_folder, probe, "enumerate Firefox profiles", "read Firefox profile",
        [&](const Path& entry, const std::string& folder_name) {
          const auto named = names.find(folder_name);
          const bool known = named != names.end() || path_exists(entry / "prefs.js");
          if (is_existing_directory(entry) && (!layout.known_profiles_only || known)) {
            std::optional<Path> cache;
            if (layout.local_cache_root) {
              if (const auto root = layout.local_cache_root()) cache = *root / entry.filename();
            }
            source.profiles.push_back(build_firefox_profile(
                "firefox:" + folder_name, named != names.end() ? named->second : folder_name, entry, cache));
          }
        });
  }
  if (failure) return std::unexpected(std::move(*failure));
  // A profile kept in a folder of the user's choice is named by its absolute path. Only a real
  // folder of this account is one: never a link, never another account's folder, never a folder
  // the listing above found already.
  for (const auto& section : sections) {
    if (section.relative) continue;
    const auto folder = absolute_profile_folder(section.path);
    if (!folder) continue;
    std::error_code ignored;
    if (std::ranges::any_of(source.profiles, [&](const BrowserPrivacyProfile& known) {
          return std::filesystem::equivalent(known.directory, *folder, ignored);
        })) {
      continue;
    }
    const std::string folder_name = file_name_text(*folder);
    // Such a profile keeps its local cache in its own folder.
    source.profiles.push_back(build_firefox_profile("firefox:" + base::text::lossy_utf8(folder->native()),
                                                    section.name.value_or(folder_name), *folder, *folder));
  }
  return source;
}

}  // namespace quillmere::core::privacy
