#pragma once

// Texts placed in log lines and helper responses are bounded so that one huge
// path or error message cannot flood a log or a message file.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/bounded_text.h"

namespace quillmere::platform::error {

using base::text::kLogTextLimit;
using base::text::kTruncationMarker;
inline constexpr std::size_t kResponseDiagnosticLimit = 1024;

[[nodiscard]] inline std::string truncate_diagnostic_text(std::string_view text, std::size_t limit) {
  return base::text::truncated_text(text, limit);
}

// truncate_diagnostic_text with the log-line limit of 8,192 characters.
[[nodiscard]] inline std::string bounded_message_text(std::string_view text) {
  return base::text::truncated_text(text, kLogTextLimit);
}

// The display text of an error value, bounded for a log line.
template <typename Error>
[[nodiscard]] std::string bounded_error_text(const Error& error) {
  return bounded_message_text(error.display_text());
}
[[nodiscard]] inline std::string bounded_error_text(std::string_view text) { return bounded_message_text(text); }

}  // namespace quillmere::platform::error
