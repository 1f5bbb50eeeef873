#pragma once

// The machine's own tables (beside the registry's), shared by its facilities.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/standin/sqlite_database.h"

namespace quillmere::platform::windows::api::standin {

// The key under which a table keeps a name compared without regard to ASCII
// case (environment variables, installer product codes): ASCII letters
// upper-cased, every other byte as it is.
[[nodiscard]] inline std::string ascii_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct MachineStore {
  explicit MachineStore(SqliteDatabase database) : db(std::move(database)) {}

  [[nodiscard]] std::optional<std::string> setting(std::string_view name) {
    std::lock_guard lock(mutex);
    auto stmt = db.prepare("SELECT value FROM machine_settings WHERE name = ?");
    stmt.bind(1, name);
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return stmt.column_text(0);
  }

  bool set_setting(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex);
    auto stmt = db.prepare("INSERT OR REPLACE INTO machine_settings(name, value) VALUES(?, ?)");
    stmt.bind(1, name).bind(2, value);
    return stmt.step() == SQLITE_DONE;
  }

  SqliteDatabase db;
  std::mutex mutex;
};

}  // namespace quillmere::platform::windows::api::standin
