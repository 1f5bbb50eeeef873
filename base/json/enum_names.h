#pragma once

// Names of declared enumerations (json::Enum<E>) for code that wants them as views outside
// JSON: the wire name is the declaration's, the log name its log text, built once.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace quillmere::base::json {

// The log text of `value` (see enum_log_text), as a view of a table that lives for the process.
template <DeclaredEnum E>
[[nodiscard]] std::string_view enum_log_name(E value) {
  static const auto table = [] {
    std::array<std::string, Enum<E>::names.size()> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = enum_log_text(static_cast<E>(i));
    return texts;
  }();
  return table[static_cast<std::size_t>(value)];
}

}  // namespace quillmere::base::json
