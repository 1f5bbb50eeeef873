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
using platform::error::MutationState;
using shared::error::CoreErrorReason;

class BrowserDatabaseCleaningTest : public BrowserDatabaseFixture {
 protected:
  static std::int64_t rows(const fs::path& path, std::string_view table, std::string_view where = "1") {
    return query_int(path, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where));
  }
};

TEST_F(BrowserDatabaseCleaningTest, ChromiumHistoryOfTheLastHourGoesWithEveryRowThatPointsToIt) {
  for (const bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "with the optional tables" : "without them");
    const auto path =
        database(cascade ? "History-cascade" : "History",
                 cascade ? std::initializer_list<std::string_view>{kChromiumHistory, kChromiumHistoryCascade}
                         : std::initializer_list<std::string_view>{kChromiumHistory});
    ASSERT_EQ(clean_browser_privacy_database(path, Family::Chromium, Kind::browsingHistory, Range::lastHour, kNowMs),
              3U);
    // The old visits stay, and so does every url, term and segment one of them still uses.
    EXPECT_EQ(rows(path, "visits"), 2);
    EXPECT_EQ(rows(path, "visits", "id IN (1, 5)"), 2);
    EXPECT_EQ(rows(path, "urls"), 2);
    EXPECT_EQ(rows(path, "urls", "id = 2"), 0);
    EXPECT_EQ(rows(path, "keyword_search_terms"), 1);
    EXPECT_EQ(rows(path, "segments"), 2);
    EXPECT_EQ(rows(path, "segment_usage", "segment_id = 2"), 0);
    if (cascade) {
      EXPECT_EQ(rows(path, "visit_source"), 2);
      EXPECT_EQ(rows(path, "content_annotations"), 1);
      EXPECT_EQ(rows(path, "context_annotations"), 1);
      EXPECT_EQ(rows(path, "clusters_and_visits"), 1);
      EXPECT_EQ(rows(path, "clusters"), 1);
      EXPECT_EQ(rows(path, "clusters", "cluster_id = 2"), 1);
      EXPECT_EQ(rows(path, "cluster_visit_duplicates"), 1);
      EXPECT_EQ(rows(path, "visited_links"), 2);
      EXPECT_EQ(rows(path, "visited_links", "id = 2"), 0);
    }
    EXPECT_EQ(scan_browser_privacy_database(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs), 2U);
  }
}

TEST_F(BrowserDatabaseCleaningTest, SchemaThatCanBeCountedButNotCleanedChangesNothing) {
  struct Case {
    std::string_view name;
    std::string_view script;
  };
  const Case cases[] = {
      {"visits without url",
       "CREATE TABLE urls(id INTEGER PRIMARY KEY); CREATE TABLE visits(id INTEGER, visit_time "
       "INTEGER); INSERT INTO visits VALUES (1, 5), (2, 6);"},
      {"visited links without the visits' link column",
       "CREATE TABLE urls(id INTEGER PRIMARY KEY); CREATE TABLE visits(id INTEGER, url INTEGER, visit_time INTEGER); "
       "CREATE TABLE visited_links(id INTEGER); INSERT INTO visits VALUES (1, 1, 5), (2, 1, 6);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = database(c.name, {c.script});
    auto refused =
        clean_browser_privacy_database(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "privacy database schema is unsupported");
    EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
    EXPECT_EQ(rows(path, "visits"), 2);
  }
}

TEST_F(BrowserDatabaseCleaningTest, AFailingStatementRollsTheWholeCleaningBack) {
  const auto path = database("History", {kChromiumHistory, R"sql(
      CREATE TRIGGER keep_urls BEFORE DELETE ON urls BEGIN SELECT RAISE(ABORT, 'kept'); END;)sql"});
  auto failed = clean_browser_privacy_database(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "privacy database operation failed code=ConstraintViolation extended_code=1811");
  EXPECT_EQ(failed.error().mutation_state, MutationState::NotAttempted);
  // The visits were deleted before the urls failed: the rollback brought them back.
  EXPECT_EQ(rows(path, "visits"), 5);
  EXPECT_EQ(rows(path, "segments"), 3);
}

TEST_F(BrowserDatabaseCleaningTest, ItemsStillCountedAfterTheCommitSayTheDataMayHaveChanged) {
  const auto path = database("Cookies", {kChromiumCookies, R"sql(
      CREATE TRIGGER sync_back AFTER DELETE ON cookies WHEN old.name = 'z'
      BEGIN INSERT INTO cookies VALUES (9, '.c.example', 'w', 13344473000000000); END;)sql"});
  auto failed = clean_browser_privacy_database(path, Family::Chromium, Kind::cookies, Range::allTime, kNowMs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "privacy database verification failed");
  EXPECT_EQ(failed.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(rows(path, "cookies"), 1);
}

TEST_F(BrowserDatabaseCleaningTest, LockedDatabaseIsNotChangedAndAnEmptyOneIsNotOpenedForWriting) {
  const auto cookies = database("Cookies", {kChromiumCookies});
  {
    LockedDatabase browser(cookies);
    auto busy = clean_browser_privacy_database(cookies, Family::Chromium, Kind::cookies, Range::allTime, kNowMs);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().reason, CoreErrorReason::ResourceBusy);
    EXPECT_EQ(busy.error().mutation_state, MutationState::NotAttempted);
  }
  EXPECT_EQ(rows(cookies, "cookies"), 3);

  const auto empty = database("Web Data", {"CREATE TABLE autofill(name TEXT, value TEXT);"});
  LockedDatabase browser(empty);
  EXPECT_EQ(clean_browser_privacy_database(empty, Family::Chromium, Kind::autofillData, Range::allTime, kNowMs), 0U);
}

TEST_F(BrowserDatabaseCleaningTest, EachFamilyRemovesItsKindAndKeepsWhatOtherDataStillUses) {
  const auto places = database("places.sqlite", {kFirefoxPlaces});
  EXPECT_EQ(clean_browser_privacy_database(places, Family::Firefox, Kind::downloadHistory, Range::allTime, kNowMs), 3U);
  EXPECT_EQ(rows(places, "moz_historyvisits"), 7);
  // Only the place that held nothing but downloads goes; the bookmarked one stays.
  EXPECT_EQ(query_int(places, "SELECT group_concat(id) = '1,2,4' FROM (SELECT id FROM moz_places ORDER BY id)"), 1);
  EXPECT_EQ(clean_browser_privacy_database(places, Family::Firefox, Kind::browsingHistory, Range::allTime, kNowMs), 7U);
  EXPECT_EQ(query_int(places, "SELECT group_concat(id) = '2,4' FROM (SELECT id FROM moz_places ORDER BY id)"), 1);

  const auto logins = database("Login Data", {kChromiumLoginData});  // no password_notes table
  EXPECT_EQ(clean_browser_privacy_database(logins, Family::Chromium, Kind::savedPasswords, Range::allTime, kNowMs), 3U);
  for (const auto* table : {"logins", "insecure_credentials", "compromised_credentials", "stats"}) {
    EXPECT_EQ(rows(logins, table), 0) << table;
  }

  const auto safari = database("History.db", {kSafariHistory});
  EXPECT_EQ(clean_browser_privacy_database(safari, Family::Safari, Kind::browsingHistory, Range::lastHour, kNowMs), 1U);
  EXPECT_EQ(rows(safari, "history_visits"), 2);
  EXPECT_EQ(rows(safari, "history_items"), 2);  // both still have an older visit

  const auto icons = database("Favicons", {kChromiumFavicons});
  EXPECT_EQ(clean_browser_privacy_database(icons, Family::Chromium, Kind::websiteIcons, Range::today, kNowMs)
                .error()
                .diagnostic,
            "privacy database operation is unsupported");
  EXPECT_EQ(clean_browser_privacy_database(icons, Family::Chromium, Kind::websiteIcons, Range::allTime, kNowMs), 2U);
  EXPECT_EQ(rows(icons, "favicons") + rows(icons, "favicon_bitmaps"), 0);
}

}  // namespace
}  // namespace quillmere::core::privacy
