#pragma once

// The entry key: a native path as ASCII-safe text that names it without loss.
//
// A path is only bytes, while the page sees text: "a\xff" and "a\uFFFD" are
// both shown as "a\uFFFD". The key is written from the bytes themselves, so no
// two paths share one, and it reads back to exactly those bytes. It sits this
// low so that the record kernel can write it beside a shown path.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::base::text {

// Well-formed UTF-8 is kept, except that '%', control characters and every
// byte of an ill-formed sequence are written as "%XX" (upper-case hex).
[[nodiscard]] std::string encode_entry_key(std::string_view native_path);

// The native bytes of a key written by encode_entry_key; none for any other text.
[[nodiscard]] std::optional<std::string> decode_entry_key(std::string_view key);

}  // namespace quillmere::base::text
