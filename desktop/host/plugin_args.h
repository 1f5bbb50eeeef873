#pragma once

#include <optional>
#include <string_view>

#include "desktop/bridge/arguments.h"
#include "desktop/host/app.h"

namespace quillmere::desktop::host {

// Reads one argument of a plugin command, or answers the call with the refusal and gives
// nothing; the plugin then returns at once.
template <class T>
std::optional<T> plugin_arg(PluginCall& c, std::string_view key, const bridge::ValueReader<T>& reader) {
  auto value = bridge::read_argument(c.call, key, reader);
  if (!value) {
    c.call.reject_text(value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

inline const bridge::ValueReader<std::string> kStringArg = bridge::read_string;
inline const bridge::ValueReader<std::uint32_t> kU32Arg = bridge::read_u32;

}  // namespace quillmere::desktop::host
