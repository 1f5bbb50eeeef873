#include "platform/file_icon/file_icon_identity.h"

#include <algorithm>
#include <array>

#include "base/text/utf8_text.h"
#include "blake3.h"

namespace quillmere::platform::file_icon {
namespace {

// Longer paths cannot name anything on this host; refusing them bounds every hash and lookup.
constexpr std::size_t kMaxIconPathBytes = 4096;

constexpr std::array<std::string_view, 10> kOwnIconExtensions{"app",  "exe",   "ico",    "lnk",    "url",
                                                              "icns", "appex", "bundle", "plugin", "prefpane"};

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_parent(std::string_view path) {
  // Only the root itself ("/", or a run of slashes) has none.
  return path.find_first_not_of('/') != std::string_view::npos;
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string path_key(std::string_view path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, path.data(), path.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "path:";
  for (const auto byte : digest) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0xF]);
  }
  return key;
}

FileIconIdentity path_identity(std::string_view path) {
  return {path_key(path), FileIconSource::path, std::string(path), std::nullopt};
}

FileIconIdentity generic_identity(FileIconItemKind kind, const std::optional<std::string>& extension) {
  if (kind == FileIconItemKind::directory) return {"kind:folder", FileIconSource::generic, {}, std::nullopt};
  if (!extension) return {"kind:file", FileIconSource::generic, {}, std::nullopt};
  return {"ext:" + *extension, FileIconSource::generic, {}, extension};
}

}  // namespace

std::optional<std::string> file_icon_extension(std::string_view path) {
  const auto name = last_component(path);
  if (name == ".." || name == "/") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto extension = name.substr(dot + 1);
  if (!base::text::is_valid_utf8(extension)) return std::nullopt;
  return lowered_ascii(extension);
}

std::optional<FileIconIdentity> file_icon_identity(const FileIconRequest& request, const FileIconProbes& probes) {
  const std::string_view path = request.path;
  if (path.empty() || path.front() != '/' || path.size() > kMaxIconPathBytes ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto extension = file_icon_extension(path);
  // Asked once and only where an answer by path is possible.
  const auto remote = [&] { return probes.is_remote && probes.is_remote(path); };

  switch (request.mode) {
    case FileIconMode::path:
      if (remote()) return std::nullopt;
      return path_identity(path);
    case FileIconMode::generic:
      return generic_identity(request.kind, extension);
    case FileIconMode::automatic:
      break;
  }
  const bool own_icon =
      !has_parent(path) || (extension && std::ranges::find(kOwnIconExtensions, *extension) != kOwnIconExtensions.end());
  if (own_icon) return remote() ? generic_identity(request.kind, extension) : path_identity(path);
  if (request.kind == FileIconItemKind::directory) {
    // A folder with its own look carries a settings file naming it.
    if (!remote() && probes.is_regular_file) {
      std::string marker(path);
      if (marker.back() != '/') marker.push_back('/');
      marker += "desktop.ini";
      if (probes.is_regular_file(marker)) return path_identity(path);
    }
    return generic_identity(FileIconItemKind::directory, std::nullopt);
  }
  return generic_identity(FileIconItemKind::file, extension);
}

bool is_well_formed_png(std::string_view bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (bytes.size() < 8 || bytes.size() > kMaxFileIconPngBytes || bytes.substr(0, 8) != kSignature) return false;
  const auto be32 = [&](std::size_t at) {
    return (std::uint64_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
           (std::uint64_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
           (std::uint64_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
           std::uint64_t{static_cast<std::uint8_t>(bytes[at + 3])};
  };
  if (bytes.size() < 20) return false;
  const std::uint64_t header_length = be32(8);
  if (bytes.substr(12, 4) != "IHDR" || header_length != 13) return false;
  if (header_length + 20 > bytes.size() || header_length + 32 > bytes.size()) return false;
  std::uint64_t offset = 8 + 12 + header_length;
  while (offset + 12 <= bytes.size()) {
    const std::uint64_t length = be32(offset);
    const std::uint64_t end = offset + 12 + length;
    if (end > bytes.size()) return false;
    if (bytes.substr(offset + 4, 4) == "IEND") return length == 0 && end == bytes.size();
    offset = end;
  }
  return false;
}

std::vector<std::uint8_t> recover_icon_pixels(std::string_view on_black, std::string_view on_white) {
  const std::size_t pixels = std::min(on_black.size(), on_white.size()) / 4;
  std::vector<std::uint8_t> rgba(pixels * 4, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto black = [&](std::size_t c) { return static_cast<int>(static_cast<std::uint8_t>(on_black[i * 4 + c])); };
    const auto white = [&](std::size_t c) { return static_cast<int>(static_cast<std::uint8_t>(on_white[i * 4 + c])); };
    int d = 0;
    for (std::size_t c = 0; c < 3; ++c) d = std::max(d, std::max(0, white(c) - black(c)));
    if (d == 255) continue;
    const int alpha = 255 - d;
    const auto channel = [&](std::size_t c) {
      return static_cast<std::uint8_t>(std::min(255, (black(c) * 255 + alpha / 2) / alpha));
    };
    // The drawing is blue, green, red; the image is red, green, blue.
    rgba[i * 4 + 0] = channel(2);
    rgba[i * 4 + 1] = channel(1);
    rgba[i * 4 + 2] = channel(0);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return rgba;
}

}  // namespace quillmere::platform::file_icon
