#pragma once

// Pure rules for the values and key names of an uninstall registration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::inventory {

// InstallDate as eight digits YYYYMMDD: milliseconds since the Unix epoch at
// midnight UTC; nothing for an invalid date or one before 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_install_date_text(std::string_view text);
// DisplayIcon ("path,index" or a quoted path): the path without quotes and index.
[[nodiscard]] std::optional<std::string> parse_display_icon_location(std::string_view text);
// InstallLocation, quoted or not: the folder path.
[[nodiscard]] std::optional<std::string> parse_install_location_text(std::string_view text);
[[nodiscard]] bool is_system_update_release_type(std::string_view text);
// A key name that is a braced GUID gives the product code in upper case.
[[nodiscard]] std::optional<std::string> msi_product_code_from_key_name(std::string_view key_name);
// "Steam App <digits>" gives the digits.
[[nodiscard]] std::optional<std::string> steam_app_id_from_key_name(std::string_view key_name);

}  // namespace quillmere::platform::windows::inventory
