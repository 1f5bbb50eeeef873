#pragma once

// The decoder of shortcut (.lnk) files: the header, the target ID list, the link
// information, the string data and the environment blocks. It works on the
// bytes of real shortcut files; every offset and length inside the file is
// checked against the data, so a truncated or malformed file is refused with a
// message and never read out of bounds. This header stays free of <expected>
// so that the fuzz target can be built with a compiler whose library lacks it;
// shell_link.h is the reader the program uses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::shell_link {

namespace link_flags {
inline constexpr std::uint32_t kHasTargetIdList = 0x1;
inline constexpr std::uint32_t kHasLinkInfo = 0x2;
inline constexpr std::uint32_t kHasName = 0x4;
inline constexpr std::uint32_t kHasRelativePath = 0x8;
inline constexpr std::uint32_t kHasWorkingDir = 0x10;
inline constexpr std::uint32_t kHasArguments = 0x20;
inline constexpr std::uint32_t kHasIconLocation = 0x40;
inline constexpr std::uint32_t kIsUnicode = 0x80;
inline constexpr std::uint32_t kForceNoLinkInfo = 0x100;
inline constexpr std::uint32_t kHasExpString = 0x200;
inline constexpr std::uint32_t kHasExpIcon = 0x4000;
}  // namespace link_flags

// Where the link information says the target lives.
struct LinkInfo {
  std::optional<std::string> local_base_path;
  std::optional<std::string> common_path_suffix;
  std::optional<std::string> net_name;
  std::optional<std::string> device_name;
  std::optional<std::string> volume_label;
  std::uint32_t drive_type = 0;
  std::uint32_t drive_serial_number = 0;

  // The local base path followed by the suffix, else the share name joined
  // with the suffix; nothing when neither is given.
  [[nodiscard]] std::optional<std::string> path() const;
};

struct ShellLink {
  std::uint32_t flags = 0;
  std::uint32_t file_attributes = 0;
  // 100-nanosecond intervals since 1601-01-01 UTC.
  std::uint64_t creation_time = 0;
  std::uint64_t access_time = 0;
  std::uint64_t write_time = 0;
  std::uint32_t file_size = 0;
  std::int32_t icon_index = 0;
  std::uint32_t show_command = 0;
  std::uint16_t hot_key = 0;

  // The file-system path the target ID list spells (a drive followed by file
  // entries); nothing when there is no list or it names something else (a
  // share, a virtual folder).
  std::optional<std::string> id_list_path;
  std::optional<LinkInfo> link_info;

  // The string data; each is present exactly when its flag is set. `name` is
  // the shortcut's description (its comment), not the target's name.
  std::optional<std::string> name;
  std::optional<std::string> relative_path;
  std::optional<std::string> working_dir;
  std::optional<std::string> arguments;
  std::optional<std::string> icon_location;

  // Targets with environment references left as written.
  std::optional<std::string> environment_target;
  std::optional<std::string> icon_environment_target;

  // The target as the shell reports it unexpanded: the environment target when
  // the link says it has one, else the ID list path, else the link information path.
  [[nodiscard]] std::optional<std::string> target_path() const;
  // The icon file unexpanded: the icon environment target when flagged, else the icon location.
  [[nodiscard]] std::optional<std::string> icon_path() const;
};

struct ShellLinkError {
  enum class Kind { Io, TooLarge, Format };
  Kind kind = Kind::Format;
  std::string message;
};

// Decodes a shortcut file held in memory into `link`; false with `error` set
// when the data is not a well-formed shortcut.
[[nodiscard]] bool decode_shell_link(std::span<const std::uint8_t> data, ShellLink& link, ShellLinkError& error);

// Text of the system's ANSI code page (Windows-1252) as UTF-8.
[[nodiscard]] std::string ansi_to_utf8(std::string_view bytes);

}  // namespace quillmere::platform::windows::shell_link
