#include "core/shared/log/bounded_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace quillmere::core::shared::log {

namespace {
constexpr std::string_view kReplacementCharacter = "\uFFFD";
}  // namespace

std::string bounded_error_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::string bounded;
  bounded.reserve(std::min<std::size_t>(text.size(), kBoundedTextCharacters * 4) + kTruncationMarker.size());

  std::int64_t offset = 0;
  std::size_t characters = 0;
  while (offset < length) {
    if (characters == kBoundedTextCharacters) {
      bounded.append(kTruncationMarker);
      return bounded;
    }
    const std::int64_t start = offset;
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) {
      bounded.append(kReplacementCharacter);
    } else {
      bounded.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    ++characters;
  }
  return bounded;
}

std::string bounded_error_text(const std::exception& error) {
  return bounded_error_text(std::string_view(error.what()));
}

std::string bounded_error_text(const std::error_code& error) { return bounded_error_text(error.message()); }

}  // namespace quillmere::core::shared::log
