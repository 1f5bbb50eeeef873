#pragma once

// Browser profiles and the data files inside each that hold privacy data.
// Only metadata, one level of each data folder and two small text files
// ("Preferences", "profiles.ini") are read; no database is opened.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"

namespace quillmere::core::privacy {

inline constexpr std::string_view kDiscoveryCancelled = "privacy source discovery cancelled";

struct ChromiumBrowserLayout {
  std::string id;
  std::string label;
  Path data_directory;
  std::optional<Path> executable;
  std::vector<std::string> process_names;
  // Where the browser keeps the disk caches of a profile outside the profile
  // folder (Linux: the user's cache folder), as <root>/<profile folder name>.
  std::optional<Path> cache_root;
};

[[nodiscard]] std::expected<BrowserPrivacySource, PlatformError> scan_chromium_browser(
    const ChromiumBrowserLayout& layout, const CancellationProbe& probe);
[[nodiscard]] BrowserPrivacyProfile build_chromium_profile(std::string_view browser_id, std::string_view folder_name,
                                                           const Path& profile_folder,
                                                           const std::optional<Path>& cache_root = {});
[[nodiscard]] std::string read_chromium_profile_name(const Path& profile_folder, std::string_view folder_name);
// Trimmed; none when empty, longer than 128 characters or holding a control character.
[[nodiscard]] std::optional<std::string> clean_profile_name(std::optional<std::string_view> text);

struct FirefoxBrowserLayout {
  Path profiles_folder;
  Path profiles_ini;
  std::optional<Path> executable;
  std::vector<std::string> process_names;
  // The folder holding each profile's local cache as <root>/<profile folder
  // name>; asked once per profile, none when it cannot be found.
  std::function<std::optional<Path>()> local_cache_root;
  // Only folders that profiles.ini names, or that hold the profile's "prefs.js",
  // are profiles (a Linux profiles folder also holds crash reports and pings).
  bool known_profiles_only = false;
};

[[nodiscard]] std::expected<BrowserPrivacySource, PlatformError> scan_firefox_browser(
    const FirefoxBrowserLayout& layout, const CancellationProbe& probe);
// One profile section of a profiles.ini: the path as written, relative to the ini's folder unless
// `relative` is false (the profile manager's folder of the user's choice).
struct FirefoxIniProfile {
  std::string path;
  std::optional<std::string> name;
  bool relative = true;
};
inline constexpr std::size_t kFirefoxIniProfileLimit = 256;
// The sections that name a path, in file order, at most kFirefoxIniProfileLimit; empty on any problem.
[[nodiscard]] std::vector<FirefoxIniProfile> read_firefox_profile_sections(const Path& ini_file);
// Relative profile folder name to display name, ordered byte-wise; empty on any problem.
[[nodiscard]] std::map<std::string, std::string> read_firefox_profiles_ini(const Path& ini_file);
// The profile folder names an installs.ini gives as its installations' defaults, each once; empty on any problem.
[[nodiscard]] std::vector<std::string> read_firefox_installs_ini(const Path& ini_file);

}  // namespace quillmere::core::privacy
