#include "base/json/codec.h"

#include <nlohmann/json.hpp>

namespace quillmere::base::json {

std::expected<nlohmann::json, ReadError> parse_value(std::string_view text, const ValueParseOptions& options) {
  Document document;
  ReadError error;
  if (!parse_document(text, document, error, ParseOptions{.max_depth = options.max_depth})) {
    return std::unexpected(std::move(error));
  }
  nlohmann::json value;
  if (!value_from_document(document, 0, value, error, options.duplicate_keys)) return std::unexpected(std::move(error));
  return value;
}

std::expected<nlohmann::json, WriteError> value_from_written(const std::string& text) {
  auto value = parse_value(text);
  if (!value) return std::unexpected(WriteError{value.error().message});
  return std::move(*value);
}

std::string write_value_text(const nlohmann::json& value, Layout layout) {
  std::string out;
  out.reserve(128);
  JsonWriter writer(out, layout);
  writer.value(value);
  return out;
}

std::string command_result_failure_text(const WriteError& error) { return "JSON error: " + error.message; }

}  // namespace quillmere::base::json
