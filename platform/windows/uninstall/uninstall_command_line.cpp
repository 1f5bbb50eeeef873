#include "platform/windows/uninstall/uninstall_command_line.h"

#include <array>

#include "base/text/utf8_text.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::uninstall {
namespace {

using platform::inventory::trim_unicode_white_space;
using platform::inventory::unicode_white_space_at;

}  // namespace

std::string_view uninstall_command_parse_error_name(UninstallCommandParseError error) noexcept {
  static constexpr std::array<std::string_view, 8> kNames{
      "empty_command",    "command_too_long",          "control_character",         "unclosed_quote",
      "empty_executable", "invalid_argument_boundary", "missing_executable_suffix", "unexpected_quote"};
  return kNames[static_cast<std::size_t>(error)];
}

SuffixEnd uninstall_command_suffix_ends_token(std::string_view command, std::size_t start) {
  const std::size_t end = start + 4;
  return {end, end == command.size() || (end < command.size() && unicode_white_space_at(command, end))};
}

std::expected<ParsedUninstallCommand, UninstallCommandParseError> parse_uninstall_command_line(
    std::string_view command) {
  using E = UninstallCommandParseError;
  const std::string_view text = trim_unicode_white_space(command);
  if (text.empty()) return std::unexpected(E::empty_command);
  if (text.size() > kUninstallCommandByteLimit) return std::unexpected(E::command_too_long);
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(E::control_character);
  }
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::unexpected(E::unclosed_quote);
    if (close == 1) return std::unexpected(E::empty_executable);
    if (close + 1 < text.size() && !unicode_white_space_at(text, close + 1)) {
      return std::unexpected(E::invalid_argument_boundary);
    }
    return ParsedUninstallCommand{std::string(text.substr(1, close - 1)),
                                  std::string(trim_unicode_white_space(text.substr(close + 1)))};
  }
  // Byte positions of the lowered copy are those of the text: only A-Z change.
  const std::string lowered = platform::inventory::ascii_lower_text(text);
  std::optional<std::size_t> end;
  for (const std::string_view suffix : {".exe", ".bat", ".cmd"}) {
    for (auto at = lowered.find(suffix); at != std::string::npos; at = lowered.find(suffix, at + 1)) {
      const auto found = uninstall_command_suffix_ends_token(text, at);
      if (found.ends_token && (!end || found.end < *end)) end = found.end;
    }
  }
  if (!end) return std::unexpected(E::missing_executable_suffix);
  const std::string_view executable = text.substr(0, *end);
  if (executable.find('"') != std::string_view::npos) return std::unexpected(E::unexpected_quote);
  return ParsedUninstallCommand{std::string(executable), std::string(trim_unicode_white_space(text.substr(*end)))};
}

std::string expand_command_environment(std::string_view text, const path::EnvironmentVariables& environment) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('%', at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto value = path::find_environment_variable(environment, name);
    if (value && base::text::is_valid_utf8(*value)) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string expand_command_environment(const api::WindowsApi& windows, std::string_view text) {
  const auto* system = windows.system;
  return expand_command_environment(text, system == nullptr ? path::EnvironmentVariables{} : system->environment());
}

}  // namespace quillmere::platform::windows::uninstall
