#pragma once

// Entry points for reading and writing declared records (see record.h for the
// declarations): from JSON text, from a parsed value, to compact or indented
// text, to a parsed value, and the command-result and event-payload forms.

// Complete: the templates below return the value type.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "base/json/document.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quillmere::base::json {

struct WriteError {
  std::string message;
};

// Reads one record from the whole text: exactly one JSON value, keys in
// document order, repeated keys seen by the record, errors with a position.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_json(std::string_view text) {
  T out{};
  ReadError error;
  if (!read_text_into(text, out, error)) return std::unexpected(std::move(error));
  return out;
}

// Reads one record from a parsed value (command arguments, key-value documents):
// keys in ascending byte order, errors without a position.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_value(const nlohmann::json& value) {
  T out{};
  ReadError error;
  if (!read_value_into(value, out, error)) return std::unexpected(std::move(error));
  return out;
}

struct ValueParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
  std::size_t max_depth = 127;
};

// Parses text into a value with the strict tokenizer's texts and positions.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse_value(std::string_view text,
                                                                   const ValueParseOptions& options = {});

template <class T>
[[nodiscard]] std::expected<std::string, WriteError> write_json(const T& value, Layout layout = Layout::compact) {
  std::string out;
  out.reserve(128);
  std::string error;
  if (!write_into(out, value, layout, error)) return std::unexpected(WriteError{std::move(error)});
  return out;
}

// Parses text the writer produced; objects then hold their keys in ascending byte order.
[[nodiscard]] std::expected<nlohmann::json, WriteError> value_from_written(const std::string& text);

// The record as a generic value: keys in ascending byte order at every depth,
// integers and floats kept apart. For records that must travel as a value
// (the command error record, key-value documents).
template <class T>
[[nodiscard]] std::expected<nlohmann::json, WriteError> to_value(const T& value) {
  auto text = write_json(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return value_from_written(*text);
}

// A generic value as text, objects in ascending byte order of their keys.
[[nodiscard]] std::string write_value_text(const nlohmann::json& value, Layout layout = Layout::compact);

// The record's text with every object's keys in ascending byte order, for
// records that a Part writes through a generic value.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> write_sorted_json(const T& value,
                                                                       Layout layout = Layout::compact) {
  auto tree = to_value(value);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return write_value_text(*tree, layout);
}

// The text with which a successful command answers its call.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> encode_command_result(const T& result) {
  return write_json(result);
}

// The text of the plain JSON string a command answers with when its result
// cannot be written: "JSON error: " and the writer's message.
[[nodiscard]] std::string command_result_failure_text(const WriteError& error);

struct EventText {
  std::string name;
  std::string payload;
};

// An event's name and payload text; identical to what a command returning the same record answers.
template <class T>
[[nodiscard]] std::expected<EventText, WriteError> encode_event_payload(std::string_view name, const T& payload) {
  auto text = write_json(payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return EventText{std::string(name), std::move(*text)};
}

}  // namespace quillmere::base::json
