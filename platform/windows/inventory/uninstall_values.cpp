#include "platform/windows/inventory/uninstall_values.h"

#include <charconv>
#include <limits>

#include "base/text/calendar_date.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::trim_unicode_white_space;

bool uninstall_value_all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t uninstall_value_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool uninstall_value_is_icon_index(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (!uninstall_value_all_digits(text)) return false;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    return negative ? -value >= std::numeric_limits<std::int32_t>::min()
                    : value <= std::numeric_limits<std::int32_t>::max();
  }
  if (!uninstall_value_all_digits(text)) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && value <= std::numeric_limits<std::int32_t>::max();
}

bool uninstall_value_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::uint64_t> parse_install_date_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  const auto date = base::text::parse_compact_calendar_date(text);
  if (!date) return std::nullopt;
  const auto days = uninstall_value_days_from_civil(date->year, date->month, date->day);
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86'400'000u;
}

std::optional<std::string> parse_display_icon_location(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view path;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    path = text.substr(1, close - 1);
  } else {
    path = text;
    const auto comma = text.rfind(',');
    if (comma != std::string_view::npos &&
        uninstall_value_is_icon_index(trim_unicode_white_space(text.substr(comma + 1)))) {
      path = text.substr(0, comma);
    }
  }
  path = trim_unicode_white_space(path);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> parse_install_location_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    if (text.size() < 2 || text.back() != '"') return std::nullopt;
    const auto path = trim_unicode_white_space(text.substr(1, text.size() - 2));
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }
  return std::string(text);
}

bool is_system_update_release_type(std::string_view text) {
  return text == "Security Update" || text == "Update" || text == "Hotfix";
}

std::optional<std::string> msi_product_code_from_key_name(std::string_view key_name) {
  if (key_name.size() != 38 || key_name.front() != '{' || key_name.back() != '}') return std::nullopt;
  std::string code(key_name);
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (code[i] != '-') return std::nullopt;
    } else if (!uninstall_value_is_hex(code[i])) {
      return std::nullopt;
    } else if (code[i] >= 'a' && code[i] <= 'z') {
      code[i] = static_cast<char>(code[i] - 'a' + 'A');
    }
  }
  return code;
}

std::optional<std::string> steam_app_id_from_key_name(std::string_view key_name) {
  constexpr std::string_view kPrefix = "Steam App ";
  if (!key_name.starts_with(kPrefix)) return std::nullopt;
  const auto digits = key_name.substr(kPrefix.size());
  if (!uninstall_value_all_digits(digits)) return std::nullopt;
  return std::string(digits);
}

}  // namespace quillmere::platform::windows::inventory
