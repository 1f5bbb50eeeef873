#include "platform/windows/inventory/tool_executables.h"

#include <set>

#include "base/log/log.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::inventory {
namespace {

constexpr std::string_view kToolTarget = "quillmere_platform::inventory";

std::string tool_join(std::string_view directory, std::string_view file) {
  if (directory.empty()) return std::string(file);
  std::string joined(directory);
  if (joined.back() != '\\' && joined.back() != '/') joined.push_back('\\');
  joined.append(file);
  return joined;
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view path) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (const char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::vector<std::string> pathext_candidates(std::string_view directory, std::string_view name,
                                            std::string_view pathext) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= pathext.size()) {
    const auto end = std::min(pathext.find(';', start), pathext.size());
    const auto element = pathext.substr(start, end - start);
    if (!element.empty()) candidates.push_back(tool_join(directory, std::string(name) + std::string(element)));
    start = end + 1;
  }
  return candidates;
}

ToolExecutableSearch find_tool_executables(const api::WindowsApi& windows, const std::vector<std::string>& names) {
  ToolExecutableSearch search;
  const auto* system = windows.system;
  const auto path = system != nullptr ? system->environment_variable("PATH") : std::nullopt;
  if (!path) return search;
  const std::string pathext = system->environment_variable("PATHEXT").value_or(std::string(kDefaultPathExtensions));
  std::set<std::string> found;
  std::set<std::string> rejected;
  for (const auto& folder : split_search_path(*path)) {
    for (const auto& name : names) {
      const std::string lowered = platform::inventory::ascii_lower_text(name);
      if (found.contains(lowered)) continue;
      // A dot after the first character makes the name carry its own extension.
      const bool has_extension = name.find('.', 1) != std::string::npos;
      const auto candidates =
          has_extension ? std::vector<std::string>{tool_join(folder, name)} : pathext_candidates(folder, name, pathext);
      for (const auto& candidate : candidates) {
        // An empty folder leaves a relative candidate, which is never identified.
        if (!path::WindowsPath(candidate).is_absolute() || !package_sources::windows_file_exists(windows, candidate))
          continue;
        auto executable = identify_windows_program(windows, candidate);
        if (executable) {
          search.tools.push_back({std::move(*executable), name});
          found.insert(lowered);
          rejected.erase(lowered);
          break;
        }
        base::log::warn(
            kToolTarget, "tool_inventory_candidate_rejected",
            {{"tool_name", name}, {"reason", command::controlled_command_error_kind_name(executable.error())}});
        rejected.insert(lowered);
      }
    }
  }
  search.complete = rejected.empty();
  return search;
}

}  // namespace quillmere::platform::windows::inventory
