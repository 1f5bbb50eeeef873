#pragma once

// Texts placed in log lines and helper responses are bounded so that one huge path or error
// message cannot flood a log or a message file.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::base::text {

inline constexpr std::size_t kLogTextLimit = 8192;
// U+2026 followed by "[truncated]": 14 bytes of UTF-8.
inline constexpr std::string_view kTruncationMarker = "\xE2\x80\xA6[truncated]";

// Keeps at most `limit` characters (Unicode scalar values) and appends the marker when something
// was cut. The result is well-formed UTF-8: ill-formed sequences become U+FFFD (one character
// each), and no character is split.
[[nodiscard]] std::string truncated_text(std::string_view text, std::size_t limit);

}  // namespace quillmere::base::text
