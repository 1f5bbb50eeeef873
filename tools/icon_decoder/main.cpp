// Reads [{"source": <file>, "background": <colour or null>}, ...] on standard input and writes
// [{"source": <file>, "data": <Base64 of a 128 x 128 PNG>}, ...] on standard output: each image
// file drawn stretched onto the square, over its background colour. An item that cannot be read
// or drawn is left out; the others are unaffected.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

constexpr int kSide = 128;
// A request names at most a few dozen files; anything larger is not ours.
constexpr std::size_t kInputLimit = 4u << 20;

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

std::optional<std::string> draw(const std::string& source, const nlohmann::json& background) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(source.c_str(), nullptr);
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

int main() {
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
    auto data = draw(source, item.value("background", nlohmann::json()));
    if (data) results.push_back({{"source", source}, {"data", std::move(*data)}});
  }
  std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
