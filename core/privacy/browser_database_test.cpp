#include "core/privacy/browser_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/privacy/browser_database_test_support.h"
#include "test_support/log_capture.h"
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

// Snapshots go to the temporary folder: each test gets its own, to see what stays behind.
class BrowserDatabaseTest : public BrowserDatabaseFixture {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_tmpdir_ = previous;
    fs::create_directory(temporary_);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  [[nodiscard]] std::size_t leftover_snapshots() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temporary_), fs::directory_iterator()));
  }

  fs::path temporary_ = folder_.path() / "tmp";
  std::optional<std::string> previous_tmpdir_;
};

// --- time ranges ---------------------------------------------------------------------

TEST(BrowserTimeRangeTest, CutoffsInEachFamilysTimeBase) {
  struct Case {
    Range range;
    Family family;
    std::uint64_t now_ms;
    std::optional<std::int64_t> cutoff;
  };
  const Case cases[] = {
      {Range::lastHour, Family::Chromium, 1'000'000, 11'644'473'600'000'000},
      {Range::lastHour, Family::Firefox, 1'000'000, 0},
      {Range::lastHour, Family::Safari, 1'000'000, -978'307'200},
      {Range::lastSevenDays, Family::Firefox, 1'700'000'000'000, 1'699'395'200'000'000},
      {Range::lastHour, Family::Safari, 1'700'000'000'000, 721'689'200},
      {Range::allTime, Family::Chromium, 1'700'000'000'000, std::nullopt},
      {Range::allTime, Family::Safari, 1'700'000'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_time_range_cutoff(c.range, c.family, c.now_ms), c.cutoff)
        << static_cast<int>(c.range) << " " << static_cast<int>(c.family);
  }
}

TEST(BrowserTimeRangeTest, TodayStartsAtLocalMidnightAcrossDaylightSavingChanges) {
  struct Case {
    std::string_view zone;
    std::uint64_t now_ms;
    std::uint64_t start_ms;
  };
  const Case cases[] = {
      {"UTC", 1'700'000'000'000, 1'699'920'000'000},
      // Summer time began at 02:00 this day: midnight was still at UTC+1, 23:00 UTC the day before.
      {"Europe/Berlin", 1'711'886'400'000, 1'711'839'600'000},
      // Clocks went back from 01:00 to 00:00: of the two midnights the earlier, at UTC-4.
      {"America/Havana", 1'572'804'000'000, 1'572'753'600'000},
      // Clocks went forward from 00:00 to 01:00: no midnight, so the start of the UTC day.
      {"America/Sao_Paulo", 1'541'343'600'000, 1'541'289'600'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_range_start_ms(Range::today, c.now_ms, c.zone), c.start_ms) << c.zone;
  }
}

// --- schema probes ---------------------------------------------------------------------

TEST_F(BrowserDatabaseTest, SchemaProbesCountOnlyTablesAndQuoteTheirNames) {
  const auto path = database("probes", {R"sql(
      CREATE TABLE "group"(id INTEGER, "when" INTEGER);
      CREATE TABLE plain(id INTEGER);
      CREATE VIEW shown AS SELECT id FROM plain;)sql"});
  auto connection = BrowserDatabaseConnection::open(path, BrowserDatabaseConnection::Mode::live_read);
  ASSERT_TRUE(connection);
  sqlite3* db = connection->handle();
  // A keyword as a table name works only quoted.
  EXPECT_TRUE(check_browser_database_schema(db, {{"group", {"id", "when"}}}));
  EXPECT_TRUE(check_browser_database_schema(db, {{"plain", {}}}));
  EXPECT_EQ(check_browser_database_schema(db, {{"shown", {}}}).error().diagnostic,
            "privacy database schema is unsupported");
  EXPECT_EQ(check_browser_database_schema(db, {{"plain", {"id"}}, {"group", {"missing"}}}).error().diagnostic,
            "privacy database schema is unsupported");
  EXPECT_EQ(sqlite_table_has_columns(db, "absent", {}), true);
  EXPECT_EQ(sqlite_table_has_columns(db, "absent", {"id"}), false);
  EXPECT_EQ(sqlite_table_exists(db, "shown"), false);
  EXPECT_TRUE(run_if_table_present(db, "absent", {"id"}, "DELETE FROM absent"));
  EXPECT_EQ(run_if_table_present(db, "plain", {"other"}, "DELETE FROM plain").error().diagnostic,
            "privacy database schema is unsupported");
}

// --- errors ------------------------------------------------------------------------------

TEST(BrowserDatabaseErrorTest, BusyAndLockedCarryTheReasonThatLeadsToASnapshot) {
  const auto busy = privacy_database_error_from_sqlite(SQLITE_BUSY);
  EXPECT_EQ(busy.diagnostic, "privacy database operation failed code=DatabaseBusy extended_code=5");
  EXPECT_EQ(busy.reason, CoreErrorReason::ResourceBusy);
  EXPECT_EQ(privacy_database_error_from_sqlite(SQLITE_LOCKED_SHAREDCACHE).reason, CoreErrorReason::ResourceBusy);
  const auto corrupt = privacy_database_error_from_sqlite(SQLITE_CORRUPT);
  EXPECT_EQ(corrupt.diagnostic, "privacy database operation failed code=DatabaseCorrupt extended_code=11");
  EXPECT_EQ(corrupt.reason, std::nullopt);
  EXPECT_EQ(privacy_database_error_from_sqlite(SQLITE_ERROR).diagnostic,
            "privacy database operation failed code=Unknown extended_code=1");
}

// --- snapshots -----------------------------------------------------------------------------

TEST_F(BrowserDatabaseTest, SnapshotIsPrivateAndCopiesTheLogBesideTheDatabase) {
  const auto path = database("History", {"PRAGMA journal_mode=WAL;", kChromiumHistory});
  // A second connection keeps the log from being checkpointed into the file.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO visits(url, visit_time) VALUES (2, 1)", nullptr,
               nullptr, nullptr);
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  fs::path directory;
  {
    auto snapshot = snapshot_browser_privacy_database(fs::canonical(path));
    ASSERT_TRUE(snapshot) << snapshot.error().diagnostic;
    directory = snapshot->directory();
    EXPECT_EQ(directory.parent_path(), fs::canonical(temporary_));
    EXPECT_TRUE(directory.filename().string().starts_with("quillmere-privacy-scan-"));
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(snapshot->database(), directory / "database.sqlite");
    ASSERT_TRUE(fs::exists(path.string() + "-shm"));
    for (const auto* suffix : {"", "-wal"}) {
      const fs::path copy = snapshot->database().string() + suffix;
      ASSERT_TRUE(fs::exists(copy)) << suffix;
      EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The shared-memory index is not copied: opening the copy rebuilds it from the log.
    EXPECT_FALSE(fs::exists(snapshot->database().string() + "-shm"));
    // The row that lives only in the log is in the copy.
    EXPECT_EQ(query_int(snapshot->database(), "SELECT COUNT(*) FROM visits"), 6);
  }
  sqlite3_close(writer);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_EQ(leftover_snapshots(), 0U);
}

TEST_F(BrowserDatabaseTest, WalDatabaseWithoutItsLogFilesIsSnapshottedAlone) {
  const auto path = database("Cookies", {"PRAGMA journal_mode=WAL;", kChromiumCookies});
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));  // removed when the last connection closed
  // Whatever stands at the shared-memory index's name is none of the snapshot's business.
  fs::create_directory(path.string() + "-shm");
  auto snapshot = snapshot_browser_privacy_database(fs::canonical(path));
  ASSERT_TRUE(snapshot) << snapshot.error().diagnostic;
  EXPECT_FALSE(fs::exists(snapshot->database().string() + "-wal"));
  EXPECT_EQ(scan_browser_privacy_database(path, Family::Chromium, Kind::cookies, Range::allTime, kNowMs), 3U);
}

TEST_F(BrowserDatabaseTest, SnapshotRefusesOversizedFilesAfterThreeAttemptsAndLeavesNothing) {
  const auto path = database("History", {kChromiumHistory});
  const fs::path log = path.string() + "-wal";
  test_support::write_file(log);
  fs::resize_file(log, kSnapshotLogLimit + 1);  // sparse: nothing is written
  test_support::LogCapture capture;
  auto refused = snapshot_browser_privacy_database(fs::canonical(path));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "privacy database snapshot source is unsafe");
  EXPECT_EQ(capture.events("privacy_database_snapshot_retry").size(), 2U);
  EXPECT_EQ(leftover_snapshots(), 0U);

  fs::remove(log);
  fs::resize_file(path, kSnapshotDatabaseLimit + 1);
  EXPECT_EQ(snapshot_browser_privacy_database(fs::canonical(path)).error().diagnostic,
            "privacy database snapshot source is unsafe");
  EXPECT_EQ(leftover_snapshots(), 0U);
}

TEST_F(BrowserDatabaseTest, IdentityRefusesLinksAndFolders) {
  const auto path = database("History", {kChromiumHistory});
  const auto link = folder_.path() / "link";
  fs::create_symlink(path, link);
  EXPECT_EQ(resolve_browser_database_identity(link).error().diagnostic, "privacy database identity is unsafe");
  EXPECT_EQ(resolve_browser_database_identity(folder_.path()).error().diagnostic,
            "privacy database identity is unsafe");
  EXPECT_EQ(resolve_browser_database_identity(folder_.path() / "none").error().diagnostic,
            "privacy database identity is unavailable kind=NotFound");
  EXPECT_EQ(scan_browser_privacy_database(link, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs)
                .error()
                .diagnostic,
            "privacy database identity is unsafe");
  EXPECT_EQ(resolve_browser_database_identity(folder_.path() / "." / "History"), fs::canonical(path));
}

// --- counting --------------------------------------------------------------------------------

TEST_F(BrowserDatabaseTest, CountsEachKindOfEachFamilyWithinItsRange) {
  const auto history = database("History", {kChromiumHistory});
  const auto cookies = database("Cookies", {kChromiumCookies});
  const auto logins = database("Login Data", {kChromiumLoginData});
  const auto web = database("Web Data", {kChromiumWebData});
  const auto icons = database("Favicons", {kChromiumFavicons});
  const auto top = database("Top Sites", {kChromiumTopSites});
  const auto shortcuts = database("Shortcuts", {kChromiumShortcuts});
  const auto places = database("places.sqlite", {kFirefoxPlaces});
  const auto ff_cookies = database("cookies.sqlite", {kFirefoxCookies});
  const auto perms = database("permissions.sqlite", {kFirefoxPermissions});
  const auto forms = database("formhistory.sqlite", {kFirefoxFormHistory});
  const auto safari = database("History.db", {kSafariHistory});
  struct Case {
    fs::path path;
    Family family;
    Kind kind;
    std::uint64_t all_time;
    std::optional<std::uint64_t> last_hour;  // none: refused with a range
  };
  const Case cases[] = {
      {history, Family::Chromium, Kind::browsingHistory, 5, 3},
      {history, Family::Chromium, Kind::downloadHistory, 2, 1},
      {history, Family::Chromium, Kind::searchHistory, 2, 1},
      {cookies, Family::Chromium, Kind::cookies, 3, 2},
      {logins, Family::Chromium, Kind::savedPasswords, 3, std::nullopt},
      {web, Family::Chromium, Kind::autofillData, 3, std::nullopt},
      {icons, Family::Chromium, Kind::websiteIcons, 2, std::nullopt},
      {top, Family::Chromium, Kind::frequentlyVisitedSites, 2, std::nullopt},
      {shortcuts, Family::Chromium, Kind::addressBarShortcuts, 2, 1},
      {places, Family::Firefox, Kind::browsingHistory, 7, 4},
      {places, Family::Firefox, Kind::downloadHistory, 3, 2},
      {ff_cookies, Family::Firefox, Kind::cookies, 2, 1},
      {perms, Family::Firefox, Kind::sitePermissions, 4, std::nullopt},
      {forms, Family::Firefox, Kind::autofillData, 3, std::nullopt},
      {safari, Family::Safari, Kind::browsingHistory, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(scan_browser_privacy_database(c.path, c.family, c.kind, Range::allTime, kNowMs), c.all_time);
    auto ranged = scan_browser_privacy_database(c.path, c.family, c.kind, Range::lastHour, kNowMs);
    if (c.last_hour) {
      EXPECT_EQ(ranged, *c.last_hour);
    } else {
      EXPECT_EQ(ranged.error().diagnostic, "privacy database operation is unsupported");
    }
  }
  // Pairs no family supports are refused after the file was opened.
  EXPECT_EQ(scan_browser_privacy_database(history, Family::Chromium, Kind::sitePermissions, Range::allTime, kNowMs)
                .error()
                .diagnostic,
            "privacy database schema is unsupported");
  EXPECT_EQ(
      scan_browser_privacy_database(safari, Family::Safari, Kind::cookies, Range::allTime, kNowMs).error().diagnostic,
      "privacy database schema is unsupported");
}

TEST_F(BrowserDatabaseTest, CountRefusesMissingTablesBeforeTheRangeAndNeverSnapshotsANonDatabase) {
  // keyword_search_terms alone is enough for the statement, yet urls is required.
  const auto terms = database("History", {"CREATE TABLE keyword_search_terms(url_id INTEGER, term TEXT);"});
  EXPECT_EQ(scan_browser_privacy_database(terms, Family::Chromium, Kind::searchHistory, Range::allTime, kNowMs)
                .error()
                .diagnostic,
            "privacy database schema is unsupported");
  const auto icons = database("Favicons", {"CREATE TABLE icon_mapping(id INTEGER);"});
  EXPECT_EQ(scan_browser_privacy_database(icons, Family::Chromium, Kind::websiteIcons, Range::lastSevenDays, kNowMs)
                .error()
                .diagnostic,
            "privacy database schema is unsupported");
  const auto text = folder_.write("Cookies", std::string(4096, 'x'));
  auto refused = scan_browser_privacy_database(text, Family::Chromium, Kind::cookies, Range::allTime, kNowMs);
  EXPECT_EQ(refused.error().diagnostic, "privacy database operation failed code=NotADatabase extended_code=26");
  EXPECT_EQ(refused.error().reason, std::nullopt);
}

TEST_F(BrowserDatabaseTest, LockedDatabaseIsCountedAndListedOnASnapshotThatIsRemovedAfterwards) {
  const auto path = database("History", {kChromiumHistory});
  LockedDatabase browser(path);
  test_support::LogCapture capture;
  EXPECT_EQ(scan_browser_privacy_database(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs), 5U);
  EXPECT_EQ(capture.events("privacy_database_snapshot_fallback").size(), 1U);
  auto page =
      read_browser_privacy_details(path, Family::Chromium, Kind::browsingHistory, Range::allTime, kNowMs, 0, 10);
  ASSERT_TRUE(page) << page.error().diagnostic;
  EXPECT_EQ(page->size(), 3U);
  EXPECT_EQ(capture.events("privacy_database_detail_snapshot_fallback").size(), 1U);
  EXPECT_EQ(leftover_snapshots(), 0U);
}

}  // namespace
}  // namespace quillmere::core::privacy
