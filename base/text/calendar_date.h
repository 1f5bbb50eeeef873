#pragma once

// Days of the Gregorian calendar, written as rules and registries write them: "YYYY-MM-DD" or
// "YYYYMMDD", four digits of year, two of month and two of day.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::base::text {

struct CalendarDate {
  int year = 0;
  unsigned month = 0;  // 1 to 12
  unsigned day = 0;    // 1 to the month's last
};

// Every fourth year, except those of a century that 400 does not divide.
[[nodiscard]] constexpr bool is_leap_year(int year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month's last day; 0 for a month outside 1 to 12.
[[nodiscard]] unsigned days_in_month(int year, unsigned month) noexcept;

// "YYYY-MM-DD" naming a real day.
[[nodiscard]] std::optional<CalendarDate> parse_dashed_calendar_date(std::string_view text) noexcept;
// "YYYYMMDD" naming a real day.
[[nodiscard]] std::optional<CalendarDate> parse_compact_calendar_date(std::string_view text) noexcept;

}  // namespace quillmere::base::text
