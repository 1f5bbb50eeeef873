#pragma once

// The PowerShell text an elevated maintenance task runs: a fixed template of
// helper functions into which a compiled-in recipe body, the Windows directory
// and the progress channel's port and token are put, handed to PowerShell as
// an encoded command. No text from outside the program becomes a statement:
// the only value spliced into code is the Windows directory, inside a
// single-quoted literal with its quotes doubled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/maintenance_helper_event.h"

namespace quillmere::platform::windows::system_maintenance {

using elevation::SystemMaintenancePhase;

inline constexpr std::string_view kExplorerCacheTaskId = "windows.maintenance.explorer-cache";

// The template with its four placeholders "__WINDOWS__", "__PORT__", "__TOKEN__" and "__BODY__".
[[nodiscard]] std::string_view maintenance_recipe_template() noexcept;

// The task's recipe body; nothing for the in-process Explorer task and for unknown ids.
[[nodiscard]] std::optional<std::string_view> build_maintenance_recipe_script(std::string_view task_id) noexcept;

// The phase a task's run starts in; nothing for tasks without a recipe.
[[nodiscard]] std::optional<SystemMaintenancePhase> maintenance_recipe_initial_phase(std::string_view task_id) noexcept;

// The template filled in: the body first (so a placeholder inside a body is
// never substituted later), then the directory with every single quote
// doubled, the port in decimal and the token, each everywhere it occurs.
[[nodiscard]] std::string fill_maintenance_recipe_template(std::string_view body, std::string_view windows_directory,
                                                           std::uint16_t port, std::string_view token);

// Base64 (standard alphabet, padded) of the script's UTF-16LE bytes.
[[nodiscard]] std::string encode_powershell_command(std::string_view script);

// PowerShell's arguments for an encoded script, one element each.
[[nodiscard]] std::vector<std::string> encoded_powershell_arguments(std::string_view encoded_command);

// Removes the buffer's bytes up to and including the line feed at `line_feed` and returns them.
[[nodiscard]] std::string take_channel_line(std::string& buffer, std::size_t line_feed);

}  // namespace quillmere::platform::windows::system_maintenance
