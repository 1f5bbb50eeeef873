#pragma once

// The words of every reading refusal, for the record readers and for readers
// of other formats (TOML rule files, helper lines) that must refuse alike.
// A name list is one name alone, two joined by " or ", or "one of " and the
// names joined by ", "; each name between backquotes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::base::json {

// What was found: "null", "boolean `true`", "integer `-3`", "floating point `2.0`",
// "string \"text\"" (escaped as in JSON), "sequence", "map".
[[nodiscard]] std::string found_null();
[[nodiscard]] std::string found_boolean(bool value);
[[nodiscard]] std::string found_unsigned(std::uint64_t value);
[[nodiscard]] std::string found_signed(std::int64_t value);
[[nodiscard]] std::string found_float(double value);
[[nodiscard]] std::string found_string(std::string_view value);
[[nodiscard]] std::string found_sequence();
[[nodiscard]] std::string found_map();

[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length_text(std::size_t count, std::string_view expected);
[[nodiscard]] std::string missing_field_text(std::string_view key);
[[nodiscard]] std::string duplicate_field_text(std::string_view key);
[[nodiscard]] std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys);
[[nodiscard]] std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
[[nodiscard]] std::string name_list_text(std::span<const std::string_view> names);

}  // namespace quillmere::base::json
