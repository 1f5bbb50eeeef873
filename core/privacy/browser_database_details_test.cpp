#include <gtest/gtest.h>

#include "core/privacy/browser_database.h"
#include "core/privacy/browser_database_test_support.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Family = BrowserDatabaseFamily;
using Kind = PrivacyDataKind;
using Range = PrivacyTimeRange;
using Entries = std::vector<PrivacyDetailEntry>;

using BrowserDatabaseDetailsTest = BrowserDatabaseFixture;

TEST_F(BrowserDatabaseDetailsTest, HistoryIsGroupedByUrlMostRecentFirstAndPagedWithoutGapsOrOverlap) {
  // A url last visited at the same time as b.example sorts before it by its text.
  const auto path = database("History", {kChromiumHistory, R"sql(
      INSERT INTO urls VALUES (4, 'https://0.example/', '0', 13344473000000000);
      INSERT INTO visits VALUES (6, 4, 13344473000000000, 0, 0, 4);)sql"});
  const Entries all = {
      {"https://a.example/", 3}, {"https://0.example/", 1}, {"https://b.example/", 1}, {"https://old.example/", 1}};
  EXPECT_EQ(read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, 0, 10),
            all);
  Entries paged;
  for (std::uint64_t offset = 0; offset < 6; offset += 2) {
    auto page =
        read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, offset, 2);
    ASSERT_TRUE(page);
    paged.insert(paged.end(), page->begin(), page->end());
  }
  EXPECT_EQ(paged, all);
  // Within the last hour only the recent visits are grouped.
  EXPECT_EQ(read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::lastHour, kNowMs, 0, 10),
            (Entries{{"https://a.example/", 2}, {"https://0.example/", 1}, {"https://b.example/", 1}}));
}

TEST_F(BrowserDatabaseDetailsTest, EachFamilyListsItsOwnLabels) {
  const auto perms = database("permissions.sqlite", {kFirefoxPermissions});
  EXPECT_EQ(read_browser_privacy_details(perms, Family::Firefox, Kind::sitePermissions, Range::allTime, kNowMs, 0, 10),
            (Entries{{"https://a.example \u00B7 camera", 1},
                     {"https://a.example \u00B7 geo", 1},
                     {"https://b.example", 1},
                     {"https://c.example", 1}}));
  const auto cookies = database("Cookies", {kChromiumCookies});
  EXPECT_EQ(read_browser_privacy_details(cookies, Family::Chromium, Kind::cookies, Range::allTime, kNowMs, 0, 10),
            (Entries{{".a.example", 2}, {".b.example", 1}}));
  // Kinds counted for all time only still list everything whatever the range.
  const auto icons = database("Favicons", {kChromiumFavicons});
  EXPECT_EQ(
      read_browser_privacy_details(icons, Family::Chromium, Kind::websiteIcons, Range::lastSevenDays, kNowMs, 0, 10)
          ->size(),
      2U);
  const auto top = database("Top Sites", {kChromiumTopSites});
  EXPECT_EQ(
      read_browser_privacy_details(top, Family::Chromium, Kind::frequentlyVisitedSites, Range::allTime, kNowMs, 0, 10),
      (Entries{{"https://z.example/", 1}, {"https://a.example/", 1}}));
  // Both places were last downloaded at the same time: ordered by their url.
  const auto places = database("places.sqlite", {kFirefoxPlaces});
  EXPECT_EQ(read_browser_privacy_details(places, Family::Firefox, Kind::downloadHistory, Range::allTime, kNowMs, 0, 10),
            (Entries{{"https://a.example/file.zip", 2}, {"https://bookmarked.example/", 1}}));
}

TEST_F(BrowserDatabaseDetailsTest, LabelsAreCleanedAndRowsOfTheWrongTypeFailThePage) {
  const std::string long_url = "https://long.example/" + std::string(600, 'x');
  const auto path =
      database("History", {"CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT);"
                           "CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER);",
                           "INSERT INTO urls VALUES (1, '" + long_url +
                               "'), (2, char(10) || 'a' || "
                               "char(9) || 'b '), (3, NULL);"
                               "INSERT INTO visits VALUES (1, 1, 3), (2, 2, 2), (3, 3, 1);"});
  auto page =
      read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, 0, 10);
  ASSERT_TRUE(page) << page.error().diagnostic;
  EXPECT_EQ(*page, (Entries{{long_url.substr(0, 512), 1}, {"a b", 1}, {"", 1}}));

  run_sql(path, "UPDATE urls SET url = x'00ff' WHERE id = 3;");
  EXPECT_EQ(read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, 0, 10)
                .error()
                .diagnostic,
            "privacy database operation failed");
}

TEST_F(BrowserDatabaseDetailsTest, RefusalsNameWhatIsMissing) {
  const auto path = database("History", {kChromiumHistory, "DROP TABLE downloads;"});
  EXPECT_EQ(read_browser_privacy_details(path, Family::Chromium, Kind::downloadHistory, Range::allTime, kNowMs, 0, 10)
                .error()
                .diagnostic,
            "privacy database operation failed code=Unknown extended_code=1");
  EXPECT_EQ(read_browser_privacy_details(path, Family::Safari, Kind::cookies, Range::allTime, kNowMs, 0, 10)
                .error()
                .diagnostic,
            "privacy database details are unsupported");
  auto deep = read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs,
                                           std::uint64_t{1} << 63, 10);
  EXPECT_EQ(deep.error().diagnostic, "privacy detail offset is too large");
  EXPECT_EQ(deep.error().code, shared::error::CoreErrorCode::InvalidInput);
  EXPECT_TRUE(
      read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, 100, 10)
          ->empty());
}

}  // namespace
}  // namespace quillmere::core::privacy
