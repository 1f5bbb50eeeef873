#include "base/text/calendar_date.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillmere::base::text {
namespace {

// 29 February is a day in exactly the leap years: each branch of the rule is one row.
TEST(CalendarDate, TheTwentyNinthOfFebruaryStandsInLeapYearsOnly) {
  struct Row {
    int year;
    bool leap;
  };
  const Row rows[] = {
      {2000, true},                 // a century 400 divides
      {1900, false},                // a century 400 does not divide
      {2100, false}, {2024, true},  // a fourth year
      {2023, false},                // any other
  };
  for (const auto& [year, leap] : rows) {
    SCOPED_TRACE(year);
    EXPECT_EQ(is_leap_year(year), leap);
    EXPECT_EQ(days_in_month(year, 2), leap ? 29u : 28u);
    const std::string dashed = std::to_string(year) + "-02-29";
    const std::string compact = std::to_string(year) + "0229";
    EXPECT_EQ(parse_dashed_calendar_date(dashed).has_value(), leap);
    EXPECT_EQ(parse_compact_calendar_date(compact).has_value(), leap);
  }
}

TEST(CalendarDate, OnlyARealDayInItsOneLayoutIsADate) {
  const auto parsed = parse_dashed_calendar_date("2026-07-31");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->year, 2026);
  EXPECT_EQ(parsed->month, 7u);
  EXPECT_EQ(parsed->day, 31u);
  EXPECT_TRUE(parse_compact_calendar_date("20261231"));
  EXPECT_TRUE(parse_dashed_calendar_date("0000-01-01"));
  for (const std::string_view refused : {"2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00", "2026-7-31",
                                         "2026/01/01", "2026-01-1a", "+026-01-01", "2026-01-011", ""}) {
    EXPECT_FALSE(parse_dashed_calendar_date(refused)) << refused;
  }
  for (const std::string_view refused : {"20260431", "2026-1-1", "2026011", "202601011", "2026 101", "-0260101"}) {
    EXPECT_FALSE(parse_compact_calendar_date(refused)) << refused;
  }
  EXPECT_EQ(days_in_month(2026, 0), 0u);
  EXPECT_EQ(days_in_month(2026, 13), 0u);
  EXPECT_EQ(days_in_month(2026, 12), 31u);
}

}  // namespace
}  // namespace quillmere::base::text
