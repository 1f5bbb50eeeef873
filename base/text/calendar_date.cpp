#include "base/text/calendar_date.h"

#include <array>
#include <cstddef>

namespace quillmere::base::text {
namespace {

// The digits at `at`, `count` of them; none when any is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t count) noexcept {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Year, month and day at their offsets, kept only when they name a real day.
std::optional<CalendarDate> calendar_date_at(std::string_view text, std::size_t month_at, std::size_t day_at) noexcept {
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, month_at, 2);
  const auto day = digits_at(text, day_at, 2);
  if (!year || !month || !day) return std::nullopt;
  const CalendarDate date{static_cast<int>(*year), *month, *day};
  if (date.day < 1 || date.day > days_in_month(date.year, date.month)) return std::nullopt;
  return date;
}

}  // namespace

unsigned days_in_month(int year, unsigned month) noexcept {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

std::optional<CalendarDate> parse_dashed_calendar_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  return calendar_date_at(text, 5, 8);
}

std::optional<CalendarDate> parse_compact_calendar_date(std::string_view text) noexcept {
  if (text.size() != 8) return std::nullopt;
  return calendar_date_at(text, 4, 6);
}

}  // namespace quillmere::base::text
