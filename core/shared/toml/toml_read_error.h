#pragma once

// The failure of reading one embedded TOML document into a record: the first
// fault met, where it stands in the document, and the document itself so the
// report can quote the line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::shared::toml {

// A stretch of the document: 1-based line and column (in characters) of its
// first and last character.
struct TomlSpan {
  std::uint32_t begin_line = 1;
  std::uint32_t begin_column = 1;
  std::uint32_t end_line = 1;
  std::uint32_t end_column = 1;

  friend bool operator==(const TomlSpan&, const TomlSpan&) = default;
};

struct TomlReadError {
  std::string message;
  std::optional<TomlSpan> position;
  std::string document;
  // Keys leading to the failing value, outermost first.
  std::vector<std::string> key_path;

  // "TOML parse error at line L, column C", the quoted line with carets under
  // the span, then the message; each line ends with a line feed. Without a
  // position: the message, and the key path when there is one.
  [[nodiscard]] std::string report() const;
};

}  // namespace quillmere::core::shared::toml
