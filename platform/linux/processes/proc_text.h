#pragma once

// Reading the small text files of /proc and /sys.

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::linux::processes {

// The whole of a decimal text, or nothing.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of a text separated by runs of any of the given characters.
std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators = " \n");

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);
// At most the first `limit` bytes of a file, or nothing when it cannot be read.
std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit);

}  // namespace quillmere::platform::linux::processes
