#pragma once

// The reader of shortcut (.lnk) files: in memory or from a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "platform/windows/shell_link/shell_link_format.h"

namespace quillmere::platform::windows::shell_link {

// Files larger than this are refused without being read.
inline constexpr std::uintmax_t kMaximumShellLinkFileSize = 4u * 1024 * 1024;

[[nodiscard]] inline std::expected<ShellLink, ShellLinkError> parse_shell_link(std::span<const std::uint8_t> data) {
  ShellLink link;
  ShellLinkError error;
  if (!decode_shell_link(data, link, error)) return std::unexpected(std::move(error));
  return link;
}

[[nodiscard]] std::expected<ShellLink, ShellLinkError> read_shell_link_file(const std::filesystem::path& file);

}  // namespace quillmere::platform::windows::shell_link
