#include "core/storage/duplicates/duplicate_hash_cache.h"

#include <sqlite3.h>

#include <cstring>

namespace quillmere::core::storage::duplicates {
namespace {

std::string duplicate_cache_sqlite_error(sqlite3* db, std::string_view step) {
  return std::string(step) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no database");
}

struct DuplicateCacheStatement {
  sqlite3_stmt* statement = nullptr;
  ~DuplicateCacheStatement() { sqlite3_finalize(statement); }
};

std::optional<Blake3Digest> duplicate_cache_column_digest(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_BLOB || sqlite3_column_bytes(statement, column) != 32) {
    return std::nullopt;
  }
  Blake3Digest digest{};
  std::memcpy(digest.data(), sqlite3_column_blob(statement, column), digest.size());
  return digest;
}

void duplicate_cache_bind_digest(sqlite3_stmt* statement, int column, const std::optional<Blake3Digest>& digest) {
  if (digest) {
    sqlite3_bind_blob(statement, column, digest->data(), static_cast<int>(digest->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, column);
  }
}

}  // namespace

struct DuplicateHashCache::Store {
  sqlite3* db = nullptr;
  ~Store() { sqlite3_close(db); }
};

const CachedDigests* find_valid_cache_entry(const DuplicateHashSnapshot& snapshot,
                                            const DuplicateCandidate& candidate) {
  const auto found = snapshot.find(candidate.path);
  if (found == snapshot.end()) return nullptr;
  const CachedDigests& e = found->second;
  if (e.size != candidate.size || e.modified_ns != candidate.modified_ns || e.changed_ns != candidate.changed_ns ||
      e.device != candidate.device || e.inode != candidate.inode) {
    return nullptr;
  }
  return &e;
}

DuplicateHashCache::DuplicateHashCache() = default;
DuplicateHashCache::~DuplicateHashCache() = default;

std::expected<DuplicateHashSnapshot, std::string> DuplicateHashCache::load(std::string_view sample_plan) {
  std::lock_guard lock(mutex_);
  if (!store_) {
    store_ = std::make_unique<Store>();
    if (sqlite3_open_v2(":memory:", &store_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(store_->db,
                     "CREATE TABLE digests (path BLOB PRIMARY KEY, plan TEXT NOT NULL, size INTEGER NOT NULL, "
                     "modified_ns INTEGER NOT NULL, changed_ns INTEGER NOT NULL, device INTEGER NOT NULL, "
                     "inode INTEGER NOT NULL, sample BLOB, full BLOB) WITHOUT ROWID",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto text = duplicate_cache_sqlite_error(store_->db, "open the duplicate hash cache");
      store_.reset();
      return std::unexpected(std::move(text));
    }
  }
  DuplicateCacheStatement select;
  if (sqlite3_prepare_v2(store_->db,
                         "SELECT path, size, modified_ns, changed_ns, device, inode, sample, full FROM digests "
                         "WHERE plan = ?1",
                         -1, &select.statement, nullptr) != SQLITE_OK) {
    return std::unexpected(duplicate_cache_sqlite_error(store_->db, "read the duplicate hash cache"));
  }
  sqlite3_bind_text(select.statement, 1, sample_plan.data(), static_cast<int>(sample_plan.size()), SQLITE_TRANSIENT);
  DuplicateHashSnapshot snapshot;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select.statement)) == SQLITE_ROW) {
    const auto* path = static_cast<const char*>(sqlite3_column_blob(select.statement, 0));
    std::string key(path != nullptr ? path : "", static_cast<std::size_t>(sqlite3_column_bytes(select.statement, 0)));
    snapshot.emplace(std::move(key),
                     CachedDigests{static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 1)),
                                   sqlite3_column_int64(select.statement, 2), sqlite3_column_int64(select.statement, 3),
                                   static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 4)),
                                   static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 5)),
                                   duplicate_cache_column_digest(select.statement, 6),
                                   duplicate_cache_column_digest(select.statement, 7)});
  }
  if (step != SQLITE_DONE)
    return std::unexpected(duplicate_cache_sqlite_error(store_->db, "read the duplicate hash cache"));
  return snapshot;
}

std::expected<std::uint64_t, std::string> DuplicateHashCache::publish(
    std::string_view sample_plan, const std::vector<DuplicateCandidate>& candidates,
    const std::vector<std::size_t>& positions, const std::vector<std::optional<Blake3Digest>>& samples,
    const std::vector<std::optional<Blake3Digest>>& fulls) {
  std::lock_guard lock(mutex_);
  if (!store_) return std::unexpected(std::string("the duplicate hash cache is not open"));
  sqlite3* db = store_->db;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(duplicate_cache_sqlite_error(db, "write the duplicate hash cache"));
  }
  DuplicateCacheStatement insert;
  if (sqlite3_prepare_v2(db,
                         "INSERT OR REPLACE INTO digests (path, plan, size, modified_ns, changed_ns, device, inode, "
                         "sample, full) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                         -1, &insert.statement, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(duplicate_cache_sqlite_error(db, "write the duplicate hash cache"));
  }
  std::uint64_t written = 0;
  for (const std::size_t i : positions) {
    if (i >= candidates.size()) continue;
    const std::optional<Blake3Digest>& sample = i < samples.size() ? samples[i] : std::nullopt;
    if (!sample) continue;
    const DuplicateCandidate& c = candidates[i];
    sqlite3_reset(insert.statement);
    sqlite3_bind_blob(insert.statement, 1, c.path.data(), static_cast<int>(c.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert.statement, 2, sample_plan.data(), static_cast<int>(sample_plan.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert.statement, 3, static_cast<sqlite3_int64>(c.size));
    sqlite3_bind_int64(insert.statement, 4, c.modified_ns);
    sqlite3_bind_int64(insert.statement, 5, c.changed_ns);
    sqlite3_bind_int64(insert.statement, 6, static_cast<sqlite3_int64>(c.device));
    sqlite3_bind_int64(insert.statement, 7, static_cast<sqlite3_int64>(c.inode));
    duplicate_cache_bind_digest(insert.statement, 8, sample);
    duplicate_cache_bind_digest(insert.statement, 9, i < fulls.size() ? fulls[i] : std::nullopt);
    if (sqlite3_step(insert.statement) != SQLITE_DONE) {
      auto text = duplicate_cache_sqlite_error(db, "write the duplicate hash cache");
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(std::move(text));
    }
    ++written;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto text = duplicate_cache_sqlite_error(db, "write the duplicate hash cache");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(text));
  }
  return written;
}

void DuplicateHashCache::invalidate_paths(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (!store_) return;
  DuplicateCacheStatement remove;
  // A deleted folder takes its files with it: its path and everything below.
  if (sqlite3_prepare_v2(store_->db, "DELETE FROM digests WHERE path = ?1 OR substr(path, 1, length(?2)) = ?2", -1,
                         &remove.statement, nullptr) != SQLITE_OK) {
    return;
  }
  for (const std::string& path : paths) {
    const std::string below = path.ends_with('/') ? path : path + "/";
    sqlite3_reset(remove.statement);
    sqlite3_bind_blob(remove.statement, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(remove.statement, 2, below.data(), static_cast<int>(below.size()), SQLITE_STATIC);
    (void)sqlite3_step(remove.statement);
  }
}

void DuplicateHashCache::clear() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

DuplicateHashCache& process_duplicate_hash_cache() {
  static DuplicateHashCache cache;
  return cache;
}

}  // namespace quillmere::core::storage::duplicates
