#pragma once

// The SQLite databases of browser profiles (history, downloads, cookies,
// permissions, form data, icons, shortcuts, saved logins): counted and listed
// on the live file opened read-only, or on a private snapshot copy when the
// browser holds it busy or locked; cleaned on the live file in one verified
// transaction. Firefox's saved logins are a JSON file (firefox_logins.h).
//
// Table names reach SQL only as compile-time constants (`TableName`), quoted
// as identifiers; nothing read from a database or a request ever does.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_models.h"
#include "core/shared/error/core_error.h"
#include "platform/error/io_error.h"

namespace quillmere::core::privacy {

using shared::error::CoreError;

inline constexpr std::string_view kBrowserDatabaseLogTarget = "quillmere_core::privacy::browser_database";
inline constexpr std::uint64_t kSnapshotDatabaseLimit = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kSnapshotLogLimit = 536'870'912;         // 512 MiB

// The name of a temporary file written beside a source that is rewritten:
// ".quillmere-privacy-<pid>-<n>.tmp", numbered with the snapshot folders.
[[nodiscard]] std::string privacy_temporary_file_name();

// --- errors -------------------------------------------------------------------

// "privacy database snapshot failed kind=<kind>".
[[nodiscard]] CoreError snapshot_io_error(const platform::error::IoError& error);
// "privacy database operation failed code=<name> extended_code=<n>"; busy and
// locked carry the reason resourceBusy.
[[nodiscard]] CoreError privacy_database_error_from_sqlite(int extended_code);
// A failure of the database layer without a result code: "privacy database operation failed".
[[nodiscard]] CoreError privacy_database_operation_failed();
[[nodiscard]] CoreError privacy_database_error(std::string diagnostic);
[[nodiscard]] bool is_resource_busy(const CoreError& error) noexcept;
// The snapshot could not be made because the temporary folder cannot be used (missing, not a
// folder, or not writable): "privacy database snapshot temporary folder is unusable".
[[nodiscard]] bool is_snapshot_folder_unusable(const CoreError& error) noexcept;
// "privacy database schema is unsupported".
[[nodiscard]] CoreError privacy_schema_unsupported();

// --- identity and snapshots ------------------------------------------------------

// The canonical path of a database file; a folder or a link is refused.
[[nodiscard]] std::expected<std::filesystem::path, CoreError> resolve_browser_database_identity(
    const std::filesystem::path& path);

// A private copy of a database (and its "-wal" and "-shm" files) in an
// owner-only folder of the temporary folder, removed with everything in it
// when the snapshot is released.
class BrowserDatabaseSnapshot {
 public:
  BrowserDatabaseSnapshot(std::filesystem::path directory, std::filesystem::path database)
      : directory_(std::move(directory)), database_(std::move(database)) {}
  BrowserDatabaseSnapshot(BrowserDatabaseSnapshot&& other) noexcept;
  BrowserDatabaseSnapshot& operator=(BrowserDatabaseSnapshot&&) = delete;
  BrowserDatabaseSnapshot(const BrowserDatabaseSnapshot&) = delete;
  ~BrowserDatabaseSnapshot();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  [[nodiscard]] const std::filesystem::path& database() const noexcept { return database_; }

 private:
  std::filesystem::path directory_;
  std::filesystem::path database_;
};

// `source` is a canonical path (resolve_browser_database_identity). Up to three
// attempts; an attempt fails when the source or its log changed during the copy.
[[nodiscard]] std::expected<BrowserDatabaseSnapshot, CoreError> snapshot_browser_privacy_database(
    const std::filesystem::path& source);

// --- connections ------------------------------------------------------------------

class BrowserDatabaseConnection {
 public:
  enum class Mode : std::uint8_t { live_read, snapshot_read, clean };
  [[nodiscard]] static std::expected<BrowserDatabaseConnection, CoreError> open(const std::filesystem::path& file,
                                                                                Mode mode);
  BrowserDatabaseConnection(BrowserDatabaseConnection&& other) noexcept;
  BrowserDatabaseConnection& operator=(BrowserDatabaseConnection&&) = delete;
  ~BrowserDatabaseConnection();

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  explicit BrowserDatabaseConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// --- time ranges --------------------------------------------------------------------

// The lower bound of a time range in the family's time base; none for allTime.
[[nodiscard]] std::optional<std::int64_t> browser_time_range_cutoff(PrivacyTimeRange range,
                                                                    BrowserDatabaseFamily family, std::uint64_t now_ms);
// The start of the range in Unix milliseconds, "today" taken in the time zone
// named `zone` (the machine's own when empty). Of a local midnight that occurs
// twice the earlier instant; a midnight that does not occur gives the start of the UTC day.
[[nodiscard]] std::optional<std::uint64_t> time_range_start_ms(PrivacyTimeRange range, std::uint64_t now_ms,
                                                               std::string_view zone = {});

// --- schema probes -------------------------------------------------------------------

// A table or column name written into SQL: only a compile-time constant of
// letters, digits and underscores can be one.
class SqlName {
 public:
  template <std::size_t N>
  consteval SqlName(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT(google-explicit-constructor)
    for (const char c : text_) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!plain) throw "a SQL name holds only letters, digits and underscores";
    }
  }
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  // The name as a quoted identifier.
  [[nodiscard]] std::string quoted() const { return "\"" + std::string(text_) + "\""; }

 private:
  std::string_view text_;
};

// One prepared statement, finalized with its owner.
struct SqlStatement {
  sqlite3_stmt* stmt = nullptr;
  SqlStatement() = default;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement() { sqlite3_finalize(stmt); }
};
// Prepares `sql`; a failure is translated.
[[nodiscard]] std::expected<void, CoreError> prepare_statement(sqlite3* db, std::string_view sql, SqlStatement& out);

struct BrowserTableRequirement {
  SqlName table;
  std::initializer_list<SqlName> columns;
};

[[nodiscard]] std::expected<void, CoreError> check_browser_database_schema(
    sqlite3* db, std::initializer_list<BrowserTableRequirement> requirements);
[[nodiscard]] std::expected<bool, CoreError> sqlite_table_exists(sqlite3* db, SqlName table);
[[nodiscard]] std::expected<bool, CoreError> sqlite_table_has_columns(sqlite3* db, SqlName table,
                                                                      std::initializer_list<SqlName> columns);
[[nodiscard]] std::expected<void, CoreError> require_table_columns(sqlite3* db, SqlName table,
                                                                   std::initializer_list<SqlName> columns);
// Runs a statement without parameters when the table exists and has the columns.
[[nodiscard]] std::expected<void, CoreError> run_if_table_present(sqlite3* db, SqlName table,
                                                                  std::initializer_list<SqlName> columns,
                                                                  std::string_view statement);
// Runs one statement, binding `bound` to ?1 when given.
[[nodiscard]] std::expected<void, CoreError> run_statement(sqlite3* db, std::string_view statement,
                                                           std::optional<std::int64_t> bound = std::nullopt);

// --- counting, cleaning, details ------------------------------------------------------

[[nodiscard]] std::expected<std::uint64_t, CoreError> scan_browser_privacy_database(const std::filesystem::path& path,
                                                                                    BrowserDatabaseFamily family,
                                                                                    PrivacyDataKind kind,
                                                                                    PrivacyTimeRange range,
                                                                                    std::uint64_t now_ms);

struct BrowserDatabaseCount {
  std::uint64_t items = 0;
  // Whether the cleaning finds what it needs (its tables and columns, the file's form): a store
  // the browser keeps in a form the count can read but the cleaning does not know is shown to
  // the user, never offered for clearing.
  bool cleanable = true;
};
// The count as `scan_browser_privacy_database` takes it, and whether the cleaning could run.
[[nodiscard]] std::expected<BrowserDatabaseCount, CoreError> review_browser_privacy_database(
    const std::filesystem::path& path, BrowserDatabaseFamily family, PrivacyDataKind kind, PrivacyTimeRange range,
    std::uint64_t now_ms);
// Whether the database has any of the tables the kind's count reads. A file with none of them
// holds nothing of the kind; one with some of them, or with other columns, is of a form the
// count does not know (which the count itself reports).
[[nodiscard]] std::expected<bool, CoreError> browser_database_holds_kind(const std::filesystem::path& path,
                                                                       BrowserDatabaseFamily family,
                                                                       PrivacyDataKind kind);

// What a cleaning removed: the items of its kind (the count found before it) and
// the rows that served only them. A Firefox history keeps a page's address,
// site, icon, annotations and page views in rows of their own, which a browser
// that forgets a page removes with it; so does the cleaning.
struct BrowserCleaningReport {
  std::uint64_t items = 0;
  std::uint64_t pages = 0;          // pages left without visits, bookmarks or references
  std::uint64_t origins = 0;        // sites left without pages
  std::uint64_t icon_pages = 0;     // the icon store's entries of removed pages (their full addresses)
  std::uint64_t icons = 0;          // icons left without pages
  std::uint64_t annotations = 0;    // annotations of removed pages, and the download annotations of cleared downloads
  std::uint64_t page_views = 0;     // page-view rows and the search terms only they named
  std::uint64_t typed_inputs = 0;   // address-bar inputs that led to removed pages
  std::uint64_t other_rows = 0;     // the browser's own extra rows of removed visits, pages and sessions

  friend bool operator==(const BrowserCleaningReport&, const BrowserCleaningReport&) = default;
};

// The count found before the cleaning. Failures before the commit leave the
// database as it was; a failure after it says the data may have changed.
// Before the commit the cleaning checks that it leaves no reference dangling
// that was not there before and that the database is whole; either failing
// rolls everything back.
[[nodiscard]] std::expected<BrowserCleaningReport, CoreError> clean_browser_privacy_database_with_report(
    const std::filesystem::path& path, BrowserDatabaseFamily family, PrivacyDataKind kind, PrivacyTimeRange range,
    std::uint64_t now_ms);
[[nodiscard]] std::expected<std::uint64_t, CoreError> clean_browser_privacy_database(const std::filesystem::path& path,
                                                                                     BrowserDatabaseFamily family,
                                                                                     PrivacyDataKind kind,
                                                                                     PrivacyTimeRange range,
                                                                                     std::uint64_t now_ms);

struct PrivacyDetailEntry {
  std::string label;
  std::uint64_t item_count = 0;

  friend bool operator==(const PrivacyDetailEntry&, const PrivacyDetailEntry&) = default;
};

inline constexpr std::size_t kDetailLabelLimit = 512;

// A label as a details page shows it: trimmed, at most 512 characters, control characters blanked.
[[nodiscard]] std::string clean_detail_label(std::string_view text);

[[nodiscard]] std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_browser_privacy_details(
    const std::filesystem::path& path, BrowserDatabaseFamily family, PrivacyDataKind kind, PrivacyTimeRange range,
    std::uint64_t now_ms, std::uint64_t offset, std::uint32_t limit);

}  // namespace quillmere::core::privacy
