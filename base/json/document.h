#pragma once

// The strict JSON tokenizer and the compact tree that every record reader walks.
//
// A Document is filled either from JSON text (keeping each value's byte range,
// so reading errors can say where reading stopped, and keeping object entries
// in document order with repeated keys, so a record can refuse them) or from a
// parsed nlohmann value (entries in ascending byte order of the key, keys
// unique). Strings from text are views into the text, or into the document's
// own arena when they held escapes; strings from a parsed value are views into
// that value, which must outlive the document.
//
// This header deliberately stays free of <expected>: the fuzz target is built
// with a compiler whose library support for it differs.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint32_t count = 0;       // elements of an array, entries of an object
  std::uint32_t next = kNoNode;  // next element or entry of the enclosing container
  std::size_t begin = 0;         // byte range of the value in the text (text documents only)
  std::size_t end = 0;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  } number{0};
  std::string_view key;   // the entry's key, for entries of an object
  std::string_view text;  // the value of a string
};

// A reading error: the message and, for errors found in JSON text, where
// reading stopped (line from 1, column = bytes of that line read so far).
// Line 0 means "no position".
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // The text stopped inside a value: a writer that never finished, rather than a wrong one.
  bool unexpected_end = false;

  // The message, followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string display() const;
};

struct Document {
  // Pre-order: a container's first child follows it directly; siblings are
  // linked by Node::next. nodes[0] is the root.
  std::vector<Node> nodes;
  // The text the document was parsed from; empty for documents built from a value.
  std::string_view source;
  std::unique_ptr<char[]> arena;
  std::size_t arena_used = 0;

  [[nodiscard]] bool from_text() const { return source.data() != nullptr; }
  // Fills the line and column of `error` for `consumed` bytes read.
  void locate(ReadError& error, std::size_t consumed) const;
};

enum class DuplicateKeys : std::uint8_t {
  refuse,     // "duplicate field `<key>`"
  last_wins,  // the later value replaces the earlier one
};

struct ParseOptions {
  // Arrays and objects may nest this deep; one level more is refused.
  std::size_t max_depth = 127;
};

// Parses exactly one JSON value (RFC 8259, nothing beyond). Repeated keys are
// all kept, in document order. Returns false and fills `error` (with position).
bool parse_document(std::string_view text, Document& document, ReadError& error, const ParseOptions& options = {});

// Mirrors a parsed value; refuses only values nested deeper than the limit.
bool document_from_value(const nlohmann::json& value, Document& document, ReadError& error,
                         const ParseOptions& options = {});

// Copies the value at `index` into a parsed value. Repeated keys are refused
// or the later one kept; the position of a refusal is that of the repeat.
bool value_from_document(const Document& document, std::uint32_t index, nlohmann::json& out, ReadError& error,
                         DuplicateKeys duplicates = DuplicateKeys::last_wins);

}  // namespace quillmere::base::json
