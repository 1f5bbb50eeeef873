#include "platform/application_icon/icon_source_resolution.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text/utf8_text.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::application_icon {
namespace {

namespace fs = std::filesystem;

std::string icon_lower_ascii(std::string_view text) {
  std::string out = base::text::lossy_utf8(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_regular(const fs::path& path) {
  auto status = host::status(path);
  return status && status->is_regular_file();
}

std::uint64_t size_of(const fs::path& path) {
  auto status = host::status(path);
  return status ? status->size : 0;
}

// The extension without its dot, as the file system names it ("" when none).
std::string icon_extension_of(const fs::path& path) {
  const auto extension = path.extension().native();
  return extension.empty() ? std::string() : extension.substr(1);
}

fs::path best_candidate(std::vector<fs::path> candidates) {
  std::ranges::stable_sort(candidates, [](const fs::path& a, const fs::path& b) {
    return rank_application_icon_candidate(a) < rank_application_icon_candidate(b);
  });
  return candidates.front();
}

std::optional<ResolvedIconFile> logo_variant(const fs::path& source) {
  const auto extension = icon_lower_ascii(icon_extension_of(source));
  if (!source.has_parent_path() || source.stem().empty() ||
      (extension != "png" && extension != "jpg" && extension != "jpeg")) {
    return std::nullopt;
  }
  const std::string prefix = icon_lower_ascii(source.stem().native()) + ".";
  std::error_code error;
  fs::directory_iterator listing(source.parent_path(), error);
  if (error) return std::nullopt;
  std::vector<fs::path> candidates;
  std::size_t examined = 0;
  for (const fs::directory_iterator end; listing != end && examined < kIconSourceEntryLimit; listing.increment(error)) {
    if (error) break;
    ++examined;
    const auto& path = listing->path();
    if (icon_lower_ascii(icon_extension_of(path)) != extension) continue;
    if (!icon_lower_ascii(path.stem().native()).starts_with(prefix) || !is_regular(path)) continue;
    candidates.push_back(path);
  }
  if (candidates.empty()) return std::nullopt;
  auto best = best_candidate(std::move(candidates));
  auto background = read_application_icon_background(best);
  return ResolvedIconFile{std::move(best), std::move(background)};
}

std::optional<ResolvedIconFile> folder_candidate(const fs::path& source) {
  std::vector<std::pair<fs::path, int>> stack{{source, 0}};
  std::vector<fs::path> candidates;
  std::size_t counted = 0;
  bool cut = false;
  while (!stack.empty() && !cut) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) continue;
    for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
      if (error) break;
      if (++counted > kIconSourceEntryLimit) {
        cut = true;
        break;
      }
      const auto& path = listing->path();
      auto status = host::status(path);
      if (!status) continue;
      if (status->is_directory()) {
        if (depth < 2) stack.emplace_back(path, depth + 1);
        continue;
      }
      const auto extension = icon_lower_ascii(icon_extension_of(path));
      if (status->is_regular_file() && (extension == "png" || extension == "ico" || extension == "exe")) {
        candidates.push_back(path);
      }
    }
  }
  if (candidates.empty()) return std::nullopt;
  auto best = best_candidate(std::move(candidates));
  auto background = read_application_icon_background(best);
  return ResolvedIconFile{std::move(best), std::move(background)};
}

bool is_unicode_space(std::string_view text, std::size_t at, std::size_t& width) {
  const auto byte = static_cast<unsigned char>(text[at]);
  width = 1;
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return true;
  // The few spaces outside ASCII a manifest could hold: NEL, NBSP, the U+2000 block, U+3000 and friends.
  const auto rest = text.substr(at);
  static constexpr std::string_view kWideSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                     "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto space : kWideSpaces) {
    if (rest.starts_with(space)) {
      width = space.size();
      return true;
    }
  }
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A) {
    width = 3;
    return true;
  }
  return false;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  std::size_t width = 1;
  while (at < text.size() && is_unicode_space(text, at, width)) at += width;
  return at;
}

std::string_view trim_spaces(std::string_view text) {
  text.remove_prefix(std::min(skip_spaces(text, 0), text.size()));
  // Trailing spaces: walk from the front, remembering where the last non-space ended.
  std::size_t end = 0;
  std::size_t width = 1;
  for (std::size_t at = 0; at < text.size(); at += width) {
    if (!is_unicode_space(text, at, width)) end = at + width;
  }
  return text.substr(0, end);
}

bool is_accepted_background(std::string_view value) {
  if (value.size() == 11 && icon_lower_ascii(value) == "transparent") return true;
  if (value.empty() || value[0] != '#' || (value.size() != 7 && value.size() != 9)) return false;
  return std::all_of(value.begin() + 1, value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

bool operator<(const IconCandidateRank& a, const IconCandidateRank& b) {
  return std::tie(a.icon_class, b.size, a.name_length, a.name) < std::tie(b.icon_class, a.size, b.name_length, b.name);
}

std::optional<fs::path> application_icon_source_file(const windows::api::WindowsApi& windows, std::string_view source) {
  if (source.empty() || source.find('\0') != std::string_view::npos) return std::nullopt;
  if (source.front() == '/') return fs::path(source);
  if (!windows::path::WindowsPath(std::string(source)).is_absolute()) return std::nullopt;
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(source);
}

IconCandidateRank rank_application_icon_candidate(const fs::path& path) {
  const std::string name = icon_lower_ascii(path.filename().native());
  const std::string extension = icon_lower_ascii(icon_extension_of(path));
  const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  std::uint8_t icon_class = 7;
  if (has("targetsize-256") || has("targetsize_256")) {
    icon_class = !has("altform-") ? 0 : has("altform-lightunplated") ? 1 : 2;
  } else if (has("scale-400") || has("scale-200")) {
    icon_class = 3;
  } else if (extension == "ico") {
    icon_class = 4;
  } else if (has("square44x44logo")) {
    icon_class = 8;
  } else if (has("logo") || has("icon")) {
    icon_class = 5;
  } else if (name.ends_with(".exe")) {
    icon_class = 6;
  }
  return {icon_class, size_of(path), name.size(), name};
}

std::optional<std::string> manifest_background_color(std::string_view text) {
  const std::string lowered = [&] {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }();
  static constexpr std::string_view kKey = "backgroundcolor";
  std::size_t from = 0;
  for (;;) {
    const auto found = lowered.find(kKey, from);
    if (found == std::string::npos) return std::nullopt;
    const std::size_t after_key = found + kKey.size();
    std::size_t at = skip_spaces(text, after_key);
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    at = skip_spaces(text, at + 1);
    if (at >= text.size()) return std::nullopt;
    const char quote = text[at];
    if (quote != '"' && quote != '\'') {
      from = after_key;
      continue;
    }
    const auto close = text.find(quote, at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const auto value = trim_spaces(text.substr(at + 1, close - at - 1));
    if (!is_accepted_background(value)) return std::nullopt;
    return std::string(value);
  }
}

std::optional<std::string> read_application_icon_background(const fs::path& icon_file) {
  const auto name = icon_lower_ascii(icon_file.filename().native());
  if (name.find("altform-unplated") != std::string::npos || name.find("altform-lightunplated") != std::string::npos) {
    return std::nullopt;
  }
  fs::path folder = icon_file.parent_path();
  std::optional<fs::path> manifest;
  for (int tested = 0; tested < 4 && !folder.empty(); ++tested) {
    if (is_regular(folder / "AppxManifest.xml")) {
      manifest = folder / "AppxManifest.xml";
      break;
    }
    if (folder == folder.root_path() || !folder.has_parent_path()) break;
    folder = folder.parent_path();
  }
  if (!manifest) return std::nullopt;
  auto text = host::read_file_bounded(*manifest, kAppManifestByteLimit);
  if (!text || !*text || !base::text::is_valid_utf8(**text)) return std::nullopt;
  return manifest_background_color(**text);
}

std::optional<ResolvedIconFile> resolve_application_icon_file(const fs::path& source) {
  if (auto variant = logo_variant(source)) return variant;
  if (is_regular(source)) return ResolvedIconFile{source, read_application_icon_background(source)};
  if (auto status = host::status(source); status && status->is_directory()) return folder_candidate(source);
  return std::nullopt;
}

}  // namespace quillmere::platform::application_icon
