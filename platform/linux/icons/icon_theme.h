#pragma once

// Finds icon files by name in the desktop's icon themes (the freedesktop layout: a theme's
// index.theme lists its folders with their sizes; a theme inherits from others and finally from
// "hicolor"). Theme descriptions are read once per cache.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::platform::linux::icons {

// The theme descriptions read so far, each once; whoever finds icons keeps one for as long as the
// themes may be reused. Safe to share between threads.
class IconThemeCache {
 public:
  IconThemeCache();
  ~IconThemeCache();
  IconThemeCache(const IconThemeCache&) = delete;
  IconThemeCache& operator=(const IconThemeCache&) = delete;

  struct Themes;
  [[nodiscard]] Themes& themes() noexcept { return *themes_; }

 private:
  std::unique_ptr<Themes> themes_;
};

struct IconThemeSearch {
  // The themes to try first, in order; the system's default theme and "hicolor" follow.
  std::vector<std::string> themes;
  // Folders holding themes ($XDG_DATA_HOME/icons, $XDG_DATA_DIRS/icons, ...); the host's when empty.
  std::vector<std::filesystem::path> base_folders;
  // Where the descriptions read are kept; none: they are read for this search only.
  IconThemeCache* cache = nullptr;
};

// The file of the first name that some theme has, in the size closest to `size`; symbolic
// variants are skipped (they are drawn in one colour for toolbars, not as file icons).
[[nodiscard]] std::optional<std::filesystem::path> find_theme_icon(const std::vector<std::string>& names, int size,
                                                                   const IconThemeSearch& search = {});

}  // namespace quillmere::platform::linux::icons
