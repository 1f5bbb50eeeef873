#pragma once

// Command-line tools found on the Windows search path (PATH, with the
// extensions of PATHEXT for names without one), identified so that the
// controlled runner can start them later.

#include <string>
#include <string_view>
#include <vector>

#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

struct ToolExecutableSearch {
  std::vector<platform::inventory::ToolExecutable> tools;
  // False when a tool was only ever refused, or PATH is not set.
  bool complete = false;
};

inline constexpr std::string_view kDefaultPathExtensions = ".COM;.EXE;.BAT;.CMD";

// The folder entries of a PATH text: split at ";" outside double quotes, quotes removed, empty entries kept.
[[nodiscard]] std::vector<std::string> split_search_path(std::string_view path);
// One candidate per non-empty PATHEXT element, the element used as written.
[[nodiscard]] std::vector<std::string> pathext_candidates(std::string_view directory, std::string_view name,
                                                          std::string_view pathext);

// On the search path of the Windows machine handed in.
[[nodiscard]] ToolExecutableSearch find_tool_executables(const api::WindowsApi& windows,
                                                         const std::vector<std::string>& names);

}  // namespace quillmere::platform::windows::inventory
