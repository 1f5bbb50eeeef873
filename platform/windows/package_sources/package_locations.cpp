#include "platform/windows/package_sources/package_locations.h"

#include <algorithm>
#include <filesystem>

#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::package_sources {
namespace {

std::optional<std::string> locations_variable(const api::WindowsApi& windows, std::string_view name) {
  const auto* system = windows.system;
  if (system == nullptr) return std::nullopt;
  return system->environment_variable(name);
}

std::optional<std::string> locations_program_data(const api::WindowsApi& windows) {
  const auto* system = windows.system;
  if (system == nullptr) return std::nullopt;
  auto folder = system->known_folder_path(api::KnownFolder::ProgramData);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

bool locations_absolute(std::string_view path) { return path::WindowsPath(std::string(path)).is_absolute(); }

template <class Check>
bool locations_host_check(const api::WindowsApi& windows, std::string_view path, Check&& check) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return false;
  const auto host = mapper->to_host(path);
  if (!host) return false;
  std::error_code error;
  const auto status = std::filesystem::status(*host, error);
  return !error && check(status);
}

}  // namespace

bool windows_folder_exists(const api::WindowsApi& windows, std::string_view path) {
  return locations_host_check(windows, path, [](const auto& status) { return std::filesystem::is_directory(status); });
}

bool windows_file_exists(const api::WindowsApi& windows, std::string_view path) {
  return locations_host_check(windows, path,
                              [](const auto& status) { return std::filesystem::is_regular_file(status); });
}

std::vector<ScoopRoot> locate_scoop_roots(const api::WindowsApi& windows) {
  std::vector<ScoopRoot> roots;
  if (auto scoop = locations_variable(windows, "SCOOP"); scoop && !scoop->empty() && locations_absolute(*scoop)) {
    roots.push_back({*scoop, false});
  } else if (auto profile = locations_variable(windows, "USERPROFILE")) {
    const auto joined = path::WindowsPath(*profile).join("scoop");
    if (joined.is_absolute()) roots.push_back({joined.text(), false});
  }
  if (auto global = locations_variable(windows, "SCOOP_GLOBAL");
      global && !global->empty() && locations_absolute(*global)) {
    roots.push_back({*global, true});
  } else if (auto program_data = locations_program_data(windows)) {
    roots.push_back({path::WindowsPath(*program_data).join("scoop").text(), true});
  }
  std::ranges::stable_sort(roots, [&windows](const ScoopRoot& a, const ScoopRoot& b) {
    const auto x = normalize_windows_path(windows, a.path);
    const auto y = normalize_windows_path(windows, b.path);
    if (x != y) return x < y;
    return !a.global && b.global;
  });
  const auto repeats = std::ranges::unique(roots, [&windows](const ScoopRoot& a, const ScoopRoot& b) {
    return windows_paths_equal(windows, a.path, b.path);
  });
  roots.erase(repeats.begin(), repeats.end());
  return roots;
}

std::optional<ChocolateyRoot> locate_chocolatey_root(const api::WindowsApi& windows) {
  if (auto* registry = windows.registry) {
    auto key = registry->open_key(api::RegistryRoot::LocalMachine,
                                  "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", {});
    if (key) {
      if (auto value = inventory::read_registry_text_value(**key, "ChocolateyInstall")) {
        std::string_view text = platform::inventory::trim_unicode_white_space(*value);
        while (text.starts_with('"')) text.remove_prefix(1);
        while (text.ends_with('"')) text.remove_suffix(1);
        if (!text.empty() && locations_absolute(text)) return ChocolateyRoot{std::string(text), true};
      }
    }
  }
  if (auto program_data = locations_program_data(windows)) {
    return ChocolateyRoot{path::WindowsPath(*program_data).join("chocolatey").text(), false};
  }
  return std::nullopt;
}

std::optional<std::string> locate_steam_root(const api::WindowsApi& windows) {
  auto* registry = windows.registry;
  if (registry == nullptr) return std::nullopt;
  auto key = registry->open_key(api::RegistryRoot::CurrentUser, "SOFTWARE\\Valve\\Steam", {});
  if (!key) return std::nullopt;
  for (const std::string_view name : {"SteamPath", "InstallPath"}) {
    auto value = inventory::read_registry_text_value(**key, name);
    if (!value) continue;
    if (windows_folder_exists(windows, *value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillmere::platform::windows::package_sources
