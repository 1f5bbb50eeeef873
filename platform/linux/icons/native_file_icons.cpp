// The desktop's icons for files: the content type from the name (and, for an item asked about by
// path, its contents) through the shared MIME database, the icon names of that type, the file of
// the first name in the icon theme, drawn at 64 x 64 with transparency.

#include <gdk-pixbuf/gdk-pixbuf.h>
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

std::optional<std::string> encode_icon_png(GdkPixbuf* picture) {
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Draws the file centred on a transparent 64 x 64 square, keeping its proportions.
std::optional<std::string> draw_icon_file(const std::filesystem::path& file) {
  GObjectPtr<GdkPixbuf> loaded(
      gdk_pixbuf_new_from_file_at_scale(file.c_str(), kFileIconSize, kFileIconSize, TRUE, nullptr));
  if (!loaded) return std::nullopt;
  GObjectPtr<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kFileIconSize, kFileIconSize));
  if (!square) return std::nullopt;
  gdk_pixbuf_fill(square.get(), 0x00000000);
  const int width = std::min(gdk_pixbuf_get_width(loaded.get()), kFileIconSize);
  const int height = std::min(gdk_pixbuf_get_height(loaded.get()), kFileIconSize);
  const int x = (kFileIconSize - width) / 2;
  const int y = (kFileIconSize - height) / 2;
  gdk_pixbuf_composite(loaded.get(), square.get(), x, y, width, height, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
  return encode_icon_png(square.get());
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

std::optional<std::string> render_path_file_icon_png(const std::string& path) {
  auto names = path_icon_names(path);
  if (!names) return std::nullopt;
  const auto file = linux::icons::find_theme_icon(*names, kFileIconSize);
  if (!file) return std::nullopt;
  return draw_icon_file(*file);
}

std::optional<std::string> render_generic_file_icon_png(bool folder, const std::optional<std::string>& extension) {
  const auto type = generic_content_type(folder, extension);
  if (!type) return std::nullopt;
  GObjectPtr<GIcon> icon(g_content_type_get_icon(type.get()));
  auto names = themed_names(icon.get());
  names.emplace_back(folder ? "folder" : "text-x-generic");
  const auto file = linux::icons::find_theme_icon(names, kFileIconSize);
  if (!file) return std::nullopt;
  return draw_icon_file(*file);
}

}  // namespace quillmere::platform::host
