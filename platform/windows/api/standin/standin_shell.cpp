#include "platform/windows/api/standin/standin_shell.h"

#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {
namespace {

constexpr std::string_view kShellSchema = R"sql(
CREATE TABLE IF NOT EXISTS shell_opened(seq INTEGER PRIMARY KEY, target TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shell_faults(operation TEXT PRIMARY KEY, code INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shell_broadcasts(seq INTEGER PRIMARY KEY, area TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shell_handlers(scheme TEXT PRIMARY KEY);
)sql";

// Schemes compare without regard to ASCII case, as the shell's associations do.
std::string scheme_key(std::string_view scheme) {
  std::string key(scheme);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The store's mutex is held by the caller.
bool has_handler(MachineStore& store, std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto stmt = store.db.prepare("SELECT 1 FROM shell_handlers WHERE scheme = ?");
  stmt.bind(1, scheme_key(target.substr(0, colon)));
  return stmt.step() == SQLITE_ROW;
}

// The one text column the query selects, row by row.
std::vector<std::string> text_rows(MachineStore& store, const char* query) {
  std::vector<std::string> out;
  auto stmt = store.db.prepare(query);
  while (stmt.step() == SQLITE_ROW) out.push_back(stmt.column_text(0));
  return out;
}

bool insert_opened(MachineStore& store, std::string_view target) {
  auto stmt = store.db.prepare("INSERT INTO shell_opened(target) VALUES(?)");
  stmt.bind(1, target);
  return stmt.step() == SQLITE_DONE;
}

// The store's mutex is held by the callers.
std::optional<WinStatus> stored_failure(MachineStore& store, std::string_view operation) {
  auto stmt = store.db.prepare("SELECT code FROM shell_faults WHERE operation = ?");
  stmt.bind(1, operation);
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<WinStatus>(stmt.column_int(0));
}

std::optional<WinStatus> stored_open_failure(MachineStore& store) { return stored_failure(store, "open"); }

bool store_failure(MachineStore& store, std::string_view operation, std::optional<WinStatus> status) {
  if (!status) {
    auto stmt = store.db.prepare("DELETE FROM shell_faults WHERE operation = ?");
    stmt.bind(1, operation);
    return stmt.step() == SQLITE_DONE;
  }
  auto stmt = store.db.prepare("INSERT OR REPLACE INTO shell_faults(operation, code) VALUES(?, ?)");
  stmt.bind(1, operation);
  stmt.bind(2, static_cast<std::int64_t>(*status));
  return stmt.step() == SQLITE_DONE;
}

}  // namespace

StandinShell::StandinShell(std::shared_ptr<MachineStore> store) : store_(std::move(store)) {
  std::lock_guard lock(store_->mutex);
  store_->db.exec(kShellSchema);
}

WinStatus StandinShell::open_with_default_handler(std::string_view target) {
  std::lock_guard lock(store_->mutex);
  if (auto failure = stored_open_failure(*store_)) return *failure;
  if (!has_handler(*store_, target)) return shell_status::kNoAssociation;
  return insert_opened(*store_, target) ? win_status::kSuccess : win_status::kGenFailure;
}

bool StandinShell::record_opened(std::string_view target) {
  std::lock_guard lock(store_->mutex);
  return insert_opened(*store_, target);
}

bool StandinShell::add_handler(std::string_view scheme) {
  if (scheme.empty() || scheme.find(':') != std::string_view::npos) return false;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR IGNORE INTO shell_handlers(scheme) VALUES(?)");
  stmt.bind(1, scheme_key(scheme));
  return stmt.step() == SQLITE_DONE;
}

std::vector<std::string> StandinShell::handlers() const {
  std::lock_guard lock(store_->mutex);
  return text_rows(*store_, "SELECT scheme FROM shell_handlers ORDER BY scheme");
}

std::vector<std::string> StandinShell::opened() const {
  std::lock_guard lock(store_->mutex);
  return text_rows(*store_, "SELECT target FROM shell_opened ORDER BY seq");
}

bool StandinShell::set_open_failure(std::optional<WinStatus> status) {
  std::lock_guard lock(store_->mutex);
  return store_failure(*store_, "open", status);
}

WinStatus StandinShell::admit_program_execution(std::string_view /*program*/) {
  std::lock_guard lock(store_->mutex);
  return stored_failure(*store_, "execute").value_or(win_status::kSuccess);
}

bool StandinShell::set_execute_failure(std::optional<WinStatus> status) {
  std::lock_guard lock(store_->mutex);
  return store_failure(*store_, "execute", status);
}

std::optional<WinStatus> StandinShell::open_failure() const {
  std::lock_guard lock(store_->mutex);
  return stored_open_failure(*store_);
}

bool StandinShell::broadcast_setting_change(std::string_view area) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT INTO shell_broadcasts(area) VALUES(?)");
  stmt.bind(1, area);
  const bool recorded = stmt.step() == SQLITE_DONE;
  return recorded && !stored_failure(*store_, "broadcast");
}

std::vector<std::string> StandinShell::broadcasts() const {
  std::lock_guard lock(store_->mutex);
  return text_rows(*store_, "SELECT area FROM shell_broadcasts ORDER BY seq");
}

bool StandinShell::set_broadcast_failure(bool failing) {
  std::lock_guard lock(store_->mutex);
  return store_failure(*store_, "broadcast", failing ? std::optional<WinStatus>(win_status::kGenFailure) : std::nullopt);
}

}  // namespace quillmere::platform::windows::api::standin
