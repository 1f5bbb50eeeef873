#include "base/json/document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/text/utf8_text.h"

namespace quillmere::base::json {

std::string ReadError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void Document::locate(ReadError& error, std::size_t consumed) const {
  if (!from_text()) return;
  if (consumed > source.size()) consumed = source.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = consumed - line_start;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, Document& document, ReadError& error, const ParseOptions& options)
      : text_(text), doc_(document), error_(error), options_(options) {}

  bool run() {
    doc_.nodes.clear();
    doc_.source = text_.data() != nullptr ? text_ : std::string_view("", 0);
    doc_.arena = std::make_unique_for_overwrite<char[]>(text_.size() + 1);
    doc_.arena_used = 0;
    // A rough guess that avoids most regrowth for records of a few hundred
    // bytes, capped so a large document does not reserve far more than it uses.
    doc_.nodes.reserve(std::min<std::size_t>(text_.size() / 8 + 4, 16384));
    skip_whitespace();
    if (!parse_value(0)) return false;
    skip_whitespace();
    if (pos_ < text_.size()) return fail_here("trailing characters");
    return true;
  }

 private:
  bool fail_at(const char* message, std::size_t consumed) {
    error_.message = message;
    doc_.locate(error_, consumed);
    return false;
  }
  // The offending byte counts as read.
  bool fail_here(const char* message) { return fail_at(message, pos_ + 1); }
  bool fail_eof(const char* message) {
    error_.unexpected_end = true;
    return fail_at(message, text_.size());
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::uint32_t add_node(Kind kind) {
    doc_.nodes.emplace_back();
    Node& node = doc_.nodes.back();
    node.kind = kind;
    node.begin = pos_;
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  bool parse_value(std::size_t depth) {
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
    switch (text_[pos_]) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"': {
        const std::uint32_t index = add_node(Kind::string);
        std::string_view value;
        if (!parse_string(value)) return false;
        doc_.nodes[index].text = value;
        doc_.nodes[index].end = pos_;
        return true;
      }
      case 't':
        return parse_literal("true", Kind::boolean, true);
      case 'f':
        return parse_literal("false", Kind::boolean, false);
      case 'n':
        return parse_literal("null", Kind::null, false);
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return parse_number();
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word, Kind kind, bool value) {
    const std::uint32_t index = add_node(kind);
    for (const char expected : word) {
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
      if (text_[pos_] != expected) return fail_here("expected ident");
      ++pos_;
    }
    doc_.nodes[index].boolean = value;
    doc_.nodes[index].end = pos_;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number() {
    const std::uint32_t index = add_node(Kind::unsigned_integer);
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_here("invalid number");
    } else if (is_digit(text_[pos_])) {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail_here("invalid number");
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
      if (!is_digit(text_[pos_])) return fail_here("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    long long exponent_value = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exponent_negative = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exponent_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
      if (!is_digit(text_[pos_])) return fail_here("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        if (exponent_value < 1'000'000'000) exponent_value = exponent_value * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exponent_negative) exponent_value = -exponent_value;
    }
    Node& node = doc_.nodes[index];
    node.end = pos_;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (!negative) {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          node.number.u = value;
          return true;
        }
      } else {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          node.kind = Kind::signed_integer;
          node.number.i = value;
          return true;
        }
      }
      // An integer beyond 64 bits is kept as a float, like any other number.
    }
    node.kind = Kind::floating;
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too small underflows to zero; too large cannot be held.
      std::size_t significant = 0;
      std::size_t digits_start = start + (negative ? 1 : 0);
      while (digits_start < integer_end && text_[digits_start] == '0') ++digits_start;
      significant = integer_end - digits_start;
      if (static_cast<long long>(significant) + exponent_value > 0) {
        return fail_at("number out of range", pos_);
      }
      value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
      return fail_at("invalid number", pos_);
    }
    node.number.f = value;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits after "\u"; pos_ is on the first digit.
  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
      const int digit = hex_value(text_[pos_]);
      if (digit < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  std::size_t utf8_sequence_length() const { return base::text::utf8_sequence_length(text_, pos_); }

  static void append_utf8(char*& out, std::uint32_t code) {
    if (code < 0x80) {
      *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | (code >> 6));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (code >> 12));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (code >> 18));
      *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // pos_ is on the opening quote. Strings without escapes stay views into the
  // text; escaped ones are decoded into the arena (never longer than their source).
  bool parse_string(std::string_view& value) {
    ++pos_;
    const std::size_t start = pos_;
    // Fast path: a run of plain characters.
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        value = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = utf8_sequence_length();
      if (length == 0) return fail_here("invalid unicode code point");
      pos_ += length;
    }
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");

    char* const begin = doc_.arena.get() + doc_.arena_used;
    char* out = begin;
    std::memcpy(out, text_.data() + start, pos_ - start);
    out += pos_ - start;
    while (true) {
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length();
        if (length == 0) return fail_here("invalid unicode code point");
        std::memcpy(out, text_.data() + pos_, length);
        out += length;
        pos_ += length;
        continue;
      }
      if (c != '\\') {
        *out++ = static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
      const char escape = text_[pos_];
      ++pos_;
      switch (escape) {
        case '"':
          *out++ = '"';
          break;
        case '\\':
          *out++ = '\\';
          break;
        case '/':
          *out++ = '/';
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
            if (text_[pos_] != '\\') return fail_here("unexpected end of hex escape");
            ++pos_;
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
            if (text_[pos_] != 'u') return fail_here("unexpected end of hex escape");
            ++pos_;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at("invalid unicode code point", pos_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail_at("invalid escape", pos_);
      }
    }
    const std::size_t length = static_cast<std::size_t>(out - begin);
    doc_.arena_used += length;
    value = std::string_view(begin, length);
    return true;
  }

  bool check_depth(std::size_t depth) {
    if (depth > options_.max_depth) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(std::size_t depth) {
    if (!check_depth(depth)) return false;
    const std::uint32_t index = add_node(Kind::array);
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a list");
    std::uint32_t count = 0;
    std::uint32_t previous = kNoNode;
    if (text_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        const auto child = static_cast<std::uint32_t>(doc_.nodes.size());
        if (!parse_value(depth)) return false;
        if (previous != kNoNode) doc_.nodes[previous].next = child;
        previous = child;
        ++count;
        skip_whitespace();
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing a list");
        if (text_[pos_] == ',') {
          ++pos_;
          skip_whitespace();
          if (pos_ < text_.size() && text_[pos_] == ']') return fail_here("trailing comma");
          continue;
        }
        if (text_[pos_] == ']') {
          ++pos_;
          break;
        }
        return fail_here("expected `,` or `]`");
      }
    }
    doc_.nodes[index].count = count;
    doc_.nodes[index].end = pos_;
    return true;
  }

  bool parse_object(std::size_t depth) {
    if (!check_depth(depth)) return false;
    const std::uint32_t index = add_node(Kind::object);
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
    std::uint32_t count = 0;
    std::uint32_t previous = kNoNode;
    if (text_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
        if (text_[pos_] != '"') return fail_here("key must be a string");
        std::string_view key;
        if (!parse_string(key)) return false;
        skip_whitespace();
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
        if (text_[pos_] != ':') return fail_here("expected `:`");
        ++pos_;
        skip_whitespace();
        const auto child = static_cast<std::uint32_t>(doc_.nodes.size());
        if (!parse_value(depth)) return false;
        doc_.nodes[child].key = key;
        if (previous != kNoNode) doc_.nodes[previous].next = child;
        previous = child;
        ++count;
        skip_whitespace();
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
        if (text_[pos_] == ',') {
          ++pos_;
          skip_whitespace();
          if (pos_ < text_.size() && text_[pos_] == '}') return fail_here("trailing comma");
          continue;
        }
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        return fail_here("expected `,` or `}`");
      }
    }
    doc_.nodes[index].count = count;
    doc_.nodes[index].end = pos_;
    return true;
  }

  std::string_view text_;
  Document& doc_;
  ReadError& error_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
};

bool mirror(const nlohmann::json& value, Document& doc, std::size_t depth, std::size_t max_depth, ReadError& error) {
  const auto index = static_cast<std::uint32_t>(doc.nodes.size());
  doc.nodes.emplace_back();
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      doc.nodes[index].kind = Kind::null;
      return true;
    case nlohmann::json::value_t::boolean:
      doc.nodes[index].kind = Kind::boolean;
      doc.nodes[index].boolean = value.get<bool>();
      return true;
    case nlohmann::json::value_t::number_unsigned:
      doc.nodes[index].kind = Kind::unsigned_integer;
      doc.nodes[index].number.u = value.get<std::uint64_t>();
      return true;
    case nlohmann::json::value_t::number_integer: {
      // A value built in code may hold a non-negative number as signed.
      const auto number = value.get<std::int64_t>();
      if (number >= 0) {
        doc.nodes[index].kind = Kind::unsigned_integer;
        doc.nodes[index].number.u = static_cast<std::uint64_t>(number);
      } else {
        doc.nodes[index].kind = Kind::signed_integer;
        doc.nodes[index].number.i = number;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float:
      doc.nodes[index].kind = Kind::floating;
      doc.nodes[index].number.f = value.get<double>();
      return true;
    case nlohmann::json::value_t::string:
      doc.nodes[index].kind = Kind::string;
      doc.nodes[index].text = value.get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::binary: {
      // Not a JSON kind; it is seen as the list of its bytes.
      doc.nodes[index].kind = Kind::array;
      const auto& bytes = value.get_binary();
      std::uint32_t previous = kNoNode;
      for (const std::uint8_t byte : bytes) {
        const auto child = static_cast<std::uint32_t>(doc.nodes.size());
        doc.nodes.emplace_back();
        doc.nodes[child].kind = Kind::unsigned_integer;
        doc.nodes[child].number.u = byte;
        if (previous != kNoNode) doc.nodes[previous].next = child;
        previous = child;
      }
      doc.nodes[index].count = static_cast<std::uint32_t>(bytes.size());
      return true;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      if (depth + 1 > max_depth) {
        error.message = "recursion limit exceeded";
        return false;
      }
      const bool is_object = value.is_object();
      doc.nodes[index].kind = is_object ? Kind::object : Kind::array;
      std::uint32_t previous = kNoNode;
      std::uint32_t count = 0;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const auto child = static_cast<std::uint32_t>(doc.nodes.size());
        if (!mirror(*it, doc, depth + 1, max_depth, error)) return false;
        if (is_object) doc.nodes[child].key = it.key();
        if (previous != kNoNode) doc.nodes[previous].next = child;
        previous = child;
        ++count;
      }
      doc.nodes[index].count = count;
      return true;
    }
  }
  return true;
}

bool copy_value(const Document& doc, std::uint32_t index, nlohmann::json& out, ReadError& error,
                DuplicateKeys duplicates) {
  const Node& node = doc.nodes[index];
  switch (node.kind) {
    case Kind::null:
      out = nullptr;
      return true;
    case Kind::boolean:
      out = node.boolean;
      return true;
    case Kind::unsigned_integer:
      out = node.number.u;
      return true;
    case Kind::signed_integer:
      out = node.number.i;
      return true;
    case Kind::floating:
      out = node.number.f;
      return true;
    case Kind::string:
      out = std::string(node.text);
      return true;
    case Kind::array: {
      out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(node.count);
      for (std::uint32_t child = node.count > 0 ? index + 1 : kNoNode; child != kNoNode;
           child = doc.nodes[child].next) {
        nlohmann::json element;
        if (!copy_value(doc, child, element, error, duplicates)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case Kind::object: {
      out = nlohmann::json::object();
      for (std::uint32_t child = node.count > 0 ? index + 1 : kNoNode; child != kNoNode;
           child = doc.nodes[child].next) {
        const Node& entry = doc.nodes[child];
        const std::string key(entry.key);
        if (duplicates == DuplicateKeys::refuse && out.contains(key)) {
          error.message = "duplicate field `" + key + "`";
          doc.locate(error, entry.begin);
          return false;
        }
        nlohmann::json element;
        if (!copy_value(doc, child, element, error, duplicates)) return false;
        out[key] = std::move(element);
      }
      return true;
    }
  }
  return true;
}

}  // namespace

bool parse_document(std::string_view text, Document& document, ReadError& error, const ParseOptions& options) {
  return Parser(text, document, error, options).run();
}

bool document_from_value(const nlohmann::json& value, Document& document, ReadError& error,
                         const ParseOptions& options) {
  document.nodes.clear();
  document.source = std::string_view();
  document.arena.reset();
  document.arena_used = 0;
  return mirror(value, document, 0, options.max_depth, error);
}

bool value_from_document(const Document& document, std::uint32_t index, nlohmann::json& out, ReadError& error,
                         DuplicateKeys duplicates) {
  return copy_value(document, index, out, error, duplicates);
}

}  // namespace quillmere::base::json
