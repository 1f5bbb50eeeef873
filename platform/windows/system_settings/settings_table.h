#pragma once

// Where Windows keeps each setting the program can inspect and change: hive,
// key and value, DWORD or string, the builds that have it, whether only the
// elevated settings helper may write it, and whether it exists only while a
// service is installed. Joined with the core's catalog by setting id only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace quillmere::platform::windows::system_settings {

inline constexpr std::string_view kLogTarget = "quillmere_platform::windows::system_settings";

struct AnyBuild {};
struct BuildBefore {
  std::uint32_t build = 0;
};
struct BuildAtLeast {
  std::uint32_t build = 0;
};
struct BuildBetween {
  std::uint32_t first = 0;
  std::uint32_t end = 0;  // exclusive
};
using SettingBuildRange = std::variant<AnyBuild, BuildBefore, BuildAtLeast, BuildBetween>;

struct WindowsSystemSettingDefinition {
  std::string_view id;
  std::string_view key_path;
  // "" names the key's default value.
  std::string_view value_name;
  // The key tree removed when the setting is written as missing.
  std::optional<std::string_view> tree_key_path;
  // The one field this program owns inside a shared "name=value;" text.
  std::optional<std::string_view> composite_field;
  SettingBuildRange build_range;
  bool machine_scope = false;
  bool requires_elevation = false;
  bool text_value = false;
  // Available only while the row's key (a service's key) exists.
  bool requires_component = false;
};

[[nodiscard]] std::span<const WindowsSystemSettingDefinition> windows_system_setting_definitions() noexcept;
// Exact, case-sensitive match of the whole id.
[[nodiscard]] const WindowsSystemSettingDefinition* find_windows_system_setting(std::string_view id) noexcept;

// known = false when the build number cannot be read.
struct WindowsBuild {
  bool known = false;
  std::uint32_t number = 0;
};
[[nodiscard]] bool setting_available_on_build(const SettingBuildRange& range, WindowsBuild build) noexcept;
// An optional "+", then ASCII digits only, no overflow.
[[nodiscard]] std::optional<std::uint32_t> parse_windows_build_number(std::string_view text) noexcept;

}  // namespace quillmere::platform::windows::system_settings
