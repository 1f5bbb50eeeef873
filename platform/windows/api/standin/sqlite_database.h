#pragma once

// A small owner of one SQLite connection and its prepared statements, for the
// stand-in's tables. Failures are reported as SQLite result codes.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::windows::api::standin {

class SqliteStatementCache;

class SqliteStatement {
 public:
  // Taken from `cache` when it holds this text prepared, and given back to it
  // (reset, bindings cleared) at the end.
  SqliteStatement(sqlite3* db, std::string_view sql, std::shared_ptr<SqliteStatementCache> cache);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  [[nodiscard]] bool ok() const noexcept { return stmt_ != nullptr; }
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind_blob(int index, std::span<const std::uint8_t> data);
  SqliteStatement& bind_null(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  [[nodiscard]] std::int64_t column_int(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;
  [[nodiscard]] bool column_is_null(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<SqliteStatementCache> cache_;
  std::string sql_;
};

class SqliteDatabase {
 public:
  // Opens the database with a busy time-out, so that several processes can
  // share it; with `create`, creates it when missing and puts it in WAL mode.
  static std::optional<SqliteDatabase> open(const std::filesystem::path& file, bool create);
  SqliteDatabase(SqliteDatabase&& other) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  ~SqliteDatabase();

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }
  // Runs statements without results; returns the SQLite result code.
  int exec(std::string_view sql);
  // Statements are kept prepared once used: the stand-in asks the same few
  // queries over and over, and parsing each afresh dominated its cost.
  [[nodiscard]] SqliteStatement prepare(std::string_view sql) const { return SqliteStatement(db_, sql, cache_); }
  [[nodiscard]] std::string last_error() const;

 private:
  explicit SqliteDatabase(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<SqliteStatementCache> cache_;
};

}  // namespace quillmere::platform::windows::api::standin
