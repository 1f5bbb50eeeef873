#pragma once

// The one JSON text writer of the application: compact or indented layout,
// the float form of float_text.h, and exactly these escapes inside strings:
// quote, backslash, \b \t \n \f \r, and \u00xx (lowercase) for the other
// characters below U+0020. Nothing else is escaped.
//
// Records are written straight into the output in one pass; see record.h for
// how a record declaration drives this writer.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::json {

enum class Layout : std::uint8_t {
  compact,   // no blank or line break outside strings
  indented,  // two blanks per level, ": " after keys, "{}" and "[]" stay on one line
};

// Appends `text` as a JSON string (quotes included).
void append_quoted(std::string& out, std::string_view text);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // A value that is not finite is written as null.
  void floating(double value);
  void string(std::string_view value);
  // Any JSON value; objects at every depth come out in ascending byte order of the key.
  void value(const nlohmann::json& value);
  void value(const nlohmann::ordered_json& value);

  // Records the first failure; the caller discards the partial text.
  bool fail(std::string message);
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string& out_;
  Layout layout_;
  // One entry per open container: whether anything was written in it yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace quillmere::base::json
