#pragma once

// Session and helper tokens are secrets: comparing them must not reveal through
// its timing how many leading bytes matched.

#include <string_view>

namespace quillmere::platform::elevation {

// Byte-for-byte equality in time independent of where the texts differ (only
// the lengths, which are not secret, may end it early).
[[nodiscard]] bool tokens_equal(std::string_view expected, std::string_view given) noexcept;

}  // namespace quillmere::platform::elevation
