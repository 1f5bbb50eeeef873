#include "core/shared/paths/host_path.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text/utf8_text.h"
#include "platform/error/bounded_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::shared::paths {
namespace {

// Components of the comparison form; an absolute path starts with "/".
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::string platform_normalize_path_text(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::string result = absolute ? "/" : "";
  result.reserve(text.size());
  for (const std::string_view part : components(text)) {
    if (!result.empty() && result.back() != '/') {
      result.push_back('/');
    }
    result.append(part);
  }
  if (result.empty() && !text.empty()) {
    result = ".";  // "." or "./" name the current folder
  }
  return result;
}

std::string platform_normalize_path(const std::filesystem::path& path) {
  return platform_normalize_path_text(path.native());
}

bool platform_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return platform_normalize_path(a) == platform_normalize_path(b);
}

bool platform_path_text_is_within(std::string_view path, std::string_view root) {
  const std::string normalized = platform_normalize_path_text(path);
  const std::string base = platform_normalize_path_text(root);
  if (normalized == base) {
    return true;
  }
  if (base.empty() || normalized.size() <= base.size() || normalized.compare(0, base.size(), base) != 0) {
    return false;
  }
  return base.back() == '/' || normalized[base.size()] == '/';
}

bool platform_path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  return platform_path_text_is_within(path.native(), root.native());
}

std::optional<std::vector<std::string>> platform_relative_components(std::string_view path, std::string_view base) {
  if (!platform_path_text_is_within(path, base)) {
    return std::nullopt;
  }
  const std::string normalized = platform_normalize_path_text(path);
  const auto path_parts = components(normalized);
  const std::size_t base_count = components(platform_normalize_path_text(base)).size();
  std::vector<std::string> relative;
  for (std::size_t i = base_count; i < path_parts.size(); ++i) {
    relative.emplace_back(path_parts[i]);
  }
  return relative;
}

std::optional<std::filesystem::path> platform_relative_path(const std::filesystem::path& path,
                                                            const std::filesystem::path& base) {
  auto parts = platform_relative_components(path.native(), base.native());
  if (!parts) {
    return std::nullopt;
  }
  std::filesystem::path relative;
  for (const auto& part : *parts) {
    relative /= part;
  }
  return relative;
}

std::string platform_strip_verbatim_prefix(const std::filesystem::path& path) {
  return base::text::lossy_utf8(path.native());
}

std::string path_ordering_key(std::string_view path_text) {
  std::string key = platform::windows::path::unicode_lower(path_text);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::string bounded_display_path(const std::filesystem::path& path) {
  return platform::error::bounded_message_text(platform_strip_verbatim_prefix(path));
}

}  // namespace quillmere::core::shared::paths
