#pragma once

// Where the package managers keep their installations on the Windows machine
// handed in. Only environment variables, known folders and registry values are
// read; a machine without a facility answers as if it held nothing there.

#include <optional>
#include <string>
#include <vector>

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::package_sources {

struct ScoopRoot {
  std::string path;
  bool global = false;
};

// The per-user root (SCOOP, else the profile's "scoop") and the machine root
// (SCOOP_GLOBAL, else ProgramData's "scoop"), sorted by comparison form, a
// folder named both ways listed once as the per-user root.
[[nodiscard]] std::vector<ScoopRoot> locate_scoop_roots(const api::WindowsApi& windows);

struct ChocolateyRoot {
  std::string path;
  // Named by the machine's own environment key, which only administrators can
  // change. The fallback folder under ProgramData can be created by any user:
  // what is found there is evidence only, and nothing in it is ever run.
  bool trusted = false;
};

[[nodiscard]] std::optional<ChocolateyRoot> locate_chocolatey_root(const api::WindowsApi& windows);
// The Steam install folder from the user's Steam key, when it exists.
[[nodiscard]] std::optional<std::string> locate_steam_root(const api::WindowsApi& windows);

// True when the Windows path names an existing folder (links followed).
[[nodiscard]] bool windows_folder_exists(const api::WindowsApi& windows, std::string_view path);
// True when the Windows path names an existing regular file (links followed).
[[nodiscard]] bool windows_file_exists(const api::WindowsApi& windows, std::string_view path);

}  // namespace quillmere::platform::windows::package_sources
