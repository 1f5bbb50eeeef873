// The desktop's icons for files: the content type from the name (and, for an item asked about by
// path, its contents) through the shared MIME database, the icon names of that type, and the file
// of the first name in the icon theme.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/file_icons.h"
#include "platform/host/file_system.h"
#include "platform/linux/icons/icon_theme.h"

namespace quillmere::platform::host {
namespace {

constexpr int kFileIconSize = 64;

template <class T>
struct GObjectRelease {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

struct GFreeRelease {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFreeRelease>;

// The content type an identity stands for, guessed from a name only: nothing on disk is read.
GText generic_content_type(bool folder, const std::optional<std::string>& extension) {
  if (folder) return GText(g_strdup("inode/directory"));
  if (!extension) return GText(g_strdup("application/octet-stream"));
  const std::string name = "file." + *extension;
  return GText(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
}

std::vector<std::string> themed_names(GIcon* icon) {
  std::vector<std::string> names;
  if (icon != nullptr && G_IS_THEMED_ICON(icon)) {
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name != nullptr && *name != nullptr;
         ++name) {
      names.emplace_back(*name);
    }
  }
  return names;
}

// The icon names of an item asked about by path; the item's own link, not its target, decides.
std::optional<std::vector<std::string>> path_icon_names(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GObjectPtr<GFileInfo> info(
      g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr));
  if (!info) return std::nullopt;
  auto names = themed_names(g_file_info_get_icon(info.get()));
  // A program without a type of its own still gets the desktop's program icon.
  if (auto status = host::symlink_status(path); status && status->is_regular_file() && (status->mode & 0111) != 0) {
    names.emplace_back("application-x-executable");
  }
  names.emplace_back("text-x-generic");
  return names;
}

}  // namespace

std::string file_icon_handler_signature(std::string_view extension) {
  const auto type = generic_content_type(false, std::string(extension));
  if (!type) return {};
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type(type.get(), FALSE));
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler.get())) return {};
  const char* entry = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(handler.get()));
  if (entry == nullptr) return {};
  std::string signature(entry);
  if (auto status = host::status(entry)) {
    const auto append = [&](std::uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) signature.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    append(status->size, 8);
    if (status->modified_ns >= 0) {
      append(static_cast<std::uint64_t>(status->modified_ns / 1'000'000'000), 8);
      append(static_cast<std::uint64_t>(status->modified_ns % 1'000'000'000), 4);
    }
  }
  return signature;
}

class FileIconThemes {
 public:
  // The desktop's themes, read through this cache.
  [[nodiscard]] linux::icons::IconThemeSearch search() {
    linux::icons::IconThemeSearch search;
    search.cache = &cache_;
    return search;
  }

 private:
  linux::icons::IconThemeCache cache_;
};

std::shared_ptr<FileIconThemes> new_file_icon_themes() { return std::make_shared<FileIconThemes>(); }

std::optional<std::filesystem::path> path_file_icon_file(const std::string& path, FileIconThemes& themes) {
  auto names = path_icon_names(path);
  if (!names) return std::nullopt;
  return linux::icons::find_theme_icon(*names, kFileIconSize, themes.search());
}

std::optional<std::filesystem::path> generic_file_icon_file(bool folder, const std::optional<std::string>& extension,
                                                            FileIconThemes& themes) {
  const auto type = generic_content_type(folder, extension);
  if (!type) return std::nullopt;
  GObjectPtr<GIcon> icon(g_content_type_get_icon(type.get()));
  auto names = themed_names(icon.get());
  names.emplace_back(folder ? "folder" : "text-x-generic");
  return linux::icons::find_theme_icon(names, kFileIconSize, themes.search());
}

}  // namespace quillmere::platform::host
