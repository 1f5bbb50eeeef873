#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace quillmere::base::text {

// An unsigned decimal that fits `Number`: one optional leading "+", then digits only, at least one.
// Anything else (a sign of its own, blanks, a value out of range) is no number at all.
template <std::unsigned_integral Number>
[[nodiscard]] constexpr std::optional<Number> parse_unsigned_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillmere::base::text
