#include "core/privacy/browser_database.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <unicode/ucal.h>

#include "base/log/log.h"
#include "core/privacy/privacy_traces.h"
#include "core/privacy/source_paths.h"
#include "platform/host/file_system.h"
#include "platform/host/private_copy.h"
#include "platform/host/process.h"

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::IoError;
using platform::error::IoErrorKind;
using shared::error::CoreErrorCode;
using shared::error::CoreErrorReason;

namespace {

constexpr int kSnapshotAttempts = 3;
constexpr int kDirectoryNameAttempts = 16;

// Numbers the snapshot folders and the temporary files of this process.
std::atomic<std::uint64_t> g_name_counter{1};

std::string_view sqlite_code_name(int primary) noexcept {
  switch (primary) {
    case SQLITE_INTERNAL:
      return "InternalMalfunction";
    case SQLITE_PERM:
      return "PermissionDenied";
    case SQLITE_ABORT:
      return "OperationAborted";
    case SQLITE_BUSY:
      return "DatabaseBusy";
    case SQLITE_LOCKED:
      return "DatabaseLocked";
    case SQLITE_NOMEM:
      return "OutOfMemory";
    case SQLITE_READONLY:
      return "ReadOnly";
    case SQLITE_INTERRUPT:
      return "OperationInterrupted";
    case SQLITE_IOERR:
      return "SystemIoFailure";
    case SQLITE_CORRUPT:
      return "DatabaseCorrupt";
    case SQLITE_NOTFOUND:
      return "NotFound";
    case SQLITE_FULL:
      return "DiskFull";
    case SQLITE_CANTOPEN:
      return "CannotOpen";
    case SQLITE_PROTOCOL:
      return "FileLockingProtocolFailed";
    case SQLITE_SCHEMA:
      return "SchemaChanged";
    case SQLITE_TOOBIG:
      return "TooBig";
    case SQLITE_CONSTRAINT:
      return "ConstraintViolation";
    case SQLITE_MISMATCH:
      return "TypeMismatch";
    case SQLITE_MISUSE:
      return "ApiMisuse";
    case SQLITE_NOLFS:
      return "NoLargeFileSupport";
    case SQLITE_AUTH:
      return "AuthorizationForStatementDenied";
    case SQLITE_RANGE:
      return "ParameterOutOfRange";
    case SQLITE_NOTADB:
      return "NotADatabase";
    default:
      return "Unknown";
  }
}

CoreError with_kind(std::string_view text, const IoError& error) {
  return privacy_database_error(std::string(text) +
                                " kind=" + std::string(platform::error::io_error_kind_name(error.kind)));
}

// What is compared to see whether a file changed while it was copied.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

CoreError unsafe_source() { return privacy_database_error("privacy database snapshot source is unsafe"); }

// The fingerprint of a file; none when `optional` and nothing is there.
std::expected<std::optional<FileFingerprint>, CoreError> fingerprint(const std::filesystem::path& path,
                                                                     std::uint64_t limit, bool optional) {
  auto status = host::symlink_status(path);
  if (!status) {
    if (optional && status.error().kind == IoErrorKind::NotFound) return std::optional<FileFingerprint>{};
    return std::unexpected(snapshot_io_error(status.error()));
  }
  if (!status->is_regular_file() || status->size > limit) return std::unexpected(unsafe_source());
  return std::optional<FileFingerprint>(FileFingerprint{status->size, status->modified_ns});
}

struct SourceFingerprints {
  std::optional<FileFingerprint> database, wal;
  friend bool operator==(const SourceFingerprints&, const SourceFingerprints&) = default;
};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  auto text = path.native();
  text.append(suffix);
  return text;
}

std::expected<SourceFingerprints, CoreError> fingerprint_source(const std::filesystem::path& source) {
  SourceFingerprints prints;
  auto database = fingerprint(source, kSnapshotDatabaseLimit, false);
  if (!database) return std::unexpected(database.error());
  prints.database = *database;
  auto wal = fingerprint(with_suffix(source, "-wal"), kSnapshotLogLimit, true);
  if (!wal) return std::unexpected(wal.error());
  prints.wal = *wal;
  return prints;
}

std::expected<void, CoreError> copy_snapshot_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  std::uint64_t limit) {
  auto copied = host::copy_to_private_file(from, to, limit);
  if (!copied) {
    const auto kind = copied.error().kind;
    if (kind == IoErrorKind::InvalidInput || kind == IoErrorKind::FileTooLarge) return std::unexpected(unsafe_source());
    return std::unexpected(snapshot_io_error(copied.error()));
  }
  if (copied->bytes_copied != copied->source.size) {
    return std::unexpected(privacy_database_error("privacy database snapshot copy was incomplete"));
  }
  return {};
}

// The copy's folder is the program's own scratch, made private for this one copy: only the copy and
// the files the database library keeps beside it can lie in it. Each goes by its name, then the
// empty folder; anything else in it keeps the folder, and the failure says so.
constexpr std::string_view kSnapshotDatabaseName = "database.sqlite";
constexpr std::array<std::string_view, 4> kSnapshotFileSuffixes{"", "-wal", "-shm", "-journal"};

std::expected<void, CoreError> remove_snapshot_directory(const std::filesystem::path& directory) {
  const auto there = host::symlink_status(directory);
  if (!there && there.error().kind == IoErrorKind::NotFound) return {};
  for (const auto suffix : kSnapshotFileSuffixes) {
    const auto file = directory / (std::string(kSnapshotDatabaseName) + std::string(suffix));
    if (auto removed = host::remove_at(host::kNoDescriptor, file.c_str(), false);
        !removed && removed.error().kind != IoErrorKind::NotFound) {
      return std::unexpected(with_kind("privacy database snapshot cleanup failed", removed.error()));
    }
  }
  if (auto removed = host::remove_at(host::kNoDescriptor, directory.c_str(), true); !removed) {
    return std::unexpected(with_kind("privacy database snapshot cleanup failed", removed.error()));
  }
  return {};
}

// One attempt: the copy of the database and of the log files beside it, good
// only when none of them changed from before the first copy to after the last.
std::expected<void, CoreError> copy_consistently(const std::filesystem::path& source,
                                                 const std::filesystem::path& database) {
  auto before = fingerprint_source(source);
  if (!before) return std::unexpected(before.error());
  if (auto copied = copy_snapshot_file(source, database, kSnapshotDatabaseLimit); !copied) return copied;
  // The log alone: the shared-memory index is rebuilt from it when the copy is opened, and the
  // browser's readers change it all the time, so comparing it would fail snapshots for nothing.
  if (before->wal) {
    if (auto copied = copy_snapshot_file(with_suffix(source, "-wal"), with_suffix(database, "-wal"), kSnapshotLogLimit);
        !copied) {
      return copied;
    }
  }
  auto after = fingerprint_source(source);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return std::unexpected(privacy_database_error("privacy database changed while snapshotting"));
  return {};
}

constexpr std::string_view kSnapshotFolderUnusable = "privacy database snapshot temporary folder is unusable";

// The temporary folder as this process is told it (the first of the variables the library reads),
// for the log line that says it cannot be used.
std::string temporary_folder_setting() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return bounded_display_text(value, 1024);
    }
  }
  return "/tmp";
}

CoreError snapshot_folder_unusable(const IoError& error) {
  base::log::warn(
      kBrowserDatabaseLogTarget, "privacy_database_snapshot_folder_unusable",
      {{"folder", temporary_folder_setting()}, {"error_kind", platform::error::io_error_kind_name(error.kind)}});
  return privacy_database_error(std::string(kSnapshotFolderUnusable) +
                                " kind=" + std::string(platform::error::io_error_kind_name(error.kind)));
}

std::expected<std::filesystem::path, CoreError> create_snapshot_directory() {
  std::error_code code;
  auto temporary = std::filesystem::temp_directory_path(code);
  if (!code) temporary = std::filesystem::canonical(temporary, code);
  if (code) return std::unexpected(snapshot_folder_unusable(IoError::from_error_code(code)));
  const std::string prefix = "quillmere-privacy-scan-" + std::to_string(host::current_process_id()) + "-";
  for (int attempt = 0; attempt < kDirectoryNameAttempts; ++attempt) {
    auto directory = temporary / (prefix + std::to_string(g_name_counter.fetch_add(1)));
    auto created = host::create_private_directory(directory);
    if (created) return directory;
    const auto kind = created.error().kind;
    if (kind == IoErrorKind::NotFound || kind == IoErrorKind::PermissionDenied || kind == IoErrorKind::NotADirectory ||
        kind == IoErrorKind::ReadOnlyFilesystem) {
      return std::unexpected(snapshot_folder_unusable(created.error()));
    }
    if (kind != IoErrorKind::AlreadyExists) {
      return std::unexpected(with_kind("privacy database snapshot directory failed", created.error()));
    }
  }
  return std::unexpected(privacy_database_error("privacy database snapshot directory collision"));
}

}  // namespace

std::string privacy_temporary_file_name() {
  return ".quillmere-privacy-" + std::to_string(host::current_process_id()) + "-" +
         std::to_string(g_name_counter.fetch_add(1)) + ".tmp";
}

// --- errors -----------------------------------------------------------------------

CoreError privacy_database_error(std::string diagnostic) {
  return shared::error::make_core_error(CoreErrorCode::OperationFailed, std::move(diagnostic));
}

CoreError snapshot_io_error(const IoError& error) { return with_kind("privacy database snapshot failed", error); }

CoreError privacy_database_error_from_sqlite(int extended_code) {
  const int primary = extended_code & 0xFF;
  CoreError error =
      privacy_database_error("privacy database operation failed code=" + std::string(sqlite_code_name(primary)) +
                             " extended_code=" + std::to_string(extended_code));
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) error.reason = CoreErrorReason::ResourceBusy;
  return error;
}

CoreError privacy_database_operation_failed() { return privacy_database_error("privacy database operation failed"); }

bool is_resource_busy(const CoreError& error) noexcept { return error.reason == CoreErrorReason::ResourceBusy; }

bool is_snapshot_folder_unusable(const CoreError& error) noexcept {
  return error.diagnostic.starts_with(kSnapshotFolderUnusable);
}

CoreError privacy_schema_unsupported() { return privacy_database_error("privacy database schema is unsupported"); }

std::expected<void, CoreError> prepare_statement(sqlite3* db, std::string_view sql, SqlStatement& out) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(privacy_database_error_from_sqlite(sqlite3_extended_errcode(db)));
  }
  return {};
}

// --- identity and snapshots ---------------------------------------------------------

std::expected<std::filesystem::path, CoreError> resolve_browser_database_identity(const std::filesystem::path& path) {
  auto status = host::symlink_status(path);
  if (!status) return std::unexpected(with_kind("privacy database identity is unavailable", status.error()));
  if (status->is_directory() || status->is_symlink()) {
    return std::unexpected(privacy_database_error("privacy database identity is unsafe"));
  }
  std::error_code code;
  auto canonical = std::filesystem::canonical(path, code);
  if (code) {
    return std::unexpected(with_kind("privacy database canonicalization failed", IoError::from_error_code(code)));
  }
  return canonical;
}

BrowserDatabaseSnapshot::BrowserDatabaseSnapshot(BrowserDatabaseSnapshot&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), database_(std::exchange(other.database_, {})) {}

BrowserDatabaseSnapshot::~BrowserDatabaseSnapshot() {
  if (directory_.empty()) return;
  if (auto removed = remove_snapshot_directory(directory_); !removed) {
    base::log::warn(kBrowserDatabaseLogTarget, "privacy_database_snapshot_cleanup_failed",
                    {{"error", removed.error().diagnostic}});
  }
}

std::expected<BrowserDatabaseSnapshot, CoreError> snapshot_browser_privacy_database(
    const std::filesystem::path& source) {
  for (int attempt = 1;; ++attempt) {
    auto directory = create_snapshot_directory();
    if (!directory) return std::unexpected(directory.error());
    auto database = *directory / kSnapshotDatabaseName;
    auto copied = copy_consistently(source, database);
    if (copied) return BrowserDatabaseSnapshot(*directory, database);
    if (auto removed = remove_snapshot_directory(*directory); !removed) return std::unexpected(removed.error());
    if (attempt == kSnapshotAttempts) return std::unexpected(copied.error());
    base::log::debug(kBrowserDatabaseLogTarget, "privacy_database_snapshot_retry",
                     {{"attempt", attempt}, {"error", copied.error().diagnostic}});
  }
}

// --- connections ----------------------------------------------------------------------

std::expected<BrowserDatabaseConnection, CoreError> BrowserDatabaseConnection::open(const std::filesystem::path& file,
                                                                                    Mode mode) {
  const int access = mode == Mode::live_read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int busy_ms = mode == Mode::clean ? 750 : 250;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, access | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  BrowserDatabaseConnection connection(db);
  if (opened != SQLITE_OK) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : opened;
    return std::unexpected(privacy_database_error_from_sqlite(code));
  }
  sqlite3_extended_result_codes(db, 1);
  if (const int set = sqlite3_busy_timeout(db, busy_ms); set != SQLITE_OK) {
    return std::unexpected(privacy_database_error_from_sqlite(set));
  }
  return connection;
}

BrowserDatabaseConnection::BrowserDatabaseConnection(BrowserDatabaseConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

BrowserDatabaseConnection::~BrowserDatabaseConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// --- time ranges -------------------------------------------------------------------------

namespace {

// 00:00 local time of the day that holds `now_ms`, through ICU's calendar: a
// strict calendar refuses a wall time that does not occur, and of one that
// occurs twice it is told to take the first.
std::optional<std::int64_t> local_midnight_ms(std::uint64_t now_ms, std::string_view zone) {
  std::u16string zone_id(zone.begin(), zone.end());
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar =
      ucal_open(zone.empty() ? nullptr : zone_id.data(), zone.empty() ? 0 : static_cast<int32_t>(zone_id.size()),
                "en_US_POSIX", UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) return std::nullopt;
  ucal_setMillis(calendar, static_cast<UDate>(now_ms), &status);
  ucal_setAttribute(calendar, UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
  ucal_setAttribute(calendar, UCAL_LENIENT, 0);
  ucal_set(calendar, UCAL_HOUR_OF_DAY, 0);
  ucal_set(calendar, UCAL_MINUTE, 0);
  ucal_set(calendar, UCAL_SECOND, 0);
  ucal_set(calendar, UCAL_MILLISECOND, 0);
  const UDate midnight = ucal_getMillis(calendar, &status);
  ucal_close(calendar);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<std::int64_t>(midnight);
}

}  // namespace

std::optional<std::uint64_t> time_range_start_ms(PrivacyTimeRange range, std::uint64_t now_ms, std::string_view zone) {
  constexpr std::uint64_t kDayMs = 86'400'000;
  switch (range) {
    case PrivacyTimeRange::lastHour:
      return now_ms < 3'600'000 ? 0 : now_ms - 3'600'000;
    case PrivacyTimeRange::lastSevenDays:
      return now_ms < 604'800'000 ? 0 : now_ms - 604'800'000;
    case PrivacyTimeRange::allTime:
      return std::nullopt;
    case PrivacyTimeRange::today:
      break;
  }
  const auto midnight = local_midnight_ms(now_ms, zone);
  if (!midnight || *midnight < 0 || static_cast<std::uint64_t>(*midnight) > now_ms) return now_ms / kDayMs * kDayMs;
  return static_cast<std::uint64_t>(*midnight);
}

std::optional<std::int64_t> browser_time_range_cutoff(PrivacyTimeRange range, BrowserDatabaseFamily family,
                                                      std::uint64_t now_ms) {
  const auto start = time_range_start_ms(range, now_ms);
  if (!start) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(*start);
  switch (family) {
    case BrowserDatabaseFamily::Chromium:
      return ms * 1'000 + 11'644'473'600'000'000;
    case BrowserDatabaseFamily::Firefox:
      return ms * 1'000;
    case BrowserDatabaseFamily::Safari:
      return ms / 1'000 - 978'307'200;
  }
  return std::nullopt;
}

// --- schema probes ----------------------------------------------------------------------

namespace {

std::expected<std::set<std::string>, CoreError> column_names(sqlite3* db, SqlName table) {
  SqlStatement statement;
  if (auto prepared = prepare_statement(db, "PRAGMA table_info(" + table.quoted() + ")", statement); !prepared) {
    return std::unexpected(prepared.error());
  }
  std::set<std::string> names;
  for (;;) {
    const int stepped = sqlite3_step(statement.stmt);
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return std::unexpected(privacy_database_error_from_sqlite(sqlite3_extended_errcode(db)));
    const auto* text = sqlite3_column_text(statement.stmt, 1);
    if (text != nullptr) {
      names.emplace(reinterpret_cast<const char*>(text),
                    static_cast<std::size_t>(sqlite3_column_bytes(statement.stmt, 1)));
    }
  }
  return names;
}

std::expected<std::int64_t, CoreError> single_integer(sqlite3* db, std::string_view sql, std::string_view bound) {
  SqlStatement statement;
  if (auto prepared = prepare_statement(db, sql, statement); !prepared) return std::unexpected(prepared.error());
  sqlite3_bind_text(statement.stmt, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement.stmt) != SQLITE_ROW) {
    return std::unexpected(privacy_database_error_from_sqlite(sqlite3_extended_errcode(db)));
  }
  return sqlite3_column_int64(statement.stmt, 0);
}

bool has_all(const std::set<std::string>& names, std::initializer_list<SqlName> columns) {
  for (const auto& column : columns) {
    if (!names.contains(std::string(column.text()))) return false;
  }
  return true;
}

}  // namespace

std::expected<void, CoreError> check_browser_database_schema(
    sqlite3* db, std::initializer_list<BrowserTableRequirement> requirements) {
  for (const auto& requirement : requirements) {
    auto count = single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                requirement.table.text());
    if (!count) return std::unexpected(count.error());
    if (*count != 1) return std::unexpected(privacy_schema_unsupported());
    auto names = column_names(db, requirement.table);
    if (!names) return std::unexpected(names.error());
    if (!has_all(*names, requirement.columns)) {
      return std::unexpected(privacy_schema_unsupported());
    }
  }
  return {};
}

std::expected<bool, CoreError> sqlite_table_exists(sqlite3* db, SqlName table) {
  auto exists =
      single_integer(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table.text());
  if (!exists) return std::unexpected(exists.error());
  return *exists != 0;
}

std::expected<bool, CoreError> sqlite_table_has_columns(sqlite3* db, SqlName table,
                                                        std::initializer_list<SqlName> columns) {
  auto names = column_names(db, table);
  if (!names) return std::unexpected(names.error());
  return has_all(*names, columns);
}

std::expected<void, CoreError> require_table_columns(sqlite3* db, SqlName table,
                                                     std::initializer_list<SqlName> columns) {
  auto has = sqlite_table_has_columns(db, table, columns);
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(privacy_schema_unsupported());
  return {};
}

std::expected<void, CoreError> run_statement(sqlite3* db, std::string_view sql, std::optional<std::int64_t> bound) {
  SqlStatement statement;
  if (auto prepared = prepare_statement(db, sql, statement); !prepared) return prepared;
  const int parameters = sqlite3_bind_parameter_count(statement.stmt);
  if (parameters != (bound ? 1 : 0)) return std::unexpected(privacy_database_operation_failed());
  if (bound) sqlite3_bind_int64(statement.stmt, 1, *bound);
  for (;;) {
    const int stepped = sqlite3_step(statement.stmt);
    if (stepped == SQLITE_DONE) return {};
    if (stepped != SQLITE_ROW) return std::unexpected(privacy_database_error_from_sqlite(sqlite3_extended_errcode(db)));
  }
}

std::expected<void, CoreError> run_if_table_present(sqlite3* db, SqlName table, std::initializer_list<SqlName> columns,
                                                    std::string_view statement) {
  auto exists = sqlite_table_exists(db, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  if (auto required = require_table_columns(db, table, columns); !required) return required;
  return run_statement(db, statement);
}

}  // namespace quillmere::core::privacy
