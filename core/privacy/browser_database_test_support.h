#pragma once

// Browser profile databases for tests, built from SQL scripts: the tables and
// columns the browsers write (only those the privacy code reads or deletes),
// with a few rows at fixed times around kNowMs, and the optional tables of the
// history cascade as a separate script.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "test_support/temp_folder.h"

namespace quillmere::core::privacy::testing {

// 2023-11-14 22:13:20 UTC.
inline constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Chromium: microseconds since 1601. Recent: ten minutes before kNowMs; old: thirty days before.
inline constexpr std::string_view kChromiumRecent = "13344473000000000";
inline constexpr std::string_view kChromiumOld = "13341881600000000";

inline constexpr std::string_view kChromiumHistory = R"sql(
CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_time INTEGER);
CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER, from_visit INTEGER,
                    opener_visit INTEGER, visited_link_id INTEGER);
CREATE TABLE keyword_search_terms(keyword_id INTEGER, url_id INTEGER, term TEXT);
CREATE TABLE downloads(id INTEGER PRIMARY KEY, target_path TEXT, start_time INTEGER);
CREATE TABLE downloads_url_chains(id INTEGER, chain_index INTEGER, url TEXT);
CREATE TABLE segments(id INTEGER PRIMARY KEY, name TEXT, url_id INTEGER);
CREATE TABLE segment_usage(id INTEGER PRIMARY KEY, segment_id INTEGER, visit_count INTEGER);
INSERT INTO urls VALUES (1, 'https://a.example/', 'A', 13344473000000000),
                        (2, 'https://b.example/', 'B', 13344473000000000),
                        (3, 'https://old.example/', 'Old', 13341881600000000);
-- a.example: two recent visits and an old one; b.example: one recent visit; old.example: old only.
INSERT INTO visits VALUES (1, 1, 13341881600000000, 0, 0, 1),
                          (2, 1, 13344473000000000, 1, 0, 1),
                          (3, 1, 13344473100000000, 2, 0, 1),
                          (4, 2, 13344473000000000, 0, 3, 2),
                          (5, 3, 13341881600000000, 0, 0, 3);
INSERT INTO keyword_search_terms VALUES (1, 2, 'recent term'), (1, 3, 'old term');
INSERT INTO downloads VALUES (1, '/home/u/Downloads/new.iso', 13344473000000000),
                             (2, '/home/u/Downloads/old.iso', 13341881600000000);
INSERT INTO downloads_url_chains VALUES (1, 0, 'https://a.example/new.iso'), (2, 0, 'https://old.example/old.iso');
INSERT INTO segments VALUES (1, 'a', 1), (2, 'b', 2), (3, 'old', 3);
INSERT INTO segment_usage VALUES (1, 1, 3), (2, 2, 1), (3, 3, 1);
)sql";

// The tables a newer history database may hold, each keyed to visits or urls.
inline constexpr std::string_view kChromiumHistoryCascade = R"sql(
CREATE TABLE visit_source(id INTEGER PRIMARY KEY, source INTEGER);
CREATE TABLE content_annotations(visit_id INTEGER PRIMARY KEY, flags INTEGER);
CREATE TABLE context_annotations(visit_id INTEGER PRIMARY KEY, context INTEGER);
CREATE TABLE clusters(cluster_id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE clusters_and_visits(cluster_id INTEGER, visit_id INTEGER);
CREATE TABLE cluster_visit_duplicates(visit_id INTEGER, duplicate_visit_id INTEGER);
CREATE TABLE visited_links(id INTEGER PRIMARY KEY, link_url_id INTEGER);
INSERT INTO visit_source VALUES (1, 0), (2, 0), (4, 0), (5, 0);
INSERT INTO content_annotations VALUES (1, 0), (3, 0), (4, 0);
INSERT INTO context_annotations VALUES (2, 0), (5, 0);
INSERT INTO clusters VALUES (1, 'recent'), (2, 'old');
INSERT INTO clusters_and_visits VALUES (1, 3), (1, 4), (2, 5);
INSERT INTO cluster_visit_duplicates VALUES (3, 2), (5, 1), (1, 4);
INSERT INTO visited_links VALUES (1, 1), (2, 2), (3, 3);
)sql";

inline constexpr std::string_view kChromiumCookies = R"sql(
CREATE TABLE cookies(creation_utc INTEGER, host_key TEXT, name TEXT, last_access_utc INTEGER);
INSERT INTO cookies VALUES (1, '.a.example', 'x', 13344473000000000), (2, '.a.example', 'y', 13341881600000000),
                           (3, '.b.example', 'z', 13344473000000000);
)sql";

inline constexpr std::string_view kChromiumLoginData = R"sql(
CREATE TABLE logins(id INTEGER PRIMARY KEY, origin_url TEXT, username_value TEXT);
CREATE TABLE insecure_credentials(parent_id INTEGER);
CREATE TABLE compromised_credentials(url TEXT);
CREATE TABLE stats(origin_domain TEXT);
INSERT INTO logins VALUES (1, 'https://b.example/', 'u'), (2, 'https://a.example/', 'v'), (3, 'https://a.example/', 'w');
INSERT INTO insecure_credentials VALUES (1);
INSERT INTO compromised_credentials VALUES ('https://a.example/');
INSERT INTO stats VALUES ('a.example');
)sql";

inline constexpr std::string_view kChromiumWebData = R"sql(
CREATE TABLE autofill(name TEXT, value TEXT, count INTEGER);
INSERT INTO autofill VALUES ('email', 'u@a.example', 1), ('email', 'v@a.example', 2), ('city', 'Town', 1);
)sql";

inline constexpr std::string_view kChromiumFavicons = R"sql(
CREATE TABLE favicons(id INTEGER PRIMARY KEY, url TEXT);
CREATE TABLE favicon_bitmaps(id INTEGER PRIMARY KEY, icon_id INTEGER);
CREATE TABLE icon_mapping(id INTEGER PRIMARY KEY, page_url TEXT, icon_id INTEGER);
INSERT INTO favicons VALUES (1, 'https://a.example/favicon.ico');
INSERT INTO favicon_bitmaps VALUES (1, 1);
INSERT INTO icon_mapping VALUES (1, 'https://a.example/', 1), (2, 'https://a.example/page', 1);
)sql";

inline constexpr std::string_view kChromiumTopSites = R"sql(
CREATE TABLE top_sites(url TEXT, url_rank INTEGER, title TEXT);
INSERT INTO top_sites VALUES ('https://z.example/', 0, 'Z'), ('https://a.example/', 1, 'A');
)sql";

inline constexpr std::string_view kChromiumShortcuts = R"sql(
CREATE TABLE omni_box_shortcuts(id TEXT, text TEXT, last_access_time INTEGER);
INSERT INTO omni_box_shortcuts VALUES ('1', 'exa', 13344473000000000), ('2', 'old', 13341881600000000);
)sql";

// Firefox: microseconds since 1970. Visit type 7 is a download.
inline constexpr std::string_view kFirefoxPlaces = R"sql(
CREATE TABLE moz_places(id INTEGER PRIMARY KEY, url TEXT, foreign_count INTEGER DEFAULT 0);
CREATE TABLE moz_historyvisits(id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER, visit_type INTEGER);
CREATE TABLE moz_bookmarks(id INTEGER PRIMARY KEY, fk INTEGER, title TEXT);
INSERT INTO moz_places VALUES (1, 'https://a.example/', 0), (2, 'https://bookmarked.example/', 0),
                              (3, 'https://a.example/file.zip', 0), (4, 'https://kept.example/', 1);
INSERT INTO moz_historyvisits VALUES
  (1, 1, 1699999400000000, 1), (2, 1, 1697408000000000, 1), (3, 1, 1699999500000000, 2),
  (4, 2, 1699999400000000, 1), (5, 2, 1697408000000000, 1), (6, 4, 1699999400000000, 1),
  (7, 1, 1697408000000000, 5),
  (8, 3, 1699999400000000, 7), (9, 3, 1697408000000000, 7), (10, 2, 1699999400000000, 7);
INSERT INTO moz_bookmarks VALUES (1, 2, 'Bookmarked');
)sql";

// A Firefox profile's places.sqlite as the browser writes it: its tables with their columns,
// references and indexes. a.example and b.example are visited pages only; a.example/file.zip is a
// download only; bookmarked.example is bookmarked, visited and a download source; kept.example
// has a keyword. Rows beside the visits: sites, page annotations and download annotations,
// page views with their search terms, typed inputs and the browser's extra rows.
inline constexpr std::string_view kFirefoxPlacesAsWritten = R"sql(
CREATE TABLE moz_origins ( id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT NULL, frecency INTEGER NOT NULL, recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0, UNIQUE (prefix, host) );
CREATE TABLE moz_places (   id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL, frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER , guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL, url_hash INTEGER DEFAULT 0 NOT NULL , description TEXT, preview_image_url TEXT, site_name TEXT, origin_id INTEGER REFERENCES moz_origins(id), recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0);
CREATE TABLE moz_historyvisits (  id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date INTEGER, visit_type INTEGER, session INTEGER, source INTEGER DEFAULT 0 NOT NULL, triggeringPlaceId INTEGER);
CREATE TABLE moz_inputhistory (  place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL, use_count INTEGER, PRIMARY KEY (place_id, input));
CREATE TABLE moz_bookmarks (  id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER, position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded INTEGER, lastModified INTEGER, guid TEXT, syncStatus INTEGER NOT NULL DEFAULT 0, syncChangeCounter INTEGER NOT NULL DEFAULT 1);
CREATE TABLE moz_keywords (  id INTEGER PRIMARY KEY AUTOINCREMENT, keyword TEXT UNIQUE, place_id INTEGER, post_data TEXT);
CREATE TABLE moz_anno_attributes (  id INTEGER PRIMARY KEY, name VARCHAR(32) UNIQUE NOT NULL);
CREATE TABLE moz_annos (  id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, anno_attribute_id INTEGER, content LONGVARCHAR, flags INTEGER DEFAULT 0, expiration INTEGER DEFAULT 0, type INTEGER DEFAULT 0, dateAdded INTEGER DEFAULT 0, lastModified INTEGER DEFAULT 0);
CREATE TABLE moz_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID ;
CREATE TABLE moz_places_metadata (id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, referrer_place_id INTEGER, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, total_view_time INTEGER NOT NULL DEFAULT 0, typing_time INTEGER NOT NULL DEFAULT 0, key_presses INTEGER NOT NULL DEFAULT 0, scrolling_time INTEGER NOT NULL DEFAULT 0, scrolling_distance INTEGER NOT NULL DEFAULT 0, document_type INTEGER NOT NULL DEFAULT 0, search_query_id INTEGER, FOREIGN KEY (place_id) REFERENCES moz_places(id) ON DELETE CASCADE, FOREIGN KEY (referrer_place_id) REFERENCES moz_places(id) ON DELETE CASCADE, FOREIGN KEY(search_query_id) REFERENCES moz_places_metadata_search_queries(id) ON DELETE CASCADE CHECK(place_id != referrer_place_id) );
CREATE TABLE moz_places_metadata_search_queries ( id INTEGER PRIMARY KEY, terms TEXT NOT NULL UNIQUE );
CREATE TABLE moz_previews_tombstones ( hash TEXT PRIMARY KEY ) WITHOUT ROWID;
CREATE TABLE moz_places_extra (  place_id INTEGER PRIMARY KEY NOT NULL, sync_json TEXT, FOREIGN KEY (place_id) REFERENCES moz_places(id) ON DELETE CASCADE );
CREATE TABLE moz_historyvisits_extra (  visit_id INTEGER PRIMARY KEY NOT NULL, sync_json TEXT, FOREIGN KEY (visit_id) REFERENCES moz_historyvisits(id) ON DELETE CASCADE );
CREATE INDEX moz_places_url_hashindex ON moz_places (url_hash);
CREATE INDEX moz_places_hostindex ON moz_places (rev_host);
CREATE INDEX moz_places_lastvisitdateindex ON moz_places (last_visit_date);
CREATE UNIQUE INDEX moz_places_guid_uniqueindex ON moz_places (guid);
CREATE INDEX moz_places_originidindex ON moz_places (origin_id);
CREATE INDEX moz_historyvisits_placedateindex ON moz_historyvisits (place_id, visit_date);
CREATE INDEX moz_historyvisits_fromindex ON moz_historyvisits (from_visit);
CREATE INDEX moz_historyvisits_dateindex ON moz_historyvisits (visit_date);
CREATE INDEX moz_bookmarks_itemindex ON moz_bookmarks (fk, type);
CREATE UNIQUE INDEX moz_keywords_placepostdata_uniqueindex ON moz_keywords (place_id, post_data);
CREATE UNIQUE INDEX moz_annos_placeattributeindex ON moz_annos (place_id, anno_attribute_id);
CREATE UNIQUE INDEX moz_places_metadata_placecreated_uniqueindex ON moz_places_metadata (place_id, created_at);
INSERT INTO moz_origins VALUES (1, 'https://', 'a.example', 200, 0, NULL, 0), (2, 'https://', 'bookmarked.example', 150, 0, NULL, 0),
                               (3, 'https://', 'kept.example', 100, 0, NULL, 0), (4, 'https://', 'b.example', 100, 0, NULL, 0);
INSERT INTO moz_places (id, url, title, rev_host, visit_count, last_visit_date, guid, foreign_count, url_hash, origin_id) VALUES
  (1, 'https://a.example/', 'A', 'elpmaxe.a.', 2, 1699999400000000, 'guid-a______', 0, 47356411089529, 1),
  (2, 'https://bookmarked.example/', 'Bookmarked', 'elpmaxe.dekramkoob.', 1, 1699999400000000, 'guid-bm_____', 1, 47358327722369, 2),
  (3, 'https://a.example/file.zip', NULL, 'elpmaxe.a.', 0, 1699999400000000, 'guid-zip____', 0, 47356947290221, 1),
  (4, 'https://kept.example/', 'Kept', 'elpmaxe.tpek.', 1, 1699999400000000, 'guid-kept___', 1, 47357711870364, 3),
  (5, 'https://a.example/search?q=secret', 'Search', 'elpmaxe.a.', 1, 1699999400000000, 'guid-search_', 0, 47357284019187, 1),
  (6, 'https://b.example/', 'B', 'elpmaxe.b.', 1, 1697408000000000, 'guid-b______', 0, 47356628474110, 4);
INSERT INTO moz_historyvisits (id, from_visit, place_id, visit_date, visit_type) VALUES
  (1, 0, 1, 1699999400000000, 1), (2, 0, 1, 1697408000000000, 2), (3, 0, 2, 1699999400000000, 1),
  (4, 0, 4, 1699999400000000, 1), (5, 1, 5, 1699999400000000, 1), (6, 5, 6, 1697408000000000, 1),
  (7, 0, 3, 1699999400000000, 7), (8, 0, 2, 1697408000000000, 7);
INSERT INTO moz_bookmarks (id, type, fk, parent, position, title, guid) VALUES (1, 1, NULL, 0, 0, NULL, 'root________'),
  (2, 1, 2, 1, 0, 'Bookmarked', 'bookmark-bm_');
INSERT INTO moz_keywords (keyword, place_id) VALUES ('kp', 4);
INSERT INTO moz_anno_attributes VALUES (1, 'downloads/destinationFileURI'), (2, 'downloads/metaData'), (3, 'page/note');
INSERT INTO moz_annos (id, place_id, anno_attribute_id, content) VALUES
  (1, 3, 1, 'file:///home/u/Downloads/file.zip'), (2, 3, 2, '{"state":1,"fileSize":10}'),
  (3, 2, 1, 'file:///home/u/Downloads/manual.pdf'), (4, 1, 3, 'a note'), (5, 4, 3, 'kept note');
INSERT INTO moz_places_metadata_search_queries VALUES (1, 'secret terms'), (2, 'kept terms');
INSERT INTO moz_places_metadata (id, place_id, referrer_place_id, created_at, search_query_id) VALUES
  (1, 5, NULL, 1699999400000, 1), (2, 6, 1, 1697408000000, NULL), (3, 4, NULL, 1699999400000, 2);
INSERT INTO moz_inputhistory VALUES (1, 'a.ex', 2), (4, 'kep', 1);
INSERT INTO moz_places_extra VALUES (1, '{}'), (4, '{}');
INSERT INTO moz_historyvisits_extra VALUES (1, '{}'), (4, '{}');
INSERT INTO moz_meta VALUES ('origin_frecency_count', 4);
)sql";

// The profile's favicons.sqlite: the pages of places.sqlite by full address, and their icons.
inline constexpr std::string_view kFirefoxFaviconsAsWritten = R"sql(
CREATE TABLE moz_icons ( id INTEGER PRIMARY KEY, icon_url TEXT NOT NULL, fixed_icon_url_hash INTEGER NOT NULL, width INTEGER NOT NULL DEFAULT 0, root INTEGER NOT NULL DEFAULT 0, color INTEGER, expire_ms INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0, data BLOB );
CREATE TABLE moz_pages_w_icons ( id INTEGER PRIMARY KEY, page_url TEXT NOT NULL, page_url_hash INTEGER NOT NULL );
CREATE TABLE moz_icons_to_pages ( page_id INTEGER NOT NULL, icon_id INTEGER NOT NULL, expire_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (page_id, icon_id), FOREIGN KEY (page_id) REFERENCES moz_pages_w_icons ON DELETE CASCADE, FOREIGN KEY (icon_id) REFERENCES moz_icons ON DELETE CASCADE ) WITHOUT ROWID;
CREATE INDEX moz_icons_iconurlhashindex ON moz_icons (fixed_icon_url_hash);
CREATE INDEX moz_pages_w_icons_urlhashindex ON moz_pages_w_icons (page_url_hash);
INSERT INTO moz_icons (id, icon_url, fixed_icon_url_hash, width, root) VALUES
  (1, 'https://a.example/favicon.ico', 1001, 16, 1), (2, 'https://b.example/icon.png', 1002, 32, 0),
  (3, 'https://bookmarked.example/favicon.ico', 1003, 16, 1), (4, 'https://cdn.example/shared.png', 1004, 32, 0);
INSERT INTO moz_pages_w_icons VALUES (1, 'https://a.example/', 47356411089529), (2, 'https://b.example/', 47356628474110),
  (3, 'https://bookmarked.example/', 47358327722369), (4, 'https://a.example/search?q=secret', 47357284019187);
INSERT INTO moz_icons_to_pages (page_id, icon_id) VALUES (1, 1), (4, 1), (2, 2), (3, 3), (1, 4), (3, 4);
)sql";

inline constexpr std::string_view kFirefoxCookies = R"sql(
CREATE TABLE moz_cookies(id INTEGER PRIMARY KEY, host TEXT, name TEXT, lastAccessed INTEGER);
INSERT INTO moz_cookies VALUES (1, 'a.example', 'x', 1699999400000000), (2, 'b.example', 'y', 1697408000000000);
)sql";

inline constexpr std::string_view kFirefoxPermissions = R"sql(
CREATE TABLE moz_perms(id INTEGER PRIMARY KEY, origin TEXT, type TEXT, permission INTEGER);
INSERT INTO moz_perms VALUES (1, 'https://a.example', 'camera', 1), (2, 'https://a.example', 'geo', 1),
                             (3, 'https://b.example', '', 1), (4, 'https://c.example', NULL, 1);
)sql";

inline constexpr std::string_view kFirefoxFormHistory = R"sql(
CREATE TABLE moz_formhistory(id INTEGER PRIMARY KEY, fieldname TEXT, value TEXT);
INSERT INTO moz_formhistory VALUES (1, 'q', 'one'), (2, 'q', 'two'), (3, 'email', 'u@a.example');
)sql";

// Safari: seconds since 2001.
inline constexpr std::string_view kSafariHistory = R"sql(
CREATE TABLE history_items(id INTEGER PRIMARY KEY, url TEXT);
CREATE TABLE history_visits(id INTEGER PRIMARY KEY, history_item INTEGER, visit_time INTEGER);
INSERT INTO history_items VALUES (1, 'https://a.example/'), (2, 'https://old.example/');
INSERT INTO history_visits VALUES (1, 1, 721692200), (2, 1, 719100800), (3, 2, 719100800);
)sql";

// Runs a script on the database at `path`, creating it when missing.
inline void run_sql(const std::filesystem::path& path, std::string_view script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string());
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db, std::string(script).c_str(), nullptr, nullptr, &message);
  const std::string text = message == nullptr ? "" : message;
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("script failed: " + text);
}

// The single integer a query answers.
inline std::int64_t query_int(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (value < 0) throw std::runtime_error("query failed: " + sql);
  return value;
}

// Holds a connection with an exclusive lock on a database, as a running browser does.
class LockedDatabase {
 public:
  explicit LockedDatabase(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db_);
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot lock the database");
    }
  }
  LockedDatabase(const LockedDatabase&) = delete;
  LockedDatabase& operator=(const LockedDatabase&) = delete;
  ~LockedDatabase() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A test with a folder of profile databases, each built from scripts.
class BrowserDatabaseFixture : public ::testing::Test {
 protected:
  std::filesystem::path database(std::string_view name, std::initializer_list<std::string_view> scripts) {
    const auto path = folder_.path() / name;
    for (const auto script : scripts) run_sql(path, script);
    return path;
  }

  test_support::TempFolder folder_{"quillmere-browser-db"};
};

}  // namespace quillmere::core::privacy::testing
