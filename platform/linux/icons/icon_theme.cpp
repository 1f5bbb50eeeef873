#include "platform/linux/icons/icon_theme.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace quillmere::platform::linux::icons {
namespace {

namespace fs = std::filesystem;

struct ThemeFolder {
  std::string name;
  int size = 0;
  int min_size = 0;
  int max_size = 0;
  int threshold = 2;
  enum class Type { Fixed, Scalable, Threshold } type = Type::Threshold;
  int scale = 1;
};

struct Theme {
  std::vector<fs::path> roots;  // every base folder that holds the theme
  std::vector<ThemeFolder> folders;
  std::vector<std::string> inherits;
};

// How far a folder's sizes lie from the wanted size (0: it serves that size).
int icon_theme_size_distance(const ThemeFolder& folder, int size) {
  switch (folder.type) {
    case ThemeFolder::Type::Fixed:
      return std::abs(folder.size - size);
    case ThemeFolder::Type::Scalable:
      if (size < folder.min_size) return folder.min_size - size;
      if (size > folder.max_size) return size - folder.max_size;
      return 0;
    case ThemeFolder::Type::Threshold:
      if (size < folder.size - folder.threshold) return folder.size - folder.threshold - size;
      if (size > folder.size + folder.threshold) return size - folder.size - folder.threshold;
      return 0;
  }
  return 0;
}

std::vector<fs::path> host_icon_base_folders() {
  std::vector<fs::path> folders;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    folders.push_back(fs::path(home) / ".icons");
  folders.push_back(fs::path(g_get_user_data_dir()) / "icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); dir != nullptr && *dir != nullptr; ++dir) {
    folders.push_back(fs::path(*dir) / "icons");
  }
  folders.emplace_back("/usr/share/pixmaps");
  return folders;
}

std::optional<Theme> load_theme(const std::string& name, const std::vector<fs::path>& bases) {
  Theme theme;
  GKeyFile* index = nullptr;
  for (const auto& base : bases) {
    const fs::path root = base / name;
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    theme.roots.push_back(root);
    if (index != nullptr) continue;
    GKeyFile* candidate = g_key_file_new();
    // Theme indexes separate their lists with commas.
    g_key_file_set_list_separator(candidate, ',');
    if (g_key_file_load_from_file(candidate, (root / "index.theme").c_str(), G_KEY_FILE_NONE, nullptr)) {
      index = candidate;
    } else {
      g_key_file_free(candidate);
    }
  }
  if (index == nullptr) return std::nullopt;
  const auto read_int = [&](const char* group, const char* key, int fallback) {
    GError* error = nullptr;
    const int value = g_key_file_get_integer(index, group, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return fallback;
    }
    return value;
  };
  const auto read_list = [&](const char* key) {
    std::vector<std::string> items;
    gsize count = 0;
    gchar** values = g_key_file_get_string_list(index, "Icon Theme", key, &count, nullptr);
    for (gsize i = 0; i < count; ++i) items.emplace_back(values[i]);
    g_strfreev(values);
    return items;
  };
  theme.inherits = read_list("Inherits");
  for (const auto& folder_name : read_list("Directories")) {
    ThemeFolder folder;
    folder.name = folder_name;
    const char* group = folder_name.c_str();
    folder.size = read_int(group, "Size", 0);
    if (folder.size <= 0) continue;
    folder.scale = read_int(group, "Scale", 1);
    folder.min_size = read_int(group, "MinSize", folder.size);
    folder.max_size = read_int(group, "MaxSize", folder.size);
    folder.threshold = read_int(group, "Threshold", 2);
    gchar* type = g_key_file_get_string(index, group, "Type", nullptr);
    const std::string type_text = type != nullptr ? type : "Threshold";
    g_free(type);
    folder.type = type_text == "Fixed"      ? ThemeFolder::Type::Fixed
                  : type_text == "Scalable" ? ThemeFolder::Type::Scalable
                                            : ThemeFolder::Type::Threshold;
    if (folder.scale == 1) theme.folders.push_back(std::move(folder));
  }
  g_key_file_free(index);
  return theme;
}

std::optional<fs::path> find_in_theme(const Theme& theme, const std::string& name, int size) {
  std::vector<const ThemeFolder*> ordered;
  for (const auto& folder : theme.folders) ordered.push_back(&folder);
  std::ranges::stable_sort(ordered, {}, [&](const ThemeFolder* folder) {
    // Prefer the folder that serves the size; among equals, larger pictures scale down better.
    return std::pair{icon_theme_size_distance(*folder, size), -folder->size};
  });
  for (const auto* folder : ordered) {
    for (const auto& root : theme.roots) {
      for (const char* suffix : {".svg", ".png"}) {
        const fs::path file = root / folder->name / (name + suffix);
        std::error_code error;
        if (fs::is_regular_file(file, error)) return file;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

struct IconThemeCache::Themes {
  const Theme* get(const std::string& name, const std::vector<fs::path>& bases) {
    std::lock_guard lock(mutex);
    auto key = name;
    for (const auto& base : bases) key += "\n" + base.native();
    auto it = themes.find(key);
    if (it == themes.end()) it = themes.emplace(key, load_theme(name, bases)).first;
    return it->second ? &*it->second : nullptr;
  }

  std::mutex mutex;
  std::map<std::string, std::optional<Theme>> themes;
};

IconThemeCache::IconThemeCache() : themes_(std::make_unique<Themes>()) {}
IconThemeCache::~IconThemeCache() = default;

std::optional<fs::path> find_theme_icon(const std::vector<std::string>& names, int size,
                                        const IconThemeSearch& search) {
  const auto bases = search.base_folders.empty() ? host_icon_base_folders() : search.base_folders;
  IconThemeCache own;
  auto& store = (search.cache != nullptr ? *search.cache : own).themes();
  std::vector<std::string> chain = search.themes;
  chain.push_back("Adwaita");
  // Breadth-first over the inheritance, each theme once, with "hicolor" last: every theme falls back to it.
  std::vector<const Theme*> themes;
  for (std::size_t i = 0; i < chain.size() && i < 32; ++i) {
    if (chain[i] == "hicolor" || std::ranges::find(chain.begin(), chain.begin() + static_cast<long>(i), chain[i]) !=
                                     chain.begin() + static_cast<long>(i)) {
      continue;
    }
    const Theme* theme = store.get(chain[i], bases);
    if (theme == nullptr) continue;
    themes.push_back(theme);
    chain.insert(chain.end(), theme->inherits.begin(), theme->inherits.end());
  }
  if (const Theme* hicolor = store.get("hicolor", bases)) themes.push_back(hicolor);

  for (const auto& name : names) {
    if (name.empty() || name.find('/') != std::string::npos || name.ends_with("-symbolic")) continue;
    for (const Theme* theme : themes) {
      if (auto found = find_in_theme(*theme, name, size)) return found;
    }
  }
  // Unthemed icons lie directly in a base folder.
  for (const auto& name : names) {
    if (name.empty() || name.find('/') != std::string::npos || name.ends_with("-symbolic")) continue;
    for (const auto& base : bases) {
      for (const char* suffix : {".svg", ".png"}) {
        std::error_code error;
        if (fs::is_regular_file(base / (name + suffix), error)) return base / (name + suffix);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::platform::linux::icons
