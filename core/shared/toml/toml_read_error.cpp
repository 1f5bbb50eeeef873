#include "core/shared/toml/toml_read_error.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace quillmere::core::shared::toml {

namespace {

std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t begin = 0;
  for (std::uint32_t i = 1; i < line; ++i) {
    const auto next = text.find('\n', begin);
    if (next == std::string_view::npos) return {};
    begin = next + 1;
  }
  auto end = text.find('\n', begin);
  if (end == std::string_view::npos) end = text.size();
  std::string_view result = text.substr(begin, end - begin);
  if (!result.empty() && result.back() == '\r') result.remove_suffix(1);
  return result;
}

}  // namespace

std::string TomlReadError::report() const {
  if (!position || document.empty()) {
    std::string text = message;
    if (!key_path.empty()) {
      text += "\nin `";
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i > 0) text += '.';
        text += key_path[i];
      }
      text += '`';
    }
    return text;
  }
  const std::uint32_t line = position->begin_line;
  const std::uint32_t column = position->begin_column;
  const std::string_view quoted = line_of(document, line);
  const std::string gutter(fmt::format("{}", line).size() + 1, ' ');
  const std::size_t line_length = count_characters(quoted);
  std::size_t carets = 1;
  if (position->end_line == line && position->end_column > column) {
    carets = position->end_column - column;
  } else if (position->end_line > line) {
    carets = line_length + 1 > column ? line_length + 1 - column : 1;
  }
  if (line_length + 1 > column) carets = std::min<std::size_t>(carets, line_length + 1 - column);
  carets = std::max<std::size_t>(carets, 1);
  std::string text = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  text += fmt::format("{}|\n", gutter);
  text += fmt::format("{} | {}\n", line, quoted);
  text += fmt::format("{}|{}{}\n", gutter, std::string(column, ' '), std::string(carets, '^'));
  text += message;
  text += '\n';
  return text;
}

}  // namespace quillmere::core::shared::toml
