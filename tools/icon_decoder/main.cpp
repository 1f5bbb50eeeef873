// Reads [{"source": <file>, "background": <colour or null>}, ...] on standard input and writes
// [{"source": <file>, "data": <Base64 of a 128 x 128 PNG>}, ...] on standard output: each image
// file drawn stretched onto the square, over its background colour. With "--file-icons" each file
// is drawn instead at 64 x 64, centred on a transparent square with its proportions kept, as the
// desktop's icons for files are shown. An item that cannot be read or drawn, or that is larger than
// any icon (in bytes, or as a raster image in pixels, told from its header before anything is
// decoded), is left out; the others are unaffected. The program also bounds its own processor time,
// so that a file built to be slow to decode ends it instead of the program that asked.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kSide = 128;
constexpr int kFileIconSide = 64;
// A request names at most a few hundred files; anything larger is not ours.
constexpr std::size_t kInputLimit = 4u << 20;
// Icon files are small: a theme's largest vector icons are a few hundred kilobytes.
constexpr off_t kMaxIconFileBytes = 8 << 20;
// A raster image is decoded whole before it is scaled: its size bounds the memory it takes.
constexpr int kMaxRasterSide = 4096;
constexpr rlim_t kProcessorSeconds = 20;

// Whether the file may be decoded: a regular file of an icon's size whose format the header
// names, and for raster formats, dimensions an icon can have. `scalable` tells a vector format.
bool fit_to_decode(const std::string& source, bool& scalable) {
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxIconFileBytes) {
    return false;
  }
  int width = 0;
  int height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(source.c_str(), &width, &height);
  if (format == nullptr) return false;
  scalable = gdk_pixbuf_format_is_scalable(format) != FALSE;
  if (scalable) return true;
  return width > 0 && height > 0 && width <= kMaxRasterSide && height <= kMaxRasterSide;
}

// A vector image is drawn at the size it is shown at, never at the size it declares.
GdkPixbuf* load_bounded(const std::string& source, int side, bool keep_proportions) {
  bool scalable = false;
  if (!fit_to_decode(source, scalable)) return nullptr;
  if (scalable || keep_proportions) {
    return gdk_pixbuf_new_from_file_at_scale(source.c_str(), side, side, keep_proportions ? TRUE : FALSE, nullptr);
  }
  return gdk_pixbuf_new_from_file(source.c_str(), nullptr);
}

// "#RRGGBB" or "#AARRGGBB"; "transparent" (any case) and anything else: none.
std::optional<guint32> rgba_of(const nlohmann::json& background) {
  if (!background.is_string()) return std::nullopt;
  const auto text = background.get<std::string>();
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  guint32 value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const int digit = g_ascii_xdigit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<guint32>(digit);
  }
  if (text.size() == 7) return (value << 8) | 0xFF;
  return (value << 8) | (value >> 24);  // ARGB to RGBA
}

std::string base64(const gchar* data, gsize size) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(data), size);
  std::string out(text);
  g_free(text);
  return out;
}

std::optional<std::string> encode_png(GdkPixbuf* picture) {
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
  auto text = base64(buffer, size);
  g_free(buffer);
  return text;
}

// Centred on a transparent square, proportions kept, never enlarged past the square.
std::optional<std::string> draw_file_icon(const std::string& source) {
  GdkPixbuf* image = load_bounded(source, kFileIconSide, true);
  if (image == nullptr) return std::nullopt;
  std::optional<std::string> result;
  if (GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kFileIconSide, kFileIconSide)) {
    gdk_pixbuf_fill(square, 0x00000000);
    const int width = std::min(gdk_pixbuf_get_width(image), kFileIconSide);
    const int height = std::min(gdk_pixbuf_get_height(image), kFileIconSide);
    const int x = (kFileIconSide - width) / 2;
    const int y = (kFileIconSide - height) / 2;
    gdk_pixbuf_composite(image, square, x, y, width, height, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
    result = encode_png(square);
    g_object_unref(square);
  }
  g_object_unref(image);
  return result;
}

std::optional<std::string> draw(const std::string& source, const nlohmann::json& background) {
  GdkPixbuf* image = load_bounded(source, kSide, false);
  if (image == nullptr) return std::nullopt;
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide);
  std::optional<std::string> result;
  if (square != nullptr) {
    gdk_pixbuf_fill(square, rgba_of(background).value_or(0));
    const double sx = static_cast<double>(kSide) / gdk_pixbuf_get_width(image);
    const double sy = static_cast<double>(kSide) / gdk_pixbuf_get_height(image);
    gdk_pixbuf_composite(image, square, 0, 0, kSide, kSide, 0, 0, sx, sy, GDK_INTERP_HYPER, 255);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(square, &buffer, &size, "png", nullptr, nullptr)) {
      result = base64(buffer, size);
      g_free(buffer);
    }
    g_object_unref(square);
  }
  g_object_unref(image);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool file_icons = argc == 2 && std::string_view(argv[1]) == "--file-icons";
  if (argc > 2 || (argc == 2 && !file_icons)) {
    std::cerr << "usage: quillmere-icon-decoder [--file-icons]\n";
    return 2;
  }
  const rlimit processor{kProcessorSeconds, kProcessorSeconds};
  (void)::setrlimit(RLIMIT_CPU, &processor);
  std::string input;
  char chunk[65536];
  std::size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    input.append(chunk, read);
    if (input.size() > kInputLimit) {
      std::cerr << "request too large\n";
      return 2;
    }
  }
  const auto request = nlohmann::json::parse(input, nullptr, false);
  if (!request.is_array()) {
    std::cerr << "request is not a JSON array\n";
    return 2;
  }
  auto results = nlohmann::json::array();
  for (const auto& item : request) {
    if (!item.is_object() || !item.contains("source") || !item["source"].is_string()) continue;
    const auto source = item["source"].get<std::string>();
    auto data = file_icons ? draw_file_icon(source) : draw(source, item.value("background", nlohmann::json()));
    if (data) results.push_back({{"source", source}, {"data", std::move(*data)}});
  }
  std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
