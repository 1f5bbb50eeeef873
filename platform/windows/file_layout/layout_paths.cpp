#include "platform/windows/file_layout/layout_paths.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "base/log/log.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::file_layout {
namespace {

class WindowsLayoutPathRules final : public LayoutPathRules {
 public:
  std::string join(std::string_view parent, std::string_view name) const override {
    std::string out(parent);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
    out.append(name);
    return out;
  }
  bool is_within(std::string_view path, std::string_view root) const override {
    return path::windows_path_is_within(path, root);
  }
  bool equal(std::string_view a, std::string_view b) const override { return path::windows_paths_equal(a, b); }
};

// Components without empty ones, so "/a//b/" compares like "/a/b".
std::vector<std::string_view> host_layout_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

class HostLayoutPathRules final : public LayoutPathRules {
 public:
  std::string join(std::string_view parent, std::string_view name) const override {
    std::string out(parent);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
  }
  bool is_within(std::string_view path, std::string_view root) const override {
    if (path.starts_with('/') != root.starts_with('/')) return false;
    const auto p = host_layout_components(path);
    const auto r = host_layout_components(root);
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
  }
  bool equal(std::string_view a, std::string_view b) const override {
    return a.starts_with('/') == b.starts_with('/') && host_layout_components(a) == host_layout_components(b);
  }
};

}  // namespace

const LayoutPathRules& windows_layout_path_rules() {
  static const WindowsLayoutPathRules rules;
  return rules;
}

const LayoutPathRules& host_layout_path_rules() {
  static const HostLayoutPathRules rules;
  return rules;
}

bool file_layout_disabled() { return std::getenv(kDisableFileLayoutVariable) != nullptr; }

std::string_view layout_reason_of(std::string_view text) { return text.substr(0, text.find(':')); }

std::expected<LayoutDirectoryPath, FileLayoutError> resolve_layout_directory_path(
    std::uint64_t directory, std::uint64_t root_reference, std::string_view root_path,
    const std::unordered_map<std::uint64_t, FileLayoutDirectoryRecord>& directories, FileLayoutPathCache& cache,
    const LayoutCancellationCheck& is_cancelled, const LayoutPathRules& rules) {
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  const auto invalid = [](const char* text) { return std::unexpected(FileLayoutError(FileLayoutInvalid{text})); };
  if (cancelled()) return std::unexpected(FileLayoutError(FileLayoutCancelled{}));
  if (const auto cached = cache.find(directory); cached != cache.end()) return cached->second;

  std::vector<std::uint64_t> chain;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t current = directory;
  LayoutDirectoryPath answer;
  for (;;) {
    if (cancelled()) return std::unexpected(FileLayoutError(FileLayoutCancelled{}));
    if (const auto cached = cache.find(current); cached != cache.end()) {
      answer = cached->second;
      break;
    }
    if (current == root_reference) {
      answer = std::string(root_path);
      break;
    }
    if (!visited.insert(current).second) return invalid("directory_parent_cycle");
    if (chain.size() >= kLayoutParentChainLimit) return invalid("directory_parent_chain_limit_exceeded");
    const auto record = directories.find(current);
    if (record == directories.end()) {
      base::log::write(base::log::Level::Debug, kFileLayoutTarget,
                       "windows_file_layout_parent_missing record=" + std::to_string(current) +
                           " root_record=" + std::to_string(root_reference));
      return invalid("directory_parent_missing");
    }
    if (record->second.kind != FileLayoutDirectoryKind::Normal) {
      cache.emplace(current, std::nullopt);
      answer = std::nullopt;
      break;
    }
    chain.push_back(current);
    current = record->second.parent;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (answer) answer = rules.join(*answer, directories.at(*it).name);
    cache.emplace(*it, answer);
  }
  return answer;
}

}  // namespace quillmere::platform::windows::file_layout
