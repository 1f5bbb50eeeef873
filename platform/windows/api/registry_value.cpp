#include "platform/windows/api/registry_value.h"

#include <array>

#include "base/json/record.h"
#include "platform/windows/path/utf16.h"

// The names the registry itself gives the value types, used in diagnostics and world descriptions.
template <>
struct quillmere::base::json::Enum<quillmere::platform::windows::api::RegistryValueType> {
  static constexpr std::string_view name = "RegistryValueType";
  static constexpr std::array<std::string_view, 12> names = {
      "REG_NONE",
      "REG_SZ",
      "REG_EXPAND_SZ",
      "REG_BINARY",
      "REG_DWORD",
      "REG_DWORD_BIG_ENDIAN",
      "REG_LINK",
      "REG_MULTI_SZ",
      "REG_RESOURCE_LIST",
      "REG_FULL_RESOURCE_DESCRIPTOR",
      "REG_RESOURCE_REQUIREMENTS_LIST",
      "REG_QWORD",
  };
};

namespace quillmere::platform::windows::api {
namespace {

void append_utf16(std::vector<std::uint8_t>& out, std::u16string_view units) {
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

}  // namespace

}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::api {
namespace {
using TypeNames = base::json::Enum<RegistryValueType>;
}  // namespace

std::vector<std::uint8_t> encode_registry_utf16(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  append_utf16(out, path::utf8_to_utf16(utf8));
  return out;
}

std::vector<std::uint8_t> registry_string_data(std::string_view utf8) {
  std::vector<std::uint8_t> out = encode_registry_utf16(utf8);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> registry_multi_string_data(const std::vector<std::string>& texts) {
  std::vector<std::uint8_t> out;
  for (const auto& text : texts) {
    append_utf16(out, path::utf8_to_utf16(text));
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> registry_link_data(std::string_view utf8) { return encode_registry_utf16(utf8); }

std::vector<std::uint8_t> registry_dword_data(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> registry_dword_big_endian_data(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::vector<std::uint8_t> registry_qword_data(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::string decode_registry_utf16(std::span<const std::uint8_t> data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return path::utf16_to_utf8(units);
}

std::string registry_value_type_name(RegistryValueType type) {
  auto index = static_cast<std::uint32_t>(type);
  if (index < TypeNames::names.size()) return std::string(base::json::enum_name(type));
  return "REG_UNKNOWN(" + std::to_string(index) + ")";
}

std::optional<RegistryValueType> parse_registry_value_type_name(std::string_view name) {
  return base::json::enum_from_name<RegistryValueType>(name);
}

}  // namespace quillmere::platform::windows::api
