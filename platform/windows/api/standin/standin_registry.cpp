#include "platform/windows/api/standin/standin_registry.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/sqlite_database.h"
#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::api::standin {
// Named, not unnamed: a class the header declares holds some of these types, and a class
// with linkage cannot hold a member of a type without it.
namespace standin_registry_parts {

constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kUsersRoot = "HKEY_USERS";
constexpr std::string_view kAppHiveRoot = "APPHIVE";
constexpr std::string_view kRedirectNode = "WOW6432Node";
constexpr std::string_view kLinkValueName = "SymbolicLinkValue";
constexpr int kMaxLinkDepth = 16;
constexpr std::size_t kMaxKeyNameUnits = 255;

constexpr std::string_view kRegistrySchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  last_write INTEGER NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS key_values(
  key INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold));
CREATE INDEX IF NOT EXISTS key_values_order ON key_values(key, seq);
CREATE TABLE IF NOT EXISTS registry_faults(
  path TEXT NOT NULL,
  value TEXT,
  operation TEXT NOT NULL,
  code INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS registry_changes(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  database TEXT NOT NULL,
  counter INTEGER NOT NULL);
INSERT OR IGNORE INTO registry_changes(id, database, counter) VALUES(1, lower(hex(randomblob(16))), 0);
)sql";

// Every row written to the tables a read depends on counts once, whichever
// process or connection writes it, so one query tells a reader whether anything
// it digested may have changed. Faults count too: they change what reads answer.
constexpr std::string_view kChangeTables[] = {"keys", "key_values", "registry_faults"};
constexpr std::string_view kChangeEvents[] = {"INSERT", "UPDATE", "DELETE"};

struct Connection {
  explicit Connection(SqliteDatabase database) : db(std::move(database)) {}
  SqliteDatabase db;
  std::recursive_mutex mutex;
  bool transaction = false;  // this connection is one kernel transaction
  bool active = true;        // false once a transaction was committed or rolled back
};

struct Location {
  std::int64_t id = 0;
  std::vector<std::string> components;  // physical names from the hive root, as stored
};

std::vector<std::string> split_key_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string join_key_path(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

bool names_equal(std::string_view a, std::string_view b) { return registry_name_fold(a) == registry_name_fold(b); }

bool is_com_class_folder(std::string_view name) {
  return names_equal(name, "CLSID") || names_equal(name, "Interface") || names_equal(name, "TypeLib");
}

// Where the 32-bit view inserts the redirection node into a physical path, if anywhere.
std::optional<std::size_t> redirect_index(const std::vector<std::string>& parts) {
  if (parts.size() >= 3 && names_equal(parts[0], kMachineRoot) && names_equal(parts[1], "SOFTWARE")) {
    if (names_equal(parts[2], kRedirectNode)) return std::nullopt;
    if (names_equal(parts[2], "Classes")) {
      if (parts.size() >= 4 && is_com_class_folder(parts[3])) return 3;
      return std::nullopt;
    }
    return 2;
  }
  if (parts.size() >= 5 && names_equal(parts[0], kUsersRoot) && names_equal(parts[2], "Software") &&
      names_equal(parts[3], "Classes") && is_com_class_folder(parts[4])) {
    return 4;
  }
  return std::nullopt;
}

// A registry link names its target in the kernel's form: \REGISTRY\MACHINE\... or \REGISTRY\USER\...
std::optional<std::vector<std::string>> parse_link_target(std::string_view target) {
  auto parts = split_key_path(target);
  if (parts.size() < 2 || !names_equal(parts[0], "REGISTRY")) return std::nullopt;
  std::vector<std::string> out;
  if (names_equal(parts[1], "MACHINE")) {
    out.emplace_back(kMachineRoot);
  } else if (names_equal(parts[1], "USER")) {
    out.emplace_back(kUsersRoot);
  } else {
    return std::nullopt;
  }
  out.insert(out.end(), parts.begin() + 2, parts.end());
  return out;
}

std::uint64_t filetime_of(platform::host::WallTime at) {
  auto now = at.time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ULL;
}

WinStatus status_from_sqlite(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return win_status::kSharingViolation;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return win_status::kAccessDenied;
    case SQLITE_NOMEM:
      return 14;  // not enough memory
    default:
      return win_status::kGenFailure;
  }
}

bool initialise_schema(SqliteDatabase& db) {
  if (db.exec(kRegistrySchema) != SQLITE_OK) return false;
  for (const auto table : kChangeTables) {
    for (const auto event : kChangeEvents) {
      std::string sql = "CREATE TRIGGER IF NOT EXISTS ";
      sql.append(table).append("_").append(event).append("_counted AFTER ").append(event).append(" ON ");
      sql.append(table).append(" BEGIN UPDATE registry_changes SET counter = counter + 1 WHERE id = 1; END;");
      if (db.exec(sql) != SQLITE_OK) return false;
    }
  }
  return true;
}

}  // namespace standin_registry_parts
using namespace standin_registry_parts;

std::string registry_name_fold(std::string_view name) {
  std::u16string units = path::utf8_to_utf16(name);
  std::u16string out;
  out.reserve(units.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(units.size());
  while (i < length) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    UChar32 upper = u_toupper(c);
    if (U_IS_BMP(upper)) {
      out.push_back(static_cast<char16_t>(upper));
    } else {
      out.push_back(U16_LEAD(upper));
      out.push_back(U16_TRAIL(upper));
    }
  }
  return path::utf16_to_utf8(out);
}

std::uint64_t filetime_from_unix_ms(std::int64_t unix_ms) {
  return static_cast<std::uint64_t>(unix_ms + 11644473600000LL) * 10000ULL;
}

std::int64_t unix_ms_from_filetime(std::uint64_t filetime) {
  return static_cast<std::int64_t>(filetime / 10000ULL) - 11644473600000LL;
}

struct StandinRegistry::Shared {
  StandinRegistryContext context;
  std::shared_ptr<Connection> main;

  [[nodiscard]] std::uint64_t now() const { return filetime_of(context.clock.wall_now()); }

  [[nodiscard]] bool may_modify(const std::vector<std::string>& parts) const {
    if (parts.empty() || names_equal(parts[0], kAppHiveRoot)) return true;
    if (context.is_elevated && context.is_elevated()) return true;
    if (names_equal(parts[0], kUsersRoot)) {
      return parts.size() >= 2 &&
             (names_equal(parts[1], context.user_sid) || names_equal(parts[1], context.user_sid + "_Classes"));
    }
    return false;
  }
};

namespace {

using Shared = StandinRegistry::Shared;

class StandinTransaction final : public RegistryTransaction {
 public:
  explicit StandinTransaction(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~StandinTransaction() override {
    std::lock_guard lock(connection_->mutex);
    if (connection_->active) {
      connection_->db.exec("ROLLBACK");
      connection_->active = false;
    }
  }

  WinStatus commit() override {
    std::lock_guard lock(connection_->mutex);
    if (!connection_->active) return win_status::kInvalidHandle;
    int rc = connection_->db.exec("COMMIT");
    if (rc != SQLITE_OK) return status_from_sqlite(rc);
    connection_->active = false;
    return win_status::kSuccess;
  }

  [[nodiscard]] const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// The connection an open works on: the transaction's when one is given, else the caller's.
WinResult<std::shared_ptr<Connection>> connection_for(const RegistryOpenOptions& options,
                                                      const std::shared_ptr<Connection>& fallback) {
  if (options.transaction == nullptr) return fallback;
  auto* transaction = dynamic_cast<StandinTransaction*>(options.transaction);
  if (transaction == nullptr) return std::unexpected(win_status::kInvalidHandle);
  return transaction->connection();
}

// The table operations of one connection. Callers hold the connection's mutex.
class Tables {
 public:
  explicit Tables(Connection& connection) : c_(connection) {}

  std::optional<Location> hive_root(std::string_view name) {
    auto stmt = c_.db.prepare("SELECT id, name FROM keys WHERE parent = 0 AND fold = ?");
    stmt.bind(1, registry_name_fold(name));
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return Location{stmt.column_int(0), {stmt.column_text(1)}};
  }

  std::optional<std::pair<std::int64_t, std::string>> find_child(std::int64_t parent, std::string_view name) {
    auto stmt = c_.db.prepare("SELECT id, name FROM keys WHERE parent = ? AND fold = ?");
    stmt.bind(1, parent).bind(2, registry_name_fold(name));
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return std::pair{stmt.column_int(0), stmt.column_text(1)};
  }

  bool key_exists(std::int64_t id) {
    auto stmt = c_.db.prepare("SELECT 1 FROM keys WHERE id = ?");
    stmt.bind(1, id);
    return stmt.step() == SQLITE_ROW;
  }

  std::optional<RegistryValue> value(std::int64_t key, std::string_view name) {
    auto stmt = c_.db.prepare("SELECT name, type, data FROM key_values WHERE key = ? AND fold = ?");
    stmt.bind(1, key).bind(2, registry_name_fold(name));
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return RegistryValue{stmt.column_text(0), static_cast<RegistryValueType>(stmt.column_int(1)), stmt.column_blob(2)};
  }

  std::optional<std::string> link_target(std::int64_t key) {
    auto link = value(key, kLinkValueName);
    if (!link || link->type != RegistryValueType::Link) return std::nullopt;
    return decode_registry_utf16(link->data);
  }

  std::optional<WinStatus> fault(const std::vector<std::string>& parts, std::optional<std::string_view> value_name,
                                 std::string_view operation) {
    auto stmt = c_.db.prepare(
        "SELECT code FROM registry_faults WHERE path = ? AND (value IS NULL OR value = ?) "
        "AND (operation = ? OR operation = 'any') LIMIT 1");
    stmt.bind(1, registry_name_fold(join_key_path(parts)));
    if (value_name) {
      stmt.bind(2, registry_name_fold(*value_name));
    } else {
      stmt.bind_null(2);
    }
    stmt.bind(3, operation);
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    const auto code = static_cast<WinStatus>(stmt.column_int(0));
    if (code == kHangingCallFault) hang_as_a_stuck_call();
    return code;
  }

  int touch(std::int64_t key, std::uint64_t now) {
    auto stmt = c_.db.prepare("UPDATE keys SET last_write = ? WHERE id = ?");
    stmt.bind(1, static_cast<std::int64_t>(now)).bind(2, key);
    return stmt.step();
  }

  std::optional<std::int64_t> insert_key(std::int64_t parent, std::string_view name, std::uint64_t now) {
    auto stmt = c_.db.prepare("INSERT INTO keys(parent, name, fold, last_write) VALUES(?, ?, ?, ?)");
    stmt.bind(1, parent).bind(2, name).bind(3, registry_name_fold(name)).bind(4, static_cast<std::int64_t>(now));
    if (stmt.step() != SQLITE_DONE) return std::nullopt;
    touch(parent, now);
    return sqlite3_last_insert_rowid(c_.db.handle());
  }

  // Follows links (unless the final key is asked for itself) along a relative path.
  WinResult<Location> resolve(Location at, const std::vector<std::string>& relative, bool open_link, int depth = 0) {
    for (std::size_t i = 0; i < relative.size(); ++i) {
      auto child = find_child(at.id, relative[i]);
      if (!child) return std::unexpected(win_status::kFileNotFound);
      at.id = child->first;
      at.components.push_back(child->second);
      const bool last = i + 1 == relative.size();
      if (last && open_link) continue;
      if (auto target = link_target(at.id)) {
        auto parts = parse_link_target(*target);
        if (!parts || depth >= kMaxLinkDepth) return std::unexpected(win_status::kFileNotFound);
        auto root = hive_root((*parts)[0]);
        if (!root) return std::unexpected(win_status::kFileNotFound);
        auto followed = resolve(*root, std::vector<std::string>(parts->begin() + 1, parts->end()), false, depth + 1);
        if (!followed) return followed;
        at = std::move(*followed);
      }
    }
    return at;
  }

  // Deletes a key and everything below it.
  int delete_subtree(std::int64_t id, bool keep_top) {
    const char* values_sql =
        "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM key_values WHERE key IN (SELECT id FROM sub)";
    const char* keys_sql =
        "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND id != ?";
    auto values = c_.db.prepare(values_sql);
    values.bind(1, id);
    if (int rc = values.step(); rc != SQLITE_DONE) return rc;
    auto keys = c_.db.prepare(keys_sql);
    keys.bind(1, id).bind(2, keep_top ? id : -1);
    return keys.step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }

  std::vector<std::vector<std::string>> subtree_paths(const Location& top) {
    std::vector<std::vector<std::string>> out;
    std::vector<Location> stack{top};
    while (!stack.empty()) {
      Location at = std::move(stack.back());
      stack.pop_back();
      auto stmt = c_.db.prepare("SELECT id, name FROM keys WHERE parent = ?");
      stmt.bind(1, at.id);
      while (stmt.step() == SQLITE_ROW) {
        Location child{stmt.column_int(0), at.components};
        child.components.push_back(stmt.column_text(1));
        stack.push_back(std::move(child));
      }
      out.push_back(std::move(at.components));
    }
    return out;
  }

 private:
  Connection& c_;
};

// Reads the statements of one call under one read transaction. On its own each
// statement takes and drops the database's file locks, and callers that walk
// thousands of keys spent most of their time in those locks. Inside a write or
// kernel transaction there is nothing to add.
class ReadScope {
 public:
  explicit ReadScope(Connection& c) : c_(c) {
    began_ = sqlite3_get_autocommit(c.db.handle()) != 0 && c.db.exec("BEGIN") == SQLITE_OK;
  }
  ~ReadScope() {
    if (began_) c_.db.exec("COMMIT");
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Connection& c_;
  bool began_ = false;
};

// What a connection has seen of the database: changes committed by any other
// connection (or process) and its own. Equal stamps mean equal contents.
struct ChangeStamp {
  std::int64_t data_version = -1;
  std::int64_t own_changes = -1;
  bool operator==(const ChangeStamp&) const = default;
};

ChangeStamp change_stamp(Connection& c) {
  auto stmt = c.db.prepare("PRAGMA data_version");
  if (stmt.step() != SQLITE_ROW) return {};
  return {stmt.column_int(0), static_cast<std::int64_t>(sqlite3_total_changes64(c.db.handle()))};
}

// Runs a change atomically: its own write transaction on a plain connection,
// a savepoint inside a kernel transaction.
template <typename Fn>
WinStatus with_write(Connection& c, Fn&& fn) {
  const bool nested = c.transaction;
  int rc = c.db.exec(nested ? "SAVEPOINT change" : "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return status_from_sqlite(rc);
  WinStatus status = fn();
  if (status == win_status::kSuccess) {
    rc = c.db.exec(nested ? "RELEASE change" : "COMMIT");
    if (rc == SQLITE_OK) return status;
    status = status_from_sqlite(rc);
  }
  c.db.exec(nested ? "ROLLBACK TO change; RELEASE change" : "ROLLBACK");
  return status;
}

std::vector<std::string> with_redirect(const std::vector<std::string>& base, std::vector<std::string> relative,
                                       RegistryView view) {
  if (view != RegistryView::Key32) return relative;
  std::vector<std::string> full = base;
  full.insert(full.end(), relative.begin(), relative.end());
  // A key already opened inside a view stays there: only the part below the base is redirected.
  if (auto index = redirect_index(full); index && *index >= base.size()) {
    relative.insert(relative.begin() + static_cast<std::ptrdiff_t>(*index - base.size()), std::string(kRedirectNode));
  }
  return relative;
}

class StandinKey final : public RegistryKey {
 public:
  StandinKey(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection, Location location,
             std::uint32_t access)
      : shared_(std::move(shared)),
        connection_(std::move(connection)),
        location_(std::move(location)),
        access_(access) {}

  static WinResult<RegistryKeyPtr> open_at(const std::shared_ptr<Shared>& shared,
                                           const std::shared_ptr<Connection>& connection, const Location& base,
                                           std::vector<std::string> relative, const RegistryOpenOptions& options) {
    std::lock_guard lock(connection->mutex);
    if (!connection->active) return std::unexpected(win_status::kInvalidHandle);
    ReadScope scope(*connection);
    Tables tables(*connection);
    if (!tables.key_exists(base.id)) return std::unexpected(win_status::kKeyDeleted);
    auto found =
        tables.resolve(base, with_redirect(base.components, std::move(relative), options.view), options.open_link);
    if (!found) return std::unexpected(found.error());
    if (auto code = tables.fault(found->components, std::nullopt, "open")) return std::unexpected(*code);
    if ((options.access & registry_access::kModifying) != 0 && !shared->may_modify(found->components)) {
      return std::unexpected(win_status::kAccessDenied);
    }
    return std::make_unique<StandinKey>(shared, connection, std::move(*found), options.access);
  }

  static WinResult<RegistryKeyPtr> create_at(const std::shared_ptr<Shared>& shared,
                                             const std::shared_ptr<Connection>& connection, const Location& base,
                                             std::uint32_t base_access, std::vector<std::string> relative,
                                             const RegistryOpenOptions& options, bool* created) {
    std::lock_guard lock(connection->mutex);
    if (!connection->active) return std::unexpected(win_status::kInvalidHandle);
    relative = with_redirect(base.components, std::move(relative), options.view);
    Location at = base;
    bool made = false;
    WinStatus status = with_write(*connection, [&]() -> WinStatus {
      Tables tables(*connection);
      if (!tables.key_exists(base.id)) return win_status::kKeyDeleted;
      for (std::size_t i = 0; i < relative.size(); ++i) {
        const bool last = i + 1 == relative.size();
        auto existing = tables.resolve(at, {relative[i]}, last && options.open_link);
        if (existing) {
          at = std::move(*existing);
          continue;
        }
        if (existing.error() != win_status::kFileNotFound) return existing.error();
        // Windows refuses key names longer than 255 UTF-16 units.
        if (path::utf8_to_utf16(relative[i]).size() > kMaxKeyNameUnits) return win_status::kInvalidParameter;
        std::vector<std::string> target = at.components;
        target.push_back(relative[i]);
        if ((base_access & registry_access::kCreateSubKey) == 0 || !shared->may_modify(target)) {
          return win_status::kAccessDenied;
        }
        if (auto code = tables.fault(target, std::nullopt, "create")) return *code;
        auto id = tables.insert_key(at.id, relative[i], shared->now());
        if (!id) return win_status::kGenFailure;
        at = Location{*id, std::move(target)};
        made = last;
      }
      if (auto code = tables.fault(at.components, std::nullopt, made ? "create" : "open")) return *code;
      if ((options.access & registry_access::kModifying) != 0 && !shared->may_modify(at.components)) {
        return win_status::kAccessDenied;
      }
      return win_status::kSuccess;
    });
    if (status != win_status::kSuccess) return std::unexpected(status);
    if (created) *created = made;
    return std::make_unique<StandinKey>(shared, connection, std::move(at), options.access);
  }

  WinResult<RegistryKeyPtr> open_subkey(std::string_view path, const RegistryOpenOptions& options) override {
    auto connection = connection_for(options, connection_);
    if (!connection) return std::unexpected(connection.error());
    return open_at(shared_, *connection, location_, split_key_path(path), options);
  }

  WinResult<RegistryKeyPtr> create_subkey(std::string_view path, const RegistryOpenOptions& options,
                                          bool* created) override {
    auto connection = connection_for(options, connection_);
    if (!connection) return std::unexpected(connection.error());
    return create_at(shared_, *connection, location_, access_, split_key_path(path), options, created);
  }

  // Enumeration by index lists the key once and serves the following indexes
  // from that listing while nothing in the database changed: asking for entry n
  // afresh each time costs a scan of the n before it.
  WinResult<std::string> enum_key(std::uint32_t index) override {
    return read<std::string>(registry_access::kEnumerateSubKeys, [&](Tables& tables) -> WinResult<std::string> {
      if (auto code = tables.fault(location_.components, std::nullopt, "enumerate")) return std::unexpected(*code);
      const ChangeStamp stamp = change_stamp(*connection_);
      if (!subkeys_ || subkeys_stamp_ != stamp) {
        std::vector<std::string> names;
        auto stmt = connection_->db.prepare("SELECT name FROM keys WHERE parent = ? ORDER BY fold");
        stmt.bind(1, location_.id);
        while (stmt.step() == SQLITE_ROW) names.push_back(stmt.column_text(0));
        subkeys_ = std::move(names);
        subkeys_stamp_ = stamp;
      }
      if (index >= subkeys_->size()) return std::unexpected(win_status::kNoMoreItems);
      return (*subkeys_)[index];
    });
  }

  WinResult<RegistryValue> enum_value(std::uint32_t index) override {
    return read<RegistryValue>(registry_access::kQueryValue, [&](Tables& tables) -> WinResult<RegistryValue> {
      if (auto code = tables.fault(location_.components, std::nullopt, "enumerate")) return std::unexpected(*code);
      const ChangeStamp stamp = change_stamp(*connection_);
      if (!values_ || values_stamp_ != stamp) {
        std::vector<RegistryValue> values;
        auto stmt = connection_->db.prepare("SELECT name, type, data FROM key_values WHERE key = ? ORDER BY seq");
        stmt.bind(1, location_.id);
        while (stmt.step() == SQLITE_ROW) {
          values.push_back(RegistryValue{stmt.column_text(0), static_cast<RegistryValueType>(stmt.column_int(1)),
                                         stmt.column_blob(2)});
        }
        values_ = std::move(values);
        values_stamp_ = stamp;
      }
      if (index >= values_->size()) return std::unexpected(win_status::kNoMoreItems);
      return (*values_)[index];
    });
  }

  WinResult<RegistryValue> query_value(std::string_view name) override {
    return read<RegistryValue>(registry_access::kQueryValue, [&](Tables& tables) -> WinResult<RegistryValue> {
      if (auto code = tables.fault(location_.components, name, "query")) return std::unexpected(*code);
      auto value = tables.value(location_.id, name);
      if (!value) return std::unexpected(win_status::kFileNotFound);
      return *value;
    });
  }

  WinResult<RegistryKeyInfo> query_info() override {
    return read<RegistryKeyInfo>(registry_access::kQueryValue, [&](Tables& tables) -> WinResult<RegistryKeyInfo> {
      if (auto code = tables.fault(location_.components, std::nullopt, "query")) return std::unexpected(*code);
      auto stmt = connection_->db.prepare(
          "SELECT (SELECT COUNT(*) FROM keys WHERE parent = ?1), (SELECT COUNT(*) FROM key_values WHERE key = ?1), "
          "last_write FROM keys WHERE id = ?1");
      stmt.bind(1, location_.id);
      if (stmt.step() != SQLITE_ROW) return std::unexpected(win_status::kKeyDeleted);
      return RegistryKeyInfo{static_cast<std::uint32_t>(stmt.column_int(0)),
                             static_cast<std::uint32_t>(stmt.column_int(1)),
                             static_cast<std::uint64_t>(stmt.column_int(2))};
    });
  }

  WinStatus set_value(std::string_view name, RegistryValueType type, std::span<const std::uint8_t> data) override {
    return write(registry_access::kSetValue, [&](Tables& tables) -> WinStatus {
      if (auto code = tables.fault(location_.components, name, "set")) return *code;
      auto update = connection_->db.prepare("UPDATE key_values SET type = ?, data = ? WHERE key = ? AND fold = ?");
      update.bind(1, static_cast<std::int64_t>(type)).bind_blob(2, data).bind(3, location_.id);
      update.bind(4, registry_name_fold(name));
      if (update.step() != SQLITE_DONE) return win_status::kGenFailure;
      if (sqlite3_changes(connection_->db.handle()) == 0) {
        auto insert = connection_->db.prepare(
            "INSERT INTO key_values(key, seq, name, fold, type, data) VALUES(?1, "
            "(SELECT COALESCE(MAX(seq), 0) + 1 FROM key_values WHERE key = ?1), ?2, ?3, ?4, ?5)");
        insert.bind(1, location_.id).bind(2, name).bind(3, registry_name_fold(name));
        insert.bind(4, static_cast<std::int64_t>(type)).bind_blob(5, data);
        if (insert.step() != SQLITE_DONE) return win_status::kGenFailure;
      }
      tables.touch(location_.id, shared_->now());
      return win_status::kSuccess;
    });
  }

  WinStatus delete_value(std::string_view name) override {
    return write(registry_access::kSetValue, [&](Tables& tables) -> WinStatus {
      if (auto code = tables.fault(location_.components, name, "delete")) return *code;
      auto stmt = connection_->db.prepare("DELETE FROM key_values WHERE key = ? AND fold = ?");
      stmt.bind(1, location_.id).bind(2, registry_name_fold(name));
      if (stmt.step() != SQLITE_DONE) return win_status::kGenFailure;
      if (sqlite3_changes(connection_->db.handle()) == 0) return win_status::kFileNotFound;
      tables.touch(location_.id, shared_->now());
      return win_status::kSuccess;
    });
  }

  WinStatus delete_subkey(std::string_view path, RegistryView view) override {
    return write(0, [&](Tables& tables) -> WinStatus {
      auto target = tables.resolve(location_, with_redirect(location_.components, split_key_path(path), view), true);
      if (!target) return target.error();
      if (target->components.size() <= 1) return win_status::kAccessDenied;  // a hive root
      if (auto code = tables.fault(target->components, std::nullopt, "delete")) return *code;
      if (!shared_->may_modify(target->components)) return win_status::kAccessDenied;
      auto children = connection_->db.prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
      children.bind(1, target->id);
      if (children.step() == SQLITE_ROW) return win_status::kAccessDenied;
      return erase(tables, *target, false);
    });
  }

  WinStatus delete_tree(std::string_view path) override {
    return write(0, [&](Tables& tables) -> WinStatus {
      auto target = tables.resolve(location_, split_key_path(path), true);
      if (!target) return target.error();
      const bool keep_top = path.empty() || target->components.size() <= 1;
      for (const auto& parts : tables.subtree_paths(*target)) {
        if (auto code = tables.fault(parts, std::nullopt, "delete")) return *code;
        if (!shared_->may_modify(parts)) return win_status::kAccessDenied;
      }
      return erase(tables, *target, keep_top);
    });
  }

 private:
  WinStatus erase(Tables& tables, const Location& target, bool keep_top) {
    auto parent = connection_->db.prepare("SELECT parent FROM keys WHERE id = ?");
    parent.bind(1, target.id);
    std::int64_t parent_id = parent.step() == SQLITE_ROW ? parent.column_int(0) : 0;
    if (tables.delete_subtree(target.id, keep_top) != SQLITE_OK) return win_status::kGenFailure;
    tables.touch(keep_top ? target.id : parent_id, shared_->now());
    return win_status::kSuccess;
  }

  template <typename T, typename Fn>
  WinResult<T> read(std::uint32_t needed, Fn&& fn) {
    if ((access_ & needed) != needed) return std::unexpected(win_status::kAccessDenied);
    std::lock_guard lock(connection_->mutex);
    if (!connection_->active) return std::unexpected(win_status::kInvalidHandle);
    ReadScope scope(*connection_);
    Tables tables(*connection_);
    if (!tables.key_exists(location_.id)) return std::unexpected(win_status::kKeyDeleted);
    return fn(tables);
  }

  template <typename Fn>
  WinStatus write(std::uint32_t needed, Fn&& fn) {
    if ((access_ & needed) != needed) return win_status::kAccessDenied;
    std::lock_guard lock(connection_->mutex);
    if (!connection_->active) return win_status::kInvalidHandle;
    return with_write(*connection_, [&]() -> WinStatus {
      Tables tables(*connection_);
      if (!tables.key_exists(location_.id)) return win_status::kKeyDeleted;
      return fn(tables);
    });
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Connection> connection_;
  Location location_;
  std::uint32_t access_;
  std::optional<std::vector<std::string>> subkeys_;
  ChangeStamp subkeys_stamp_;
  std::optional<std::vector<RegistryValue>> values_;
  ChangeStamp values_stamp_;
};

// Without `create`, the file must already be a registry: other SQLite files
// (a browser's history, say) are never changed by being looked at.
std::shared_ptr<Connection> open_connection(const std::filesystem::path& file, bool create) {
  auto db = SqliteDatabase::open(file, create);
  if (!db) return nullptr;
  if (create) {
    if (!initialise_schema(*db)) return nullptr;
  } else {
    auto stmt = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'keys'");
    if (stmt.step() != SQLITE_ROW) return nullptr;
  }
  return std::make_shared<Connection>(std::move(*db));
}

// The base location and the path below it that a predefined root stands for.
std::pair<std::string_view, std::vector<std::string>> root_prefix(RegistryRoot root, const std::string& user_sid) {
  switch (root) {
    case RegistryRoot::LocalMachine:
      return {kMachineRoot, {}};
    case RegistryRoot::ClassesRoot:
      return {kMachineRoot, {"SOFTWARE", "Classes"}};
    case RegistryRoot::CurrentUser:
      return {kUsersRoot, {user_sid}};
    case RegistryRoot::Users:
      return {kUsersRoot, {}};
  }
  return {kMachineRoot, {}};
}

}  // namespace

void hang_as_a_stuck_call() {
  std::mutex mutex;
  std::condition_variable never_told;
  std::unique_lock lock(mutex);
  for (;;) never_told.wait(lock);
}

StandinRegistry::StandinRegistry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

StandinRegistry::~StandinRegistry() = default;

std::unique_ptr<StandinRegistry> StandinRegistry::open(StandinRegistryContext context) {
  auto connection = open_connection(context.database, true);
  if (!connection) return nullptr;
  auto shared = std::make_shared<Shared>(Shared{.context = std::move(context), .main = nullptr});
  shared->main = connection;
  // The skeleton every machine has: the two hives, the user's key and the
  // folders the views and the classes root stand on.
  std::lock_guard lock(connection->mutex);
  WinStatus status = with_write(*connection, [&]() -> WinStatus {
    Tables tables(*connection);
    const std::uint64_t now = shared->now();
    auto ensure = [&](std::int64_t parent, std::string_view name) -> std::int64_t {
      if (auto child = tables.find_child(parent, name)) return child->first;
      return tables.insert_key(parent, name, now).value_or(0);
    };
    std::int64_t machine = ensure(0, kMachineRoot);
    std::int64_t users = ensure(0, kUsersRoot);
    std::int64_t software = ensure(machine, "SOFTWARE");
    ensure(software, "Classes");
    ensure(software, kRedirectNode);
    ensure(machine, "SYSTEM");
    std::int64_t user = ensure(users, shared->context.user_sid);
    ensure(user, "Software");
    ensure(users, ".DEFAULT");
    return (machine && users && user) ? win_status::kSuccess : win_status::kGenFailure;
  });
  if (status != win_status::kSuccess) return nullptr;
  return std::unique_ptr<StandinRegistry>(new StandinRegistry(std::move(shared)));
}

namespace {

// Where an open from a predefined root starts: the hive's root key, and the
// path below it that the predefined root stands for followed by the caller's path.
struct RootStart {
  std::shared_ptr<Connection> connection;
  Location base;
  std::vector<std::string> relative;
};

WinResult<RootStart> start_at_root(const Shared& shared, RegistryRoot root, std::string_view path,
                                   const RegistryOpenOptions& options) {
  auto connection = connection_for(options, shared.main);
  if (!connection) return std::unexpected(connection.error());
  auto [hive, prefix] = root_prefix(root, shared.context.user_sid);
  std::optional<Location> base;
  {
    std::lock_guard lock((*connection)->mutex);
    base = Tables(**connection).hive_root(hive);
  }
  if (!base) return std::unexpected(win_status::kFileNotFound);
  for (auto& part : split_key_path(path)) prefix.push_back(std::move(part));
  return RootStart{std::move(*connection), std::move(*base), std::move(prefix)};
}

}  // namespace

WinResult<RegistryKeyPtr> StandinRegistry::open_key(RegistryRoot root, std::string_view path,
                                                    const RegistryOpenOptions& options) {
  auto start = start_at_root(*shared_, root, path, options);
  if (!start) return std::unexpected(start.error());
  return StandinKey::open_at(shared_, start->connection, start->base, std::move(start->relative), options);
}

WinResult<RegistryKeyPtr> StandinRegistry::create_key(RegistryRoot root, std::string_view path,
                                                      const RegistryOpenOptions& options, bool* created) {
  auto start = start_at_root(*shared_, root, path, options);
  if (!start) return std::unexpected(start.error());
  // The predefined roots may always be asked to create below them; the rights
  // on the new keys decide.
  return StandinKey::create_at(shared_, start->connection, start->base, registry_access::kAllAccess,
                               std::move(start->relative), options, created);
}

WinResult<std::unique_ptr<RegistryTransaction>> StandinRegistry::create_transaction() {
  auto connection = open_connection(shared_->context.database, false);
  if (!connection) return std::unexpected(win_status::kGenFailure);
  connection->transaction = true;
  if (int rc = connection->db.exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    return std::unexpected(status_from_sqlite(rc));
  }
  return std::make_unique<StandinTransaction>(std::move(connection));
}

WinResult<RegistryKeyPtr> StandinRegistry::load_app_key(std::string_view hive_file, std::uint32_t access) {
  {
    // A fault on loading names the hive file by its Windows path.
    std::lock_guard lock(shared_->main->mutex);
    if (auto code = Tables(*shared_->main).fault(split_key_path(hive_file), std::nullopt, "load")) {
      return std::unexpected(*code);
    }
  }
  if (!shared_->context.map_windows_path) return std::unexpected(win_status::kFileNotFound);
  auto host = shared_->context.map_windows_path(hive_file);
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) return std::unexpected(win_status::kFileNotFound);
  auto connection = open_connection(*host, false);
  if (!connection) return std::unexpected(win_status::kInvalidData);
  std::optional<Location> root;
  {
    std::lock_guard lock(connection->mutex);
    root = Tables(*connection).hive_root(kAppHiveRoot);
  }
  if (!root) return std::unexpected(win_status::kInvalidData);
  return std::make_unique<StandinKey>(shared_, connection, std::move(*root), access);
}

bool StandinRegistry::create_app_hive(const std::filesystem::path& file, const platform::host::Clock& clock) {
  auto connection = open_connection(file, true);
  if (!connection) return false;
  std::lock_guard lock(connection->mutex);
  Tables tables(*connection);
  if (tables.hive_root(kAppHiveRoot)) return true;
  return tables.insert_key(0, kAppHiveRoot, filetime_of(clock.wall_now())).has_value();
}

bool StandinRegistry::inject_fault(const RegistryFault& fault) {
  std::lock_guard lock(shared_->main->mutex);
  auto stmt = shared_->main->db.prepare("INSERT INTO registry_faults(path, value, operation, code) VALUES(?, ?, ?, ?)");
  stmt.bind(1, registry_name_fold(join_key_path(split_key_path(fault.key_path))));
  if (fault.value_name) {
    stmt.bind(2, registry_name_fold(*fault.value_name));
  } else {
    stmt.bind_null(2);
  }
  stmt.bind(3, fault.operation).bind(4, static_cast<std::int64_t>(fault.code));
  return stmt.step() == SQLITE_DONE;
}

std::vector<RegistryFault> StandinRegistry::faults() const {
  std::vector<RegistryFault> out;
  std::lock_guard lock(shared_->main->mutex);
  auto stmt = shared_->main->db.prepare("SELECT path, value, operation, code FROM registry_faults ORDER BY rowid");
  while (stmt.step() == SQLITE_ROW) {
    RegistryFault fault;
    fault.key_path = stmt.column_text(0);
    if (!stmt.column_is_null(1)) fault.value_name = stmt.column_text(1);
    fault.operation = stmt.column_text(2);
    fault.code = static_cast<WinStatus>(stmt.column_int(3));
    out.push_back(std::move(fault));
  }
  return out;
}

bool StandinRegistry::set_last_write_time(RegistryRoot root, std::string_view path, RegistryView view,
                                          std::uint64_t filetime) {
  auto start = start_at_root(*shared_, root, path, {.view = view});
  if (!start) return false;
  std::lock_guard lock(start->connection->mutex);
  Tables tables(*start->connection);
  auto found =
      tables.resolve(start->base, with_redirect(start->base.components, std::move(start->relative), view), true);
  return found && tables.touch(found->id, filetime) == SQLITE_DONE;
}

std::optional<std::string> StandinRegistry::change_token() {
  std::lock_guard lock(shared_->main->mutex);
  auto stmt = shared_->main->db.prepare("SELECT database, counter FROM registry_changes WHERE id = 1");
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  // The user's SID decides what HKEY_CURRENT_USER reads, so registries over the
  // same database for different users never share a token.
  return stmt.column_text(0) + ":" + shared_->context.user_sid + ":" + std::to_string(stmt.column_int(1));
}

bool StandinRegistry::clear_faults() {
  std::lock_guard lock(shared_->main->mutex);
  return shared_->main->db.exec("DELETE FROM registry_faults") == SQLITE_OK;
}

}  // namespace quillmere::platform::windows::api::standin
