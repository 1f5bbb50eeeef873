#include "base/json/refusal_text.h"

#include "base/json/float_text.h"
#include "base/json/writer.h"

namespace quillmere::base::json {

namespace {

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

}  // namespace

std::string found_null() { return "null"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string found_string(std::string_view value) {
  std::string out = "string ";
  append_quoted(out, value);
  return out;
}

std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view key) { return "missing field " + quoted_name(key); }

std::string duplicate_field_text(std::string_view key) { return "duplicate field " + quoted_name(key); }

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return "unknown field " + quoted_name(key) + ", there are no fields";
  return "unknown field " + quoted_name(key) + ", expected " + name_list_text(keys);
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant " + quoted_name(name) + ", there are no variants";
  return "unknown variant " + quoted_name(name) + ", expected " + name_list_text(names);
}

std::string name_list_text(std::span<const std::string_view> names) {
  if (names.size() == 2) return quoted_name(names[0]) + " or " + quoted_name(names[1]);
  std::string out;
  if (names.size() > 2) out.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(quoted_name(names[i]));
  }
  return out;
}

}  // namespace quillmere::base::json
