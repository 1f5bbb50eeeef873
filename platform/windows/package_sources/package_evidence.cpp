#include "platform/windows/package_sources/package_evidence.h"

#include <blake3.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/text/utf8_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::package_sources {
namespace {

std::optional<std::filesystem::path> evidence_host_path(const api::WindowsApi& windows, std::string_view path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(path);
}

// Reads at most limit + 1 bytes so a file that grew past the limit is noticed.
std::optional<std::string> evidence_read_bounded(const api::WindowsApi& windows, std::string_view path,
                                                 std::uint64_t limit) {
  const auto host = evidence_host_path(windows, path);
  if (!host) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*host, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(*host, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit) + 1));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

void evidence_feed_u64(blake3_hasher& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, bytes, sizeof bytes);
}

char evidence_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool evidence_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Component-wise path order of Steam library paths: both separators, repeated
// and trailing ones ignored, the drive letter without case, the rest by bytes.
std::vector<std::string> evidence_library_components(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : path) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':') {
    parts.front()[0] = evidence_lower(parts.front()[0]);
  }
  // A leading separator (a rooted path) is a component of its own.
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) parts.insert(parts.begin(), "\\");
  return parts;
}

}  // namespace

std::optional<std::string> read_package_source_text_file(const api::WindowsApi& windows, std::string_view path,
                                                         std::uint64_t limit) {
  return evidence_read_bounded(windows, path, limit);
}

std::optional<nlohmann::json> read_package_source_json_file(const api::WindowsApi& windows, std::string_view path) {
  const auto bytes = evidence_read_bounded(windows, path, kPackageSourceFileLimit);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return std::nullopt;
  auto value = base::json::parse_value(*bytes, {.max_depth = 128});
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> read_vdf_line_value(std::string_view line, std::string_view key) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto quote = line.find('"', start);
    pieces.push_back(line.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start));
    if (quote == std::string_view::npos) break;
    start = quote + 1;
  }
  // Three quotes give four pieces: before, key, between, value.
  if (pieces.size() < 4) return std::nullopt;
  const auto found = pieces[1];
  if (found.size() != key.size() ||
      !std::ranges::equal(found, key, [](char a, char b) { return evidence_lower(a) == evidence_lower(b); })) {
    return std::nullopt;
  }
  return std::string(pieces[3]);
}

std::vector<std::string_view> split_package_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    auto line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> find_vdf_value(std::string_view text, std::string_view key) {
  for (const auto line : split_package_source_lines(text)) {
    if (auto value = read_vdf_line_value(line, key)) return value;
  }
  return std::nullopt;
}

SteamLibraryFolders parse_steam_library_folders(const api::WindowsApi& windows, std::string_view steam_root) {
  SteamLibraryFolders result;
  result.paths.emplace_back(steam_root);
  const std::string library_file =
      path::WindowsPath(std::string(steam_root)).join("steamapps").join("libraryfolders.vdf").text();
  const auto host = evidence_host_path(windows, library_file);
  std::error_code error;
  if (!host || !std::filesystem::is_regular_file(*host, error)) return result;
  const auto bytes = evidence_read_bounded(windows, library_file, kPackageSourceFileLimit);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) {
    result.complete = false;
    return result;
  }
  for (const auto line : split_package_source_lines(*bytes)) {
    auto value = read_vdf_line_value(line, "path");
    if (!value) continue;
    std::string unescaped;
    for (std::size_t i = 0; i < value->size(); ++i) {
      unescaped.push_back((*value)[i]);
      if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '\\') ++i;
    }
    result.paths.push_back(std::move(unescaped));
  }
  std::ranges::stable_sort(result.paths, [](const std::string& a, const std::string& b) {
    return evidence_library_components(a) < evidence_library_components(b);
  });
  const auto repeats = std::ranges::unique(result.paths, [](const std::string& a, const std::string& b) {
    return evidence_library_components(a) == evidence_library_components(b);
  });
  result.paths.erase(repeats.begin(), repeats.end());
  if (result.paths.size() > kPackageSourceEntryLimit) {
    result.paths.resize(kPackageSourceEntryLimit);
    result.complete = false;
  }
  return result;
}

bool is_package_name_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::vector<std::string> parse_chocolatey_nuspec(std::string_view original) {
  std::string text(original);
  std::ranges::transform(text, text.begin(), evidence_lower);
  std::vector<std::string> ids;
  std::size_t position = 0;
  constexpr std::string_view kElement = "<dependency";
  while (true) {
    const auto element = text.find(kElement, position);
    if (element == std::string::npos) break;
    const auto attributes_begin = element + kElement.size();
    const auto close = text.find('>', attributes_begin);
    if (close == std::string::npos) break;
    position = close + 1;
    const std::string_view attributes = std::string_view(text).substr(attributes_begin, close - attributes_begin);
    std::size_t id = std::string_view::npos;
    for (std::size_t at = attributes.find("id"); at != std::string_view::npos; at = attributes.find("id", at + 1)) {
      const bool preceded = at == 0 || evidence_space(attributes[at - 1]);
      const bool followed =
          at + 2 < attributes.size() && (attributes[at + 2] == '=' || evidence_space(attributes[at + 2]));
      if (preceded && followed) {
        id = at;
        break;
      }
    }
    if (id == std::string_view::npos) continue;
    std::size_t i = id + 2;
    while (i < attributes.size() && evidence_space(attributes[i])) ++i;
    if (i >= attributes.size() || attributes[i] != '=') continue;
    ++i;
    while (i < attributes.size() && evidence_space(attributes[i])) ++i;
    if (i >= attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) continue;
    const char quote = attributes[i];
    const auto end = attributes.find(quote, i + 1);
    if (end == std::string_view::npos) continue;
    const auto value = attributes.substr(i + 1, end - i - 1);
    if (is_package_name_text(value)) ids.emplace_back(value);
  }
  return ids;
}

std::optional<std::string> digest_package_marker_file(const api::WindowsApi& windows,
                                                      const std::vector<std::string>& paths) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kPackageMarkerDigestLabel.data(), kPackageMarkerDigestLabel.size());
  for (const auto& marker : paths) {
    const std::string name = base::text::lossy_utf8(path::WindowsPath(marker).file_name());
    if (name.empty()) return std::nullopt;
    const auto content = evidence_read_bounded(windows, marker, kPackageMarkerFileLimit);
    if (!content) return std::nullopt;
    blake3_hasher_update(&hasher, name.data(), name.size());
    evidence_feed_u64(hasher, content->size());
    blake3_hasher_update(&hasher, content->data(), content->size());
  }
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const auto byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

}  // namespace quillmere::platform::windows::package_sources
