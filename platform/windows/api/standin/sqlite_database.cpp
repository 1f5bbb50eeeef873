#include "platform/windows/api/standin/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillmere::platform::windows::api::standin {

namespace {

// Tightened by path, never through a descriptor of our own: closing any
// descriptor of a file drops every POSIX lock this process holds on it, SQLite's
// included, and another process that then finds the shared-memory file unlocked
// resets it under this process's mapping.
void remove_group_and_other_access(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0) {
    ::chmod(file.c_str(), status.st_mode & 0700);
  }
}

// The stand-in's databases record the machine the program works on: owner-only.
// SQLite gives the -wal, -shm and -journal files it creates the database file's
// mode, so those follow; ones an older run left behind are tightened here.
void make_database_owner_only(const std::filesystem::path& file) {
  // A file that does not exist yet is open in no connection: creating it here is safe.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::close(fd);
  }
  remove_group_and_other_access(file);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path companion = file;
    companion += suffix;
    remove_group_and_other_access(companion);
  }
}

}  // namespace

// Prepared statements of one connection not in use, one per text. A statement
// is only ever used by whoever took it out; the connection finalizes what is
// left here before it closes, and statements given back later are finalized.
class SqliteStatementCache {
 public:
  sqlite3_stmt* take(const std::string& sql) {
    std::lock_guard lock(mutex_);
    const auto found = statements_.find(sql);
    if (found == statements_.end()) return nullptr;
    sqlite3_stmt* statement = found->second;
    statements_.erase(found);
    return statement;
  }

  void give_back(std::string sql, sqlite3_stmt* statement) {
    sqlite3_reset(statement);  // ends its read of the database
    sqlite3_clear_bindings(statement);
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && statements_.size() < kMaxStatements && !statements_.contains(sql)) {
        statements_.emplace(std::move(sql), statement);
        return;
      }
    }
    sqlite3_finalize(statement);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
  }

 private:
  // Texts built at run time could otherwise grow the cache without end.
  static constexpr std::size_t kMaxStatements = 256;
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql, std::shared_ptr<SqliteStatementCache> cache)
    : cache_(std::move(cache)), sql_(sql) {
  if (cache_) stmt_ = cache_->take(sql_);
  if (stmt_ == nullptr &&
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr && cache_) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> data) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  sqlite3_bind_blob(stmt_, index, data.empty() ? &empty : data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int SqliteStatement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

std::int64_t SqliteStatement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string SqliteStatement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::uint8_t> SqliteStatement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

bool SqliteStatement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::optional<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file, bool create) {
  if (create) make_database_owner_only(file);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  SqliteDatabase database(db);
  sqlite3_busy_timeout(db, 10000);
  // The journal mode is kept in the file: it is chosen by whoever creates a
  // database, never changed on a file that someone else made.
  if (create && database.exec("PRAGMA journal_mode=WAL") != SQLITE_OK) return std::nullopt;
  if (database.exec("PRAGMA synchronous=NORMAL") != SQLITE_OK) return std::nullopt;
  return database;
}

SqliteDatabase::SqliteDatabase(sqlite3* db) : db_(db), cache_(std::make_shared<SqliteStatementCache>()) {}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteDatabase::~SqliteDatabase() { close(); }

void SqliteDatabase::close() {
  if (cache_) cache_->close();
  sqlite3_close(db_);
}

int SqliteDatabase::exec(std::string_view sql) {
  std::string text(sql);
  return sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
}

std::string SqliteDatabase::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

}  // namespace quillmere::platform::windows::api::standin
