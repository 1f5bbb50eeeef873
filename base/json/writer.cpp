#include "base/json/writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json/float_text.h"

namespace quillmere::base::json {

namespace {

// Deeper values only come from code, never from a parsed document; refusing
// them keeps a runaway value from exhausting the stack.
constexpr std::size_t kMaxValueDepth = 512;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <class Json>
void write_any(JsonWriter& writer, const Json& value, std::size_t depth) {
  if (writer.failed()) return;
  if (depth > kMaxValueDepth) {
    writer.fail("recursion limit exceeded");
    return;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      writer.null();
      return;
    case nlohmann::json::value_t::boolean:
      writer.boolean(value.template get<bool>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      writer.unsigned_integer(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.template get<std::int64_t>();
      writer.signed_integer(number);
      return;
    }
    case nlohmann::json::value_t::number_float:
      writer.floating(value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      writer.string(value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      writer.begin_array();
      for (const std::uint8_t byte : value.get_binary()) writer.unsigned_integer(byte);
      writer.end_array();
      return;
    case nlohmann::json::value_t::array:
      writer.begin_array();
      for (const auto& element : value) write_any(writer, element, depth + 1);
      writer.end_array();
      return;
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes, which is the order required.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      writer.begin_object();
      for (const auto& [key, element] : entries) {
        writer.key(*key);
        write_any(writer, *element, depth + 1);
      }
      writer.end_object();
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void JsonWriter::new_line() {
  out_.push_back('\n');
  out_.append(has_members_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (layout_ == Layout::indented) new_line();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_members_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool any = !has_members_.empty() && has_members_.back();
  if (!has_members_.empty()) has_members_.pop_back();
  if (layout_ == Layout::indented && any) new_line();
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  if (layout_ == Layout::indented) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::floating(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  append_float(out_, value);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void JsonWriter::value(const nlohmann::json& value) { write_any(*this, value, 0); }
void JsonWriter::value(const nlohmann::ordered_json& value) { write_any(*this, value, 0); }

bool JsonWriter::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
  return false;
}

}  // namespace quillmere::base::json
