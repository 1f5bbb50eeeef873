#include "platform/inventory/inventory_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/text/utf8_text.h"
#include "platform/text/utf16.h"

namespace quillmere::platform::inventory {
namespace {

std::string inventory_full_lower(std::string_view text) {
  const std::u16string source = platform::text::utf8_to_utf16(text);
  if (source.empty()) return {};
  // The full mapping can lengthen a text (U+0130 becomes two code points).
  std::u16string lowered(source.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                      static_cast<int32_t>(source.size()), "", &status);
  if (U_FAILURE(status)) return platform::text::utf16_to_utf8(source);
  lowered.resize(static_cast<std::size_t>(length));
  return platform::text::utf16_to_utf8(lowered);
}

char ascii_lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string inventory_key(std::string_view text) { return inventory_full_lower(trim_unicode_white_space(text)); }

std::string normalize_name_text(std::string_view text) {
  const std::string valid = base::text::lossy_utf8(text);
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Alphabetic, or any number category (decimal digits, letter numbers, other numbers).
    if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0)) {
      kept.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return inventory_full_lower(kept);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < length) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(start)));
  return pieces;
}

bool unicode_white_space_at(std::string_view text, std::size_t position) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(position);
  UChar32 c = 0;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::size_t unicode_character_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = base::text::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower_char);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool ascii_iless(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ascii_lower_char(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower_char(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace quillmere::platform::inventory
