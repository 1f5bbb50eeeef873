#pragma once

// winget, trusted only through the user's execution alias of the App Installer
// package that points into that package's folder under Program Files: the
// program the system locates itself for winget commands instead of running
// what a registration names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

inline constexpr std::string_view kAppInstallerFamily = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe";
inline constexpr std::string_view kWingetApplicationId = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget";
inline constexpr std::size_t kReparseBufferBytes = 16384;

struct AppExecLink {
  std::string package_family;
  std::string application_id;
  std::string target;
};

// Reads an execution alias's reparse buffer; nothing unless it is well formed
// (tag, even data length within the buffer, version 3, valid UTF-16, three texts).
[[nodiscard]] std::optional<AppExecLink> parse_app_exec_link(std::span<const std::uint8_t> buffer);

[[nodiscard]] bool winget_target_in_package_folder(const api::WindowsApi& windows, std::string_view candidate,
                                                   std::string_view program_files);

// On the Windows machine handed in; none when it lacks the system or reparse facilities.
[[nodiscard]] std::optional<std::string> locate_trusted_winget(const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows
