#pragma once

// The small, strict grammar an uninstall registration's command line must
// follow before anything is launched from it, and the expansion of %NAME%
// references in the parts that name files. Anything outside the grammar is
// refused rather than guessed: only the first token may be quoted, there is no
// escaping, and an unquoted executable ends at ".exe", ".bat" or ".cmd".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::uninstall {

struct ParsedUninstallCommand {
  std::string executable;  // as written (a quoted one untrimmed)
  std::string arguments;   // trimmed; quotes stay
  friend bool operator==(const ParsedUninstallCommand&, const ParsedUninstallCommand&) = default;
};

enum class UninstallCommandParseError : std::uint8_t {
  empty_command,
  command_too_long,
  control_character,
  unclosed_quote,
  empty_executable,
  invalid_argument_boundary,
  missing_executable_suffix,
  unexpected_quote,
};

inline constexpr std::size_t kUninstallCommandByteLimit = 32768;

[[nodiscard]] std::string_view uninstall_command_parse_error_name(UninstallCommandParseError error) noexcept;

[[nodiscard]] std::expected<ParsedUninstallCommand, UninstallCommandParseError> parse_uninstall_command_line(
    std::string_view command);

struct SuffixEnd {
  std::size_t end = 0;
  bool ends_token = false;
};
// Whether the four-byte suffix starting at `start` ends a token (end of text or white space follows).
[[nodiscard]] SuffixEnd uninstall_command_suffix_ends_token(std::string_view command, std::size_t start);

// %NAME% references replaced from the given environment (names compared without
// regard to ASCII case); unknown names stay, a substituted value is never scanned
// again and the closing "%" of one reference never opens the next.
[[nodiscard]] std::string expand_command_environment(std::string_view text,
                                                     const path::EnvironmentVariables& environment);
// The same with the environment of the given Windows machine.
[[nodiscard]] std::string expand_command_environment(const api::WindowsApi& windows, std::string_view text);

}  // namespace quillmere::platform::windows::uninstall
