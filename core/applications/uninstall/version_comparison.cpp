#include "core/applications/uninstall/version_comparison.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace quillmere::core::applications::uninstall {

namespace {

bool version_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Every byte of a multi-byte character is outside '0'..'9', so reading bytes
// separates exactly where reading characters would.
std::vector<std::uint64_t> version_number_list(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!version_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && version_ascii_digit(text[end])) ++end;
    std::uint64_t value = 0;
    const auto [ptr, error] = std::from_chars(text.data() + i, text.data() + end, value);
    if (error == std::errc{} && ptr == text.data() + end) numbers.push_back(value);
    i = end;
  }
  return numbers;
}

}  // namespace

bool version_text_has_numbers(std::string_view text) { return !version_number_list(text).empty(); }

std::strong_ordering compare_version_texts(std::string_view version, std::string_view bound) {
  const auto left = version_number_list(version);
  const auto right = version_number_list(bound);
  for (std::size_t place = 0; place < std::max(left.size(), right.size()); ++place) {
    const std::uint64_t a = place < left.size() ? left[place] : 0;
    const std::uint64_t b = place < right.size() ? right[place] : 0;
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

}  // namespace quillmere::core::applications::uninstall
