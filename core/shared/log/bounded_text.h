#pragma once

// Error texts reach log lines and the command boundary bounded, so that one
// runaway diagnostic cannot flood the log or the front end.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::core::shared::log {

// Characters are Unicode scalar values, not bytes.
inline constexpr std::size_t kBoundedTextCharacters = 8192;
// U+2026 followed by "[truncated]".
inline constexpr std::string_view kTruncationMarker = "\u2026[truncated]";

// The first 8,192 characters of `text`, followed by the marker when anything
// was cut. The result is always valid UTF-8: ill-formed input sequences are
// replaced by U+FFFD (each counting as one character), and the cut never falls
// inside a character.
[[nodiscard]] std::string bounded_error_text(std::string_view text);
[[nodiscard]] std::string bounded_error_text(const std::exception& error);
[[nodiscard]] std::string bounded_error_text(const std::error_code& error);

}  // namespace quillmere::core::shared::log
