#pragma once

// Raw registry value data in the layout Windows uses, and the names of the value types.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/registry.h"

namespace quillmere::platform::windows::api {

// UTF-16LE code units of the text followed by one NUL (REG_SZ, REG_EXPAND_SZ).
[[nodiscard]] std::vector<std::uint8_t> registry_string_data(std::string_view utf8);
// Each text followed by a NUL, then a closing NUL (REG_MULTI_SZ).
[[nodiscard]] std::vector<std::uint8_t> registry_multi_string_data(const std::vector<std::string>& texts);
// UTF-16LE code units without a terminator (REG_LINK targets).
[[nodiscard]] std::vector<std::uint8_t> registry_link_data(std::string_view utf8);
[[nodiscard]] std::vector<std::uint8_t> registry_dword_data(std::uint32_t value);
[[nodiscard]] std::vector<std::uint8_t> registry_dword_big_endian_data(std::uint32_t value);
[[nodiscard]] std::vector<std::uint8_t> registry_qword_data(std::uint64_t value);

// Decodes UTF-16LE data to UTF-8 as it stands: NULs are kept, an odd trailing
// byte is ignored, an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string decode_registry_utf16(std::span<const std::uint8_t> data);
// Encodes UTF-8 as UTF-16LE code units (invalid sequences become U+FFFD).
[[nodiscard]] std::vector<std::uint8_t> encode_registry_utf16(std::string_view utf8);

// "REG_NONE", "REG_SZ", ... as Windows spells them; "REG_UNKNOWN(<n>)" otherwise.
[[nodiscard]] std::string registry_value_type_name(RegistryValueType type);
[[nodiscard]] std::optional<RegistryValueType> parse_registry_value_type_name(std::string_view name);

}  // namespace quillmere::platform::windows::api
