#pragma once

// How a path enters through a plugin. A NUL character would cut the path short
// where it meets the system ("/tmp\0/etc" names /tmp), so every path argument
// is read here, and one holding a NUL is refused before the plugin sees it.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/command_args.h"
#include "desktop/host/plugin_args.h"

namespace quillmere::desktop::plugins {

inline constexpr std::string_view kPathWithNulText = "path contains a NUL character";

[[nodiscard]] inline bool path_text_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A path text; its refusal is the reason of the call's invalid-args text.
[[nodiscard]] inline std::expected<std::string, bridge::ReadError> read_path_text(const nlohmann::json& value) {
  auto text = bridge::read_string(value);
  if (text && path_text_has_nul(*text)) return std::unexpected(bridge::ReadError{std::string(kPathWithNulText)});
  return text;
}

inline const bridge::ValueReader<std::string> kPathArg = read_path_text;

// The refusal of a path found inside another argument (a list, an options object).
[[nodiscard]] inline std::string path_with_nul_text(std::string_view command, std::string_view key) {
  return base::json::invalid_args_text(command, key, kPathWithNulText);
}

}  // namespace quillmere::desktop::plugins
