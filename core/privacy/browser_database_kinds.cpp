// Counting, cleaning and details of each pair of browser family and data kind.

#include <array>
#include <limits>
#include <map>

#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/privacy/browser_database.h"
#include "core/privacy/firefox_logins.h"
#include "core/privacy/source_paths.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"

namespace quillmere::core::privacy {

using platform::error::MutationState;
using shared::error::CoreErrorCode;
using Family = BrowserDatabaseFamily;
using Kind = PrivacyDataKind;
using Mode = BrowserDatabaseConnection::Mode;

namespace {

constexpr std::string_view kOperationUnsupported = "privacy database operation is unsupported";

CoreError sqlite_failure(sqlite3* db) { return privacy_database_error_from_sqlite(sqlite3_extended_errcode(db)); }

// --- the pairs of family and kind ---------------------------------------------------------

// What each pair of family and data kind reads, counts, needs for cleaning and
// lists; a pair not in the table is never counted, cleaned or listed through
// SQL. Every statement and name is a constant here: nothing else reaches SQL.
struct KindSchema {
  Family family;
  Kind kind;
  std::initializer_list<BrowserTableRequirement> counted;  // the tables and columns a count reads
  std::string_view count_all;
  std::string_view count_since;                            // empty: refused with a cutoff
  std::initializer_list<BrowserTableRequirement> cleaned;  // what the cleaning needs
  std::string_view details;                                // ?1 cutoff or null, ?2 limit, ?3 offset
};

constexpr KindSchema kKindSchemas[] = {
    {Family::Chromium,
     Kind::browsingHistory,
     {{"visits", {"visit_time"}}},
     "SELECT COUNT(*) FROM visits",
     "SELECT COUNT(*) FROM visits WHERE visit_time >= ?1",
     {{"visits", {"url", "visit_time"}}, {"urls", {"id"}}},
     "SELECT urls.url, COUNT(*) FROM visits JOIN urls ON urls.id = visits.url WHERE (?1 IS NULL OR "
     "visits.visit_time >= ?1) GROUP BY urls.url ORDER BY MAX(visits.visit_time) DESC, urls.url LIMIT ?2 "
     "OFFSET ?3"},
    {Family::Chromium,
     Kind::downloadHistory,
     {{"downloads", {"start_time"}}},
     "SELECT COUNT(*) FROM downloads",
     "SELECT COUNT(*) FROM downloads WHERE start_time >= ?1",
     {{"downloads", {"id", "start_time"}}, {"downloads_url_chains", {"id"}}},
     "SELECT target_path, COUNT(*) FROM downloads WHERE (?1 IS NULL OR start_time >= ?1) GROUP BY "
     "target_path ORDER BY MAX(start_time) DESC, target_path LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::cookies,
     {{"cookies", {"last_access_utc"}}},
     "SELECT COUNT(*) FROM cookies",
     "SELECT COUNT(*) FROM cookies WHERE last_access_utc >= ?1",
     {{"cookies", {"last_access_utc"}}},
     "SELECT host_key, COUNT(*) FROM cookies WHERE (?1 IS NULL OR last_access_utc >= ?1) GROUP BY "
     "host_key ORDER BY COUNT(*) DESC, host_key LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::searchHistory,
     {{"keyword_search_terms", {"url_id"}}, {"urls", {"id", "last_visit_time"}}},
     "SELECT COUNT(*) FROM keyword_search_terms",
     "SELECT COUNT(*) FROM keyword_search_terms AS terms JOIN urls ON urls.id = terms.url_id WHERE "
     "urls.last_visit_time >= ?1",
     {{"keyword_search_terms", {"url_id"}}, {"urls", {"id", "last_visit_time"}}},
     "SELECT keyword_search_terms.term, COUNT(*) FROM keyword_search_terms JOIN urls ON urls.id = "
     "keyword_search_terms.url_id WHERE (?1 IS NULL OR urls.last_visit_time >= ?1) GROUP BY "
     "keyword_search_terms.term ORDER BY MAX(urls.last_visit_time) DESC, keyword_search_terms.term LIMIT "
     "?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::websiteIcons,
     {{"icon_mapping", {"icon_id"}}},
     "SELECT COUNT(*) FROM icon_mapping",
     {},
     {{"icon_mapping", {"icon_id"}}, {"favicon_bitmaps", {"icon_id"}}, {"favicons", {"id"}}},
     "SELECT page_url, COUNT(*) FROM icon_mapping GROUP BY page_url ORDER BY page_url LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::frequentlyVisitedSites,
     {{"top_sites", {"url"}}},
     "SELECT COUNT(*) FROM top_sites",
     {},
     {{"top_sites", {"url"}}},
     "SELECT url, COUNT(*) FROM top_sites GROUP BY url ORDER BY MIN(url_rank), url LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::addressBarShortcuts,
     {{"omni_box_shortcuts", {"last_access_time"}}},
     "SELECT COUNT(*) FROM omni_box_shortcuts",
     "SELECT COUNT(*) FROM omni_box_shortcuts WHERE last_access_time >= ?1",
     {{"omni_box_shortcuts", {"last_access_time"}}},
     "SELECT text, COUNT(*) FROM omni_box_shortcuts WHERE (?1 IS NULL OR last_access_time >= ?1) GROUP "
     "BY text ORDER BY MAX(last_access_time) DESC, text LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::savedPasswords,
     {{"logins", {}}},
     "SELECT COUNT(*) FROM logins",
     {},
     {{"logins", {}}},
     "SELECT origin_url, COUNT(*) FROM logins GROUP BY origin_url ORDER BY origin_url LIMIT ?2 OFFSET ?3"},
    {Family::Chromium,
     Kind::autofillData,
     {{"autofill", {}}},
     "SELECT COUNT(*) FROM autofill",
     {},
     {{"autofill", {}}},
     "SELECT name, COUNT(*) FROM autofill GROUP BY name ORDER BY name LIMIT ?2 OFFSET ?3"},
    {Family::Firefox,
     Kind::browsingHistory,
     {{"moz_historyvisits", {"visit_type", "visit_date"}}},
     "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7",
     "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7 AND visit_date >= ?1",
     {{"moz_historyvisits", {"place_id", "visit_type", "visit_date"}},
      {"moz_places", {"id", "foreign_count"}},
      {"moz_bookmarks", {"fk"}}},
     "SELECT moz_places.url, COUNT(*) FROM moz_historyvisits JOIN moz_places ON moz_places.id = "
     "moz_historyvisits.place_id WHERE moz_historyvisits.visit_type <> 7 AND (?1 IS NULL OR "
     "moz_historyvisits.visit_date >= ?1) GROUP BY moz_places.url ORDER BY "
     "MAX(moz_historyvisits.visit_date) DESC, moz_places.url LIMIT ?2 OFFSET ?3"},
    {Family::Firefox,
     Kind::downloadHistory,
     {{"moz_historyvisits", {"visit_type", "visit_date"}}},
     "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type = 7",
     "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type = 7 AND visit_date >= ?1",
     {{"moz_historyvisits", {"place_id", "visit_type", "visit_date"}},
      {"moz_places", {"id", "foreign_count"}},
      {"moz_bookmarks", {"fk"}}},
     "SELECT moz_places.url, COUNT(*) FROM moz_historyvisits JOIN moz_places ON moz_places.id = "
     "moz_historyvisits.place_id WHERE moz_historyvisits.visit_type = 7 AND (?1 IS NULL OR "
     "moz_historyvisits.visit_date >= ?1) GROUP BY moz_places.url ORDER BY "
     "MAX(moz_historyvisits.visit_date) DESC, moz_places.url LIMIT ?2 OFFSET ?3"},
    {Family::Firefox,
     Kind::cookies,
     {{"moz_cookies", {"lastAccessed"}}},
     "SELECT COUNT(*) FROM moz_cookies",
     "SELECT COUNT(*) FROM moz_cookies WHERE lastAccessed >= ?1",
     {{"moz_cookies", {"lastAccessed"}}},
     "SELECT host, COUNT(*) FROM moz_cookies WHERE (?1 IS NULL OR lastAccessed >= ?1) GROUP BY host "
     "ORDER BY COUNT(*) DESC, host LIMIT ?2 OFFSET ?3"},
    {Family::Firefox,
     Kind::sitePermissions,
     {{"moz_perms", {}}},
     "SELECT COUNT(*) FROM moz_perms",
     {},
     {{"moz_perms", {}}},
     "SELECT CASE WHEN type IS NULL OR type = '' THEN origin ELSE origin || ' \u00B7 ' || type END, "
     "COUNT(*) FROM moz_perms GROUP BY origin, type ORDER BY origin, type LIMIT ?2 OFFSET ?3"},
    {Family::Firefox,
     Kind::autofillData,
     {{"moz_formhistory", {}}},
     "SELECT COUNT(*) FROM moz_formhistory",
     {},
     {{"moz_formhistory", {}}},
     "SELECT fieldname, COUNT(*) FROM moz_formhistory GROUP BY fieldname ORDER BY fieldname LIMIT ?2 "
     "OFFSET ?3"},
    {Family::Safari,
     Kind::browsingHistory,
     {{"history_visits", {"visit_time"}}},
     "SELECT COUNT(*) FROM history_visits",
     "SELECT COUNT(*) FROM history_visits WHERE visit_time >= ?1",
     {{"history_visits", {"history_item", "visit_time"}}, {"history_items", {"id"}}},
     "SELECT history_items.url, COUNT(*) FROM history_visits JOIN history_items ON history_items.id = "
     "history_visits.history_item WHERE (?1 IS NULL OR history_visits.visit_time >= ?1) GROUP BY "
     "history_items.url ORDER BY MAX(history_visits.visit_time) DESC, history_items.url LIMIT ?2 OFFSET ?3"},
};

const KindSchema* kind_schema(Family family, Kind kind) {
  for (const auto& schema : kKindSchemas) {
    if (schema.family == family && schema.kind == kind) return &schema;
  }
  return nullptr;
}

// --- counting ---------------------------------------------------------------------------

std::expected<std::uint64_t, CoreError> count_browser_privacy_kind(const std::filesystem::path& database, Family family,
                                                                   Kind kind, PrivacyTimeRange range,
                                                                   std::uint64_t now_ms, bool on_snapshot,
                                                                   bool* cleanable = nullptr) {
  auto connection = BrowserDatabaseConnection::open(database, on_snapshot ? Mode::snapshot_read : Mode::live_read);
  if (!connection) return std::unexpected(connection.error());
  sqlite3* db = connection->handle();
  // The tables are checked before the range, so a database without them says so for every range.
  const KindSchema* schema = kind_schema(family, kind);
  if (schema == nullptr) return std::unexpected(privacy_schema_unsupported());
  if (auto checked = check_browser_database_schema(db, schema->counted); !checked) {
    return std::unexpected(checked.error());
  }
  if (cleanable != nullptr) *cleanable = check_browser_database_schema(db, schema->cleaned).has_value();
  const auto cutoff = browser_time_range_cutoff(range, family, now_ms);
  const std::string_view sql = cutoff ? schema->count_since : schema->count_all;
  if (sql.empty()) return std::unexpected(privacy_database_error(std::string(kOperationUnsupported)));
  SqlStatement statement;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_failure(db));
  }
  if (sqlite3_bind_parameter_count(statement.stmt) != (cutoff ? 1 : 0)) {
    return std::unexpected(privacy_database_operation_failed());
  }
  if (cutoff) sqlite3_bind_int64(statement.stmt, 1, *cutoff);
  const int stepped = sqlite3_step(statement.stmt);
  if (stepped == SQLITE_DONE) return std::unexpected(privacy_database_operation_failed());
  if (stepped != SQLITE_ROW) return std::unexpected(sqlite_failure(db));
  const std::int64_t count = sqlite3_column_int64(statement.stmt, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// Whether the database's header names write-ahead logging. Opening such a
// database, even read-only, writes its "-shm" file and may create its "-wal"
// file, so that the file the user reviewed would no longer be the same.
bool uses_write_ahead_log(const std::filesystem::path& database) {
  auto file = platform::host::open_file_for_content_read(database);
  if (!file) return false;
  std::array<std::uint8_t, 20> header{};
  const auto got = platform::host::read_file_at(file->get(), header, 0);
  return got && *got == header.size() && header[18] == 2 && header[19] == 2;
}

// Reads the live file, and a snapshot of it once when the browser holds it
// busy or locked; a database in write-ahead mode is read on a snapshot only.
template <typename Read>
auto read_live_or_snapshot(const std::filesystem::path& resolved, std::string_view fallback_event, Read&& read)
    -> decltype(read(resolved, false)) {
  if (uses_write_ahead_log(resolved)) {
    auto snapshot = snapshot_browser_privacy_database(resolved);
    if (!snapshot) return std::unexpected(snapshot.error());
    return read(snapshot->database(), true);
  }
  auto live = read(resolved, false);
  if (live || !is_resource_busy(live.error())) return live;
  base::log::debug(kBrowserDatabaseLogTarget, fallback_event, {{"reason", "resource_busy"}});
  auto snapshot = snapshot_browser_privacy_database(resolved);
  if (!snapshot) return std::unexpected(snapshot.error());
  return read(snapshot->database(), true);
}

}  // namespace

std::expected<std::uint64_t, CoreError> scan_browser_privacy_database(const std::filesystem::path& path, Family family,
                                                                      Kind kind, PrivacyTimeRange range,
                                                                      std::uint64_t now_ms) {
  auto resolved = resolve_browser_database_identity(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (family == Family::Firefox && kind == Kind::savedPasswords) return count_firefox_saved_logins(*resolved, range);
  return read_live_or_snapshot(*resolved, "privacy_database_snapshot_fallback",
                               [&](const std::filesystem::path& database, bool on_snapshot) {
                                 return count_browser_privacy_kind(database, family, kind, range, now_ms, on_snapshot);
                               });
}

std::expected<BrowserDatabaseCount, CoreError> review_browser_privacy_database(const std::filesystem::path& path,
                                                                               Family family, Kind kind,
                                                                               PrivacyTimeRange range,
                                                                               std::uint64_t now_ms) {
  auto resolved = resolve_browser_database_identity(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (family == Family::Firefox && kind == Kind::savedPasswords) {
    auto count = count_firefox_saved_logins(*resolved, range);
    if (!count) return std::unexpected(count.error());
    return BrowserDatabaseCount{*count, firefox_saved_logins_cleanable(*resolved)};
  }
  bool cleanable = true;
  auto count = read_live_or_snapshot(
      *resolved, "privacy_database_snapshot_fallback", [&](const std::filesystem::path& database, bool on_snapshot) {
        return count_browser_privacy_kind(database, family, kind, range, now_ms, on_snapshot, &cleanable);
      });
  if (!count) return std::unexpected(count.error());
  return BrowserDatabaseCount{*count, cleanable};
}

std::expected<bool, CoreError> browser_database_holds_kind(const std::filesystem::path& path, Family family,
                                                           Kind kind) {
  const KindSchema* schema = kind_schema(family, kind);
  if (schema == nullptr) return true;
  auto resolved = resolve_browser_database_identity(path);
  if (!resolved) return std::unexpected(resolved.error());
  return read_live_or_snapshot(
      *resolved, "privacy_database_snapshot_fallback",
      [&](const std::filesystem::path& database, bool on_snapshot) -> std::expected<bool, CoreError> {
        auto connection =
            BrowserDatabaseConnection::open(database, on_snapshot ? Mode::snapshot_read : Mode::live_read);
        if (!connection) return std::unexpected(connection.error());
        for (const auto& requirement : schema->counted) {
          auto exists = sqlite_table_exists(connection->handle(), requirement.table);
          if (!exists || *exists) return exists;
        }
        return false;
      });
}

// --- cleaning -------------------------------------------------------------------------------

namespace {

std::expected<void, CoreError> delete_chromium_visits(sqlite3* db, std::optional<std::int64_t> bound) {
  if (auto made = run_statement(db,
                                "CREATE TEMP TABLE quillmere_privacy_visits(\n"
                                "                 id INTEGER PRIMARY KEY\n"
                                "             ) WITHOUT ROWID;");
      !made) {
    return made;
  }
  const auto steps = {
      +[](sqlite3* d, std::optional<std::int64_t> b) -> std::expected<void, CoreError> {
        return b ? run_statement(d, "INSERT INTO quillmere_privacy_visits SELECT id FROM visits WHERE visit_time >= ?1",
                                 b)
                 : run_statement(d, "INSERT INTO quillmere_privacy_visits SELECT id FROM visits");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(d, "visit_source", {"id"},
                                    "DELETE FROM visit_source WHERE id IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(
            d, "content_annotations", {"visit_id"},
            "DELETE FROM content_annotations WHERE visit_id IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(
            d, "context_annotations", {"visit_id"},
            "DELETE FROM context_annotations WHERE visit_id IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(
            d, "clusters_and_visits", {"cluster_id", "visit_id"},
            "DELETE FROM clusters_and_visits WHERE visit_id IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(d, "cluster_visit_duplicates", {"visit_id", "duplicate_visit_id"},
                                    "DELETE FROM cluster_visit_duplicates WHERE visit_id IN (SELECT id FROM "
                                    "quillmere_privacy_visits) OR duplicate_visit_id IN (SELECT id FROM "
                                    "quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) -> std::expected<void, CoreError> {
        auto has = sqlite_table_has_columns(d, "visits", {"from_visit"});
        if (!has) return std::unexpected(has.error());
        if (!*has) return {};
        return run_statement(
            d, "UPDATE visits SET from_visit = 0 WHERE from_visit IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) -> std::expected<void, CoreError> {
        auto has = sqlite_table_has_columns(d, "visits", {"opener_visit"});
        if (!has) return std::unexpected(has.error());
        if (!*has) return {};
        return run_statement(
            d, "UPDATE visits SET opener_visit = 0 WHERE opener_visit IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_statement(d, "DELETE FROM visits WHERE id IN (SELECT id FROM quillmere_privacy_visits)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) -> std::expected<void, CoreError> {
        auto exists = sqlite_table_exists(d, "visited_links");
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return {};
        if (auto r = require_table_columns(d, "visited_links", {"id"}); !r) return r;
        if (auto r = require_table_columns(d, "visits", {"visited_link_id"}); !r) return r;
        return run_statement(d,
                             "DELETE FROM visited_links WHERE NOT EXISTS (SELECT 1 FROM visits WHERE "
                             "visits.visited_link_id = visited_links.id)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) -> std::expected<void, CoreError> {
        auto exists = sqlite_table_exists(d, "segments");
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return {};
        if (auto r = require_table_columns(d, "segments", {"id", "url_id"}); !r) return r;
        if (auto r = run_if_table_present(d, "segment_usage", {"segment_id"},
                                          "DELETE FROM segment_usage WHERE segment_id IN (SELECT segments.id FROM "
                                          "segments WHERE NOT EXISTS (SELECT 1 FROM visits WHERE visits.url = "
                                          "segments.url_id))");
            !r) {
          return r;
        }
        return run_statement(
            d, "DELETE FROM segments WHERE NOT EXISTS (SELECT 1 FROM visits WHERE visits.url = segments.url_id)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_if_table_present(d, "keyword_search_terms", {"url_id"},
                                    "DELETE FROM keyword_search_terms WHERE NOT EXISTS (SELECT 1 FROM visits WHERE "
                                    "visits.url = keyword_search_terms.url_id)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) {
        return run_statement(d, "DELETE FROM urls WHERE NOT EXISTS (SELECT 1 FROM visits WHERE visits.url = urls.id)");
      },
      +[](sqlite3* d, std::optional<std::int64_t>) -> std::expected<void, CoreError> {
        auto clusters = sqlite_table_exists(d, "clusters");
        if (!clusters) return std::unexpected(clusters.error());
        auto links = sqlite_table_exists(d, "clusters_and_visits");
        if (!links) return std::unexpected(links.error());
        if (!*clusters || !*links) return {};
        if (auto r = require_table_columns(d, "clusters", {"cluster_id"}); !r) return r;
        if (auto r = require_table_columns(d, "clusters_and_visits", {"cluster_id"}); !r) return r;
        return run_statement(d,
                             "DELETE FROM clusters WHERE NOT EXISTS (SELECT 1 FROM clusters_and_visits WHERE "
                             "clusters_and_visits.cluster_id = clusters.cluster_id)");
      },
  };
  for (const auto& run : steps) {
    if (auto ran = run(db, bound); !ran) return ran;
  }
  return {};
}

// Runs `step` and adds the rows it changed to `counter`.
template <typename Step>
std::expected<void, CoreError> counting(sqlite3* db, std::uint64_t& counter, Step&& step) {
  const auto before = sqlite3_total_changes64(db);
  auto ran = step();
  if (ran) counter += static_cast<std::uint64_t>(sqlite3_total_changes64(db) - before);
  return ran;
}

std::expected<bool, CoreError> has_table_with(sqlite3* db, SqlName table, std::initializer_list<SqlName> columns) {
  auto exists = sqlite_table_exists(db, table);
  if (!exists || !*exists) return exists;
  return sqlite_table_has_columns(db, table, columns);
}

// The attached icon store has the three tables, with the columns read below.
std::expected<bool, CoreError> favicons_attached_and_shaped(sqlite3* db) {
  SqlStatement statement;
  if (auto prepared = prepare_statement(db,
                                        "SELECT (SELECT COUNT(*) FROM pragma_table_info('moz_icons', 'favicons') "
                                        "WHERE name = 'id') + (SELECT COUNT(*) FROM pragma_table_info("
                                        "'moz_pages_w_icons', 'favicons') WHERE name IN ('id', 'page_url')) + "
                                        "(SELECT COUNT(*) FROM pragma_table_info('moz_icons_to_pages', 'favicons') "
                                        "WHERE name IN ('page_id', 'icon_id'))",
                                        statement);
      !prepared) {
    return std::unexpected(prepared.error());
  }
  if (sqlite3_step(statement.stmt) != SQLITE_ROW) return std::unexpected(sqlite_failure(db));
  return sqlite3_column_int64(statement.stmt, 0) == 5;
}

// The rows that served only the pages (places) and visits the history cleaning removed, kept
// in the temporary tables quillmere_privacy_visits and quillmere_privacy_places.
std::expected<void, CoreError> delete_firefox_page_rows(sqlite3* db, bool downloads, bool favicons,
                                                        BrowserCleaningReport& report) {
  const auto optional_delete = [&](std::uint64_t& counter, SqlName table, std::initializer_list<SqlName> columns,
                                   std::string_view statement) {
    return counting(db, counter, [&] { return run_if_table_present(db, table, columns, statement); });
  };
  if (auto r = optional_delete(report.other_rows, "moz_historyvisits_extra", {"visit_id"},
                               "DELETE FROM moz_historyvisits_extra WHERE visit_id IN (SELECT id FROM "
                               "quillmere_privacy_visits)");
      !r) {
    return r;
  }
  if (auto r = optional_delete(report.annotations, "moz_annos", {"place_id"},
                               "DELETE FROM moz_annos WHERE place_id IN (SELECT id FROM quillmere_privacy_places)");
      !r) {
    return r;
  }
  if (downloads) {
    // A page that stays (bookmarked, or visited as a page) keeps no trace of a download cleared from it.
    auto annotated = has_table_with(db, "moz_annos", {"place_id", "anno_attribute_id"});
    if (!annotated) return std::unexpected(annotated.error());
    auto attributes = has_table_with(db, "moz_anno_attributes", {"id", "name"});
    if (!attributes) return std::unexpected(attributes.error());
    if (*annotated && *attributes) {
      if (auto r = counting(db, report.annotations,
                            [&] {
                              return run_statement(
                                  db,
                                  "DELETE FROM moz_annos WHERE place_id IN (SELECT place_id FROM "
                                  "quillmere_privacy_visits) AND anno_attribute_id IN (SELECT id FROM "
                                  "moz_anno_attributes WHERE name IN ('downloads/destinationFileURI', "
                                  "'downloads/metaData')) AND NOT EXISTS (SELECT 1 FROM moz_historyvisits WHERE "
                                  "moz_historyvisits.place_id = moz_annos.place_id AND moz_historyvisits.visit_type "
                                  "= 7)");
                            });
          !r) {
        return r;
      }
    }
  }
  if (auto r = optional_delete(report.typed_inputs, "moz_inputhistory", {"place_id"},
                               "DELETE FROM moz_inputhistory WHERE place_id IN (SELECT id FROM "
                               "quillmere_privacy_places)");
      !r) {
    return r;
  }
  auto views = has_table_with(db, "moz_places_metadata", {"place_id", "referrer_place_id"});
  if (!views) return std::unexpected(views.error());
  if (*views) {
    auto queries = has_table_with(db, "moz_places_metadata_search_queries", {"id"});
    if (!queries) return std::unexpected(queries.error());
    auto query_column = sqlite_table_has_columns(db, "moz_places_metadata", {"search_query_id"});
    if (!query_column) return std::unexpected(query_column.error());
    const bool with_queries = *queries && *query_column;
    if (with_queries) {
      if (auto r =
              run_statement(db, "CREATE TEMP TABLE quillmere_privacy_queries(id INTEGER PRIMARY KEY) WITHOUT ROWID");
          !r) {
        return r;
      }
      if (auto r = run_statement(db,
                                 "INSERT OR IGNORE INTO quillmere_privacy_queries SELECT search_query_id FROM "
                                 "moz_places_metadata WHERE search_query_id IS NOT NULL AND (place_id IN (SELECT id "
                                 "FROM quillmere_privacy_places) OR referrer_place_id IN (SELECT id FROM "
                                 "quillmere_privacy_places))");
          !r) {
        return r;
      }
    }
    if (auto r = counting(db, report.page_views,
                          [&] {
                            return run_statement(db,
                                                 "DELETE FROM moz_places_metadata WHERE place_id IN (SELECT id FROM "
                                                 "quillmere_privacy_places) OR referrer_place_id IN (SELECT id FROM "
                                                 "quillmere_privacy_places)");
                          });
        !r) {
      return r;
    }
    if (with_queries) {
      if (auto r = counting(db, report.page_views,
                            [&] {
                              return run_statement(
                                  db,
                                  "DELETE FROM moz_places_metadata_search_queries WHERE id IN (SELECT id FROM "
                                  "quillmere_privacy_queries) AND NOT EXISTS (SELECT 1 FROM moz_places_metadata WHERE "
                                  "moz_places_metadata.search_query_id = moz_places_metadata_search_queries.id)");
                            });
          !r) {
        return r;
      }
    }
  }
  if (auto r = optional_delete(report.other_rows, "moz_places_extra", {"place_id"},
                               "DELETE FROM moz_places_extra WHERE place_id IN (SELECT id FROM "
                               "quillmere_privacy_places)");
      !r) {
    return r;
  }
  if (auto r = optional_delete(report.other_rows, "moz_session_to_places", {"place_id"},
                               "DELETE FROM moz_session_to_places WHERE place_id IN (SELECT id FROM "
                               "quillmere_privacy_places)");
      !r) {
    return r;
  }
  auto origins = has_table_with(db, "moz_origins", {"id"});
  if (!origins) return std::unexpected(origins.error());
  auto origin_column = sqlite_table_has_columns(db, "moz_places", {"origin_id"});
  if (!origin_column) return std::unexpected(origin_column.error());
  if (*origins && *origin_column) {
    if (auto r = counting(db, report.origins,
                          [&] {
                            return run_statement(db,
                                                 "DELETE FROM moz_origins WHERE id IN (SELECT origin_id FROM "
                                                 "quillmere_privacy_places) AND NOT EXISTS (SELECT 1 FROM moz_places "
                                                 "WHERE moz_places.origin_id = moz_origins.id)");
                          });
        !r) {
      return r;
    }
  }
  if (!favicons) return {};
  for (const std::string_view statement : {
           "CREATE TEMP TABLE quillmere_privacy_icon_pages(id INTEGER PRIMARY KEY) WITHOUT ROWID",
           "INSERT INTO quillmere_privacy_icon_pages SELECT id FROM favicons.moz_pages_w_icons WHERE page_url IN "
           "(SELECT url FROM quillmere_privacy_places WHERE url IS NOT NULL)",
           "CREATE TEMP TABLE quillmere_privacy_icons(id INTEGER PRIMARY KEY) WITHOUT ROWID",
           "INSERT OR IGNORE INTO quillmere_privacy_icons SELECT icon_id FROM favicons.moz_icons_to_pages WHERE "
           "page_id IN (SELECT id FROM quillmere_privacy_icon_pages)",
           "DELETE FROM favicons.moz_icons_to_pages WHERE page_id IN (SELECT id FROM quillmere_privacy_icon_pages)",
       }) {
    if (auto r = run_statement(db, statement); !r) return r;
  }
  if (auto r = counting(db, report.icon_pages,
                        [&] {
                          return run_statement(db,
                                               "DELETE FROM favicons.moz_pages_w_icons WHERE id IN (SELECT id FROM "
                                               "quillmere_privacy_icon_pages)");
                        });
      !r) {
    return r;
  }
  return counting(db, report.icons, [&] {
    return run_statement(db,
                         "DELETE FROM favicons.moz_icons WHERE id IN (SELECT id FROM quillmere_privacy_icons) AND NOT "
                         "EXISTS (SELECT 1 FROM favicons.moz_icons_to_pages WHERE moz_icons_to_pages.icon_id = "
                         "moz_icons.id)");
  });
}

std::expected<void, CoreError> delete_firefox_history_visits(sqlite3* db, std::optional<std::int64_t> bound,
                                                             bool downloads, bool favicons,
                                                             BrowserCleaningReport& report) {
  std::string visits = "visit_type ";
  visits += downloads ? "=" : "<>";
  visits += bound ? " 7 AND visit_date >= ?1" : " 7";
  // The visits and pages about to go are noted first: what served only them is found through them.
  if (auto r =
          run_statement(db, "CREATE TEMP TABLE quillmere_privacy_visits(id INTEGER PRIMARY KEY, place_id INTEGER)");
      !r) {
    return r;
  }
  if (auto r = run_statement(
          db, "INSERT INTO quillmere_privacy_visits SELECT id, place_id FROM moz_historyvisits WHERE " + visits, bound);
      !r) {
    return r;
  }
  if (auto ran = run_statement(db, "DELETE FROM moz_historyvisits WHERE " + visits, bound); !ran) return ran;

  auto url = sqlite_table_has_columns(db, "moz_places", {"url"});
  if (!url) return std::unexpected(url.error());
  auto origin = sqlite_table_has_columns(db, "moz_places", {"origin_id"});
  if (!origin) return std::unexpected(origin.error());
  constexpr std::string_view kUnused =
      "foreign_count = 0 AND NOT EXISTS (SELECT 1 FROM moz_historyvisits WHERE moz_historyvisits.place_id = "
      "moz_places.id) AND NOT EXISTS (SELECT 1 FROM moz_bookmarks WHERE moz_bookmarks.fk = moz_places.id)";
  if (auto r = run_statement(db,
                             "CREATE TEMP TABLE quillmere_privacy_places(id INTEGER PRIMARY KEY, url TEXT, origin_id "
                             "INTEGER)");
      !r) {
    return r;
  }
  std::string noted = "INSERT INTO quillmere_privacy_places SELECT id, ";
  noted += *url ? "url, " : "NULL, ";
  noted += *origin ? "origin_id" : "NULL";
  noted += " FROM moz_places WHERE ";
  noted += kUnused;
  if (auto r = run_statement(db, noted); !r) return r;
  if (auto r = counting(db, report.pages,
                        [&] { return run_statement(db, "DELETE FROM moz_places WHERE " + std::string(kUnused)); });
      !r) {
    return r;
  }
  return delete_firefox_page_rows(db, downloads, favicons, report);
}

std::expected<void, CoreError> run_all(sqlite3* db, std::initializer_list<std::string_view> statements,
                                       std::optional<std::int64_t> bound) {
  for (const auto sql : statements) {
    if (auto ran = run_statement(db, sql, bound); !ran) return ran;
  }
  return {};
}

CoreError refused_range() { return privacy_database_error(std::string(kOperationUnsupported)); }

// The deletion of one pair inside the open transaction.
std::expected<void, CoreError> delete_kind(sqlite3* db, Family family, Kind kind, std::optional<std::int64_t> bound,
                                           bool favicons, BrowserCleaningReport& report) {
  const bool ranged = bound.has_value();
  switch (family) {
    case Family::Chromium:
      switch (kind) {
        case Kind::browsingHistory:
          return delete_chromium_visits(db, bound);
        case Kind::downloadHistory:
          return ranged ? run_all(db,
                                  {"DELETE FROM downloads_url_chains WHERE id IN (SELECT id FROM downloads WHERE "
                                   "start_time >= ?1)",
                                   "DELETE FROM downloads WHERE start_time >= ?1"},
                                  bound)
                        : run_all(db, {"DELETE FROM downloads_url_chains", "DELETE FROM downloads"}, bound);
        case Kind::cookies:
          return run_statement(db, ranged ? "DELETE FROM cookies WHERE last_access_utc >= ?1" : "DELETE FROM cookies",
                               bound);
        case Kind::searchHistory:
          return run_statement(db,
                               ranged ? "DELETE FROM keyword_search_terms WHERE url_id IN (SELECT id FROM urls WHERE "
                                        "last_visit_time >= ?1)"
                                      : "DELETE FROM keyword_search_terms",
                               bound);
        case Kind::websiteIcons:
          if (ranged) return std::unexpected(refused_range());
          return run_all(db, {"DELETE FROM icon_mapping", "DELETE FROM favicon_bitmaps", "DELETE FROM favicons"},
                         bound);
        case Kind::frequentlyVisitedSites:
          if (ranged) return std::unexpected(refused_range());
          return run_statement(db, "DELETE FROM top_sites");
        case Kind::addressBarShortcuts:
          return run_statement(
              db,
              ranged ? "DELETE FROM omni_box_shortcuts WHERE last_access_time >= ?1" : "DELETE FROM omni_box_shortcuts",
              bound);
        case Kind::savedPasswords:
          if (ranged) return std::unexpected(refused_range());
          if (auto r = run_if_table_present(db, "insecure_credentials", {}, "DELETE FROM insecure_credentials"); !r)
            return r;
          if (auto r = run_if_table_present(db, "password_notes", {}, "DELETE FROM password_notes"); !r) return r;
          if (auto r = run_if_table_present(db, "compromised_credentials", {}, "DELETE FROM compromised_credentials");
              !r) {
            return r;
          }
          if (auto r = run_if_table_present(db, "stats", {}, "DELETE FROM stats"); !r) return r;
          return run_statement(db, "DELETE FROM logins");
        case Kind::autofillData:
          if (ranged) return std::unexpected(refused_range());
          return run_statement(db, "DELETE FROM autofill");
        default:
          break;
      }
      break;
    case Family::Firefox:
      switch (kind) {
        case Kind::browsingHistory:
          return delete_firefox_history_visits(db, bound, false, favicons, report);
        case Kind::downloadHistory:
          return delete_firefox_history_visits(db, bound, true, favicons, report);
        case Kind::cookies:
          return run_statement(
              db, ranged ? "DELETE FROM moz_cookies WHERE lastAccessed >= ?1" : "DELETE FROM moz_cookies", bound);
        case Kind::sitePermissions:
          if (ranged) return std::unexpected(refused_range());
          return run_statement(db, "DELETE FROM moz_perms");
        case Kind::autofillData: {
          if (ranged) return std::unexpected(refused_range());
          if (auto r = run_statement(db, "DELETE FROM moz_formhistory"); !r) return r;
          // Where each entry was typed (a site) is kept beside it, pointing at the entry.
          if (auto r = run_if_table_present(db, "moz_sources_to_history", {"source_id", "history_id"},
                                            "DELETE FROM moz_sources_to_history WHERE NOT EXISTS (SELECT 1 FROM "
                                            "moz_formhistory WHERE moz_formhistory.id = "
                                            "moz_sources_to_history.history_id)");
              !r) {
            return r;
          }
          auto sources = sqlite_table_exists(db, "moz_sources_to_history");
          if (!sources) return std::unexpected(sources.error());
          if (!*sources) return {};
          return run_if_table_present(db, "moz_sources", {"id"},
                                      "DELETE FROM moz_sources WHERE NOT EXISTS (SELECT 1 FROM moz_sources_to_history "
                                      "WHERE moz_sources_to_history.source_id = moz_sources.id)");
        }
        default:
          break;
      }
      break;
    case Family::Safari:
      if (kind != Kind::browsingHistory) break;
      if (!ranged) return run_all(db, {"DELETE FROM history_visits", "DELETE FROM history_items"}, bound);
      if (auto r = run_statement(db, "DELETE FROM history_visits WHERE visit_time >= ?1", bound); !r) return r;
      return run_statement(db,
                           "DELETE FROM history_items WHERE NOT EXISTS (SELECT 1 FROM history_visits WHERE "
                           "history_visits.history_item = history_items.id)");
  }
  return std::unexpected(privacy_schema_unsupported());
}

CoreError after_commit(CoreError error) {
  error.mutation_state = MutationState::MayHaveChanged;
  return error;
}

CoreError verification_failed() { return privacy_database_error("privacy database verification failed"); }

// Firefox keeps the icons of its history's pages in a database beside it; cleaning the history
// cleans them in the same transaction. None when the profile has no icon store.
std::expected<bool, CoreError> attach_firefox_icons(sqlite3* db, const std::filesystem::path& places) {
  const auto icons = places.parent_path() / "favicons.sqlite";
  auto status = platform::host::symlink_status(icons);
  if (!status) {
    if (status.error().kind == platform::error::IoErrorKind::NotFound) return false;
    return std::unexpected(privacy_database_operation_failed());
  }
  auto resolved = resolve_browser_database_identity(icons);
  if (!resolved) return std::unexpected(resolved.error());
  SqlStatement statement;
  if (auto prepared = prepare_statement(db, "ATTACH DATABASE ?1 AS favicons", statement); !prepared) {
    return std::unexpected(prepared.error());
  }
  const std::string& file = resolved->native();
  sqlite3_bind_text(statement.stmt, 1, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement.stmt) != SQLITE_DONE) return std::unexpected(sqlite_failure(db));
  return favicons_attached_and_shaped(db);
}

// The dangling references PRAGMA foreign_key_check reports, counted per table, parent and key.
using ForeignKeyViolations = std::map<std::string, std::uint64_t>;

std::expected<ForeignKeyViolations, CoreError> foreign_key_violations(sqlite3* db, bool favicons) {
  ForeignKeyViolations found;
  for (const std::string_view schema : {std::string_view("main"), std::string_view("favicons")}) {
    if (schema == "favicons" && !favicons) continue;
    SqlStatement statement;
    const std::string sql = "PRAGMA " + std::string(schema) + ".foreign_key_check";
    if (auto prepared = prepare_statement(db, sql, statement); !prepared) return std::unexpected(prepared.error());
    for (;;) {
      const int stepped = sqlite3_step(statement.stmt);
      if (stepped == SQLITE_DONE) break;
      if (stepped != SQLITE_ROW) return std::unexpected(sqlite_failure(db));
      const auto text = [&](int column) {
        const auto* value = sqlite3_column_text(statement.stmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
      };
      ++found[std::string(schema) + '|' + text(0) + '|' + text(2) + '|' + text(3)];
    }
  }
  return found;
}

// Whether the deletions left no reference dangling that was not dangling before, and every
// attached database whole.
std::expected<bool, CoreError> deletions_verified(sqlite3* db, bool favicons, const ForeignKeyViolations& before) {
  auto after = foreign_key_violations(db, favicons);
  if (!after) return std::unexpected(after.error());
  for (const auto& [key, count] : *after) {
    const auto known = before.find(key);
    if (known == before.end() || count > known->second) return false;
  }
  SqlStatement statement;
  if (auto prepared = prepare_statement(db, "PRAGMA integrity_check(1)", statement); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (sqlite3_step(statement.stmt) != SQLITE_ROW) return std::unexpected(sqlite_failure(db));
  const auto* verdict = sqlite3_column_text(statement.stmt, 0);
  return verdict != nullptr && std::string_view(reinterpret_cast<const char*>(verdict)) == "ok";
}

}  // namespace

std::expected<BrowserCleaningReport, CoreError> clean_browser_privacy_database_with_report(
    const std::filesystem::path& path, Family family, Kind kind, PrivacyTimeRange range, std::uint64_t now_ms) {
  auto resolved = resolve_browser_database_identity(path);
  if (!resolved) return std::unexpected(resolved.error());
  BrowserCleaningReport report;
  if (family == Family::Firefox && kind == Kind::savedPasswords) {
    auto cleared = clean_firefox_saved_logins(*resolved, range);
    if (!cleared) return std::unexpected(cleared.error());
    report.items = *cleared;
    return report;
  }
  auto before = scan_browser_privacy_database(*resolved, family, kind, range, now_ms);
  if (!before) return std::unexpected(before.error());
  report.items = *before;
  if (*before == 0) return report;

  auto connection = BrowserDatabaseConnection::open(*resolved, Mode::clean);
  if (!connection) return std::unexpected(connection.error());
  sqlite3* db = connection->handle();
  const KindSchema* schema = kind_schema(family, kind);
  if (schema == nullptr) return std::unexpected(privacy_schema_unsupported());
  if (auto checked = check_browser_database_schema(db, schema->cleaned); !checked) {
    return std::unexpected(checked.error());
  }
  bool favicons = false;
  if (family == Family::Firefox && (kind == Kind::browsingHistory || kind == Kind::downloadHistory)) {
    auto attached = attach_firefox_icons(db, *resolved);
    if (!attached) return std::unexpected(attached.error());
    favicons = *attached;
  }

  if (auto begun = run_statement(db, "BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  auto roll_back = [&](CoreError error) -> std::expected<BrowserCleaningReport, CoreError> {
    if (sqlite3_get_autocommit(db) == 0) (void)run_statement(db, "ROLLBACK");
    return std::unexpected(std::move(error));
  };
  auto dangling = foreign_key_violations(db, favicons);
  if (!dangling) return roll_back(dangling.error());
  const auto bound = browser_time_range_cutoff(range, family, now_ms);
  if (auto deleted = delete_kind(db, family, kind, bound, favicons, report); !deleted) {
    return roll_back(deleted.error());
  }
  auto verified = deletions_verified(db, favicons, *dangling);
  if (!verified) return roll_back(verified.error());
  if (!*verified) return roll_back(verification_failed());
  if (auto committed = run_statement(db, "COMMIT"); !committed) {
    // A commit that left the transaction open changed nothing and is rolled back;
    // one that closed it cannot say what reached the file.
    if (sqlite3_get_autocommit(db) == 0) return roll_back(committed.error());
    return std::unexpected(after_commit(committed.error()));
  }

  auto after = scan_browser_privacy_database(*resolved, family, kind, range, now_ms);
  if (!after) return std::unexpected(after_commit(after.error()));
  if (*after != 0) return std::unexpected(after_commit(verification_failed()));
  base::log::info(kBrowserDatabaseLogTarget, "privacy_database_cleaned",
                  {{"kind", std::string(base::json::enum_log_name(kind))},
                   {"items", report.items},
                   {"pages", report.pages},
                   {"origins", report.origins},
                   {"icon_pages", report.icon_pages},
                   {"icons", report.icons},
                   {"annotations", report.annotations},
                   {"page_views", report.page_views},
                   {"typed_inputs", report.typed_inputs},
                   {"other_rows", report.other_rows}});
  return report;
}

std::expected<std::uint64_t, CoreError> clean_browser_privacy_database(const std::filesystem::path& path, Family family,
                                                                       Kind kind, PrivacyTimeRange range,
                                                                       std::uint64_t now_ms) {
  auto cleaned = clean_browser_privacy_database_with_report(path, family, kind, range, now_ms);
  if (!cleaned) return std::unexpected(cleaned.error());
  return cleaned->items;
}

// --- details ------------------------------------------------------------------------------------

std::string clean_detail_label(std::string_view text) { return bounded_display_text(trim_text(text), kDetailLabelLimit); }

namespace {

std::expected<PrivacyDetailEntry, CoreError> map_browser_detail_row(sqlite3_stmt* row) {
  PrivacyDetailEntry entry;
  switch (sqlite3_column_type(row, 0)) {
    case SQLITE_NULL:
      break;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
      const std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
      if (!base::text::is_valid_utf8(view)) return std::unexpected(privacy_database_operation_failed());
      entry.label = clean_detail_label(view);
      break;
    }
    default:
      return std::unexpected(privacy_database_operation_failed());
  }
  if (sqlite3_column_type(row, 1) != SQLITE_INTEGER) return std::unexpected(privacy_database_operation_failed());
  const std::int64_t count = sqlite3_column_int64(row, 1);
  entry.item_count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  return entry;
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_browser_details_rows(
    const std::filesystem::path& database, Family family, Kind kind, PrivacyTimeRange range, std::uint64_t now_ms,
    std::uint64_t offset, std::uint32_t limit, bool on_snapshot) {
  auto connection = BrowserDatabaseConnection::open(database, on_snapshot ? Mode::snapshot_read : Mode::live_read);
  if (!connection) return std::unexpected(connection.error());
  sqlite3* db = connection->handle();
  const auto cutoff = browser_time_range_cutoff(range, family, now_ms);
  const KindSchema* schema = kind_schema(family, kind);
  const std::string_view sql = schema == nullptr ? std::string_view{} : schema->details;
  if (sql.empty()) return std::unexpected(privacy_database_error("privacy database details are unsupported"));
  SqlStatement statement;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_failure(db));
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        shared::error::make_core_error(CoreErrorCode::InvalidInput, "privacy detail offset is too large"));
  }
  if (cutoff) {
    sqlite3_bind_int64(statement.stmt, 1, *cutoff);
  } else {
    sqlite3_bind_null(statement.stmt, 1);
  }
  sqlite3_bind_int64(statement.stmt, 2, limit);
  sqlite3_bind_int64(statement.stmt, 3, static_cast<std::int64_t>(offset));
  std::vector<PrivacyDetailEntry> entries;
  for (;;) {
    const int stepped = sqlite3_step(statement.stmt);
    if (stepped == SQLITE_DONE) return entries;
    if (stepped != SQLITE_ROW) return std::unexpected(sqlite_failure(db));
    auto entry = map_browser_detail_row(statement.stmt);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
}

}  // namespace

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_browser_privacy_details(
    const std::filesystem::path& path, Family family, Kind kind, PrivacyTimeRange range, std::uint64_t now_ms,
    std::uint64_t offset, std::uint32_t limit) {
  auto resolved = resolve_browser_database_identity(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (family == Family::Firefox && kind == Kind::savedPasswords) {
    return read_firefox_saved_login_details(*resolved, offset, limit);
  }
  return read_live_or_snapshot(*resolved, "privacy_database_detail_snapshot_fallback",
                               [&](const std::filesystem::path& database, bool on_snapshot) {
                                 return read_browser_details_rows(database, family, kind, range, now_ms, offset, limit,
                                                                  on_snapshot);
                               });
}

}  // namespace quillmere::core::privacy
