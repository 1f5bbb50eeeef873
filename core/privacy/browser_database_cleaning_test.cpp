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

// A profile's places.sqlite and favicons.sqlite as Firefox writes them.
class FirefoxHistoryCleaningTest : public BrowserDatabaseCleaningTest {
 protected:
  FirefoxHistoryCleaningTest() {
    places_ = database("places.sqlite", {"PRAGMA journal_mode=WAL;", kFirefoxPlacesAsWritten});
    icons_ = database("favicons.sqlite", {"PRAGMA journal_mode=WAL;", kFirefoxFaviconsAsWritten});
  }
  static std::string ids(const fs::path& path, std::string_view table, std::string_view column = "id") {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT group_concat(v, ',') FROM (SELECT " + std::string(column) + " AS v FROM " +
                            std::string(table) + " ORDER BY 1)";
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
  }
  // Both files: no dangling reference, and whole.
  void expect_sound() const {
    for (const auto& path : {places_, icons_}) {
      EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0) << path;
      EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0)
          << path;
    }
  }
  fs::path places_;
  fs::path icons_;
};

TEST_F(FirefoxHistoryCleaningTest, ClearingHistoryAndDownloadsRemovesWhatServedOnlyTheirPages) {
  auto history = clean_browser_privacy_database_with_report(places_, Family::Firefox, Kind::browsingHistory,
                                                            Range::allTime, kNowMs);
  ASSERT_TRUE(history) << history.error().diagnostic;
  EXPECT_EQ(*history, (BrowserCleaningReport{.items = 6,
                                             .pages = 3,
                                             .origins = 1,
                                             .icon_pages = 3,
                                             .icons = 2,
                                             .annotations = 1,
                                             .page_views = 3,
                                             .typed_inputs = 1,
                                             .other_rows = 3}));
  // The visited pages' addresses are gone from the icon store, b.example from the sites; a.example
  // stays a site while its download does, and the bookmark keeps its page, icon and page view.
  EXPECT_EQ(ids(places_, "moz_places"), "2,3,4");
  EXPECT_EQ(ids(places_, "moz_origins"), "1,2,3");
  EXPECT_EQ(ids(icons_, "moz_pages_w_icons", "page_url"), "https://bookmarked.example/");
  EXPECT_EQ(ids(icons_, "moz_icons"), "3,4");
  EXPECT_EQ(ids(places_, "moz_places_metadata"), "3");
  EXPECT_EQ(ids(places_, "moz_places_metadata_search_queries", "terms"), "kept terms");
  EXPECT_EQ(ids(places_, "moz_inputhistory", "input"), "kep");
  EXPECT_EQ(ids(places_, "moz_annos"), "1,2,3,5");
  EXPECT_EQ(ids(places_, "moz_historyvisits_extra", "visit_id"), "");
  expect_sound();

  auto downloads = clean_browser_privacy_database_with_report(places_, Family::Firefox, Kind::downloadHistory,
                                                              Range::allTime, kNowMs);
  ASSERT_TRUE(downloads) << downloads.error().diagnostic;
  EXPECT_EQ(*downloads, (BrowserCleaningReport{.items = 2, .pages = 1, .origins = 1, .annotations = 3}));
  // The bookmarked page stays without the path of the file downloaded from it.
  EXPECT_EQ(ids(places_, "moz_places"), "2,4");
  EXPECT_EQ(ids(places_, "moz_origins"), "2,3");
  EXPECT_EQ(ids(places_, "moz_annos"), "5");
  EXPECT_EQ(ids(icons_, "moz_icons_to_pages", "page_id || ':' || icon_id"), "3:3,3:4");
  expect_sound();
}

TEST_F(FirefoxHistoryCleaningTest, ARangeRemovesOnlyThePagesItLeftWithoutVisits) {
  auto hour = clean_browser_privacy_database_with_report(places_, Family::Firefox, Kind::browsingHistory,
                                                         Range::lastHour, kNowMs);
  ASSERT_TRUE(hour) << hour.error().diagnostic;
  EXPECT_EQ(*hour, (BrowserCleaningReport{.items = 4, .pages = 1, .icon_pages = 1, .page_views = 2, .other_rows = 2}));
  // a.example keeps an older visit, its icon page and its icon; only the search page is forgotten.
  EXPECT_EQ(ids(places_, "moz_places"), "1,2,3,4,6");
  EXPECT_EQ(ids(icons_, "moz_pages_w_icons"), "1,2,3");
  EXPECT_EQ(ids(icons_, "moz_icons"), "1,2,3,4");
  expect_sound();
}

TEST_F(FirefoxHistoryCleaningTest, AReferenceTheCleaningWouldLeaveDanglingRollsEverythingBack) {
  // A dangling reference that was there before is not the cleaning's doing.
  run_sql(places_, "INSERT INTO moz_places_metadata (id, place_id, created_at) VALUES (9, 99, 1)");
  ASSERT_TRUE(clean_browser_privacy_database(places_, Family::Firefox, Kind::downloadHistory, Range::allTime, kNowMs));
  EXPECT_EQ(ids(places_, "moz_places_metadata"), "1,2,3,9");

  // A table the cleaning does not know still points at a page it would remove.
  run_sql(places_,
          "CREATE TABLE moz_unknown(id INTEGER PRIMARY KEY, place_id INTEGER REFERENCES moz_places(id));"
          "INSERT INTO moz_unknown VALUES (1, 6);");
  auto refused =
      clean_browser_privacy_database(places_, Family::Firefox, Kind::browsingHistory, Range::allTime, kNowMs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "privacy database verification failed");
  EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
  EXPECT_EQ(rows(places_, "moz_historyvisits"), 6);
  EXPECT_EQ(ids(icons_, "moz_pages_w_icons"), "1,2,3,4");
  EXPECT_EQ(ids(places_, "moz_origins"), "1,2,3,4");
}

TEST_F(BrowserDatabaseCleaningTest, FirefoxFormHistoryGoesWithTheSitesItWasTypedOn) {
  const auto forms = database("formhistory.sqlite",
                              {kFirefoxFormHistory,
                               "CREATE TABLE moz_sources (id INTEGER PRIMARY KEY, source TEXT NOT NULL);"
                               "CREATE TABLE moz_sources_to_history (source_id INTEGER, history_id INTEGER, "
                               "PRIMARY KEY (source_id, history_id), "
                               "FOREIGN KEY (source_id) REFERENCES moz_sources(id) ON DELETE CASCADE, "
                               "FOREIGN KEY (history_id) REFERENCES moz_formhistory(id) ON DELETE CASCADE);"
                               "INSERT INTO moz_sources VALUES (1, 'https://a.example'), (2, 'https://b.example');"
                               "INSERT INTO moz_sources_to_history VALUES (1, 1), (1, 2), (2, 3);"});
  ASSERT_EQ(clean_browser_privacy_database(forms, Family::Firefox, Kind::autofillData, Range::allTime, kNowMs), 3U);
  EXPECT_EQ(rows(forms, "moz_sources_to_history"), 0);
  EXPECT_EQ(rows(forms, "moz_sources"), 0);
  EXPECT_EQ(query_int(forms, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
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
