#include "platform/windows/api/standin/standin_clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {
namespace {

constexpr std::string_view kClipboardSchema = R"sql(
CREATE TABLE IF NOT EXISTS clipboard_state(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clipboard_faults(operation TEXT PRIMARY KEY, code INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS clipboard_history(seq INTEGER PRIMARY KEY, id TEXT NOT NULL, pinned INTEGER NOT NULL,
                                             text TEXT NOT NULL DEFAULT '');
)sql";

std::string new_owner_id() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(::getpid()) + ":" + std::to_string(++counter);
}

// The store's mutex is held by the callers of these.
std::string state(MachineStore& store, std::string_view name, std::string_view fallback) {
  auto stmt = store.db.prepare("SELECT value FROM clipboard_state WHERE name = ?");
  stmt.bind(1, name);
  return stmt.step() == SQLITE_ROW ? stmt.column_text(0) : std::string(fallback);
}

bool set_state(MachineStore& store, std::string_view name, std::string_view value) {
  auto stmt = store.db.prepare("INSERT OR REPLACE INTO clipboard_state(name, value) VALUES(?, ?)");
  stmt.bind(1, name).bind(2, value);
  return stmt.step() == SQLITE_DONE;
}

std::optional<std::int64_t> fault(MachineStore& store, std::string_view operation) {
  auto stmt = store.db.prepare("SELECT code FROM clipboard_faults WHERE operation = ?");
  stmt.bind(1, operation);
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return stmt.column_int(0);
}

bool bump_sequence(MachineStore& store) {
  const auto next = std::stoull(state(store, "sequence", "0")) + 1;
  return set_state(store, "sequence", std::to_string(static_cast<std::uint32_t>(next)));
}

}  // namespace

std::string_view clipboard_history_status_name(ClipboardHistoryStatus status) noexcept {
  switch (status) {
    case ClipboardHistoryStatus::Success:
      return "enabled";
    case ClipboardHistoryStatus::AccessDenied:
      return "accessDenied";
    case ClipboardHistoryStatus::Disabled:
      break;
  }
  return "disabled";
}

std::optional<ClipboardHistoryStatus> parse_clipboard_history_status(std::string_view name) noexcept {
  for (auto status :
       {ClipboardHistoryStatus::Success, ClipboardHistoryStatus::AccessDenied, ClipboardHistoryStatus::Disabled}) {
    if (clipboard_history_status_name(status) == name) return status;
  }
  return std::nullopt;
}

StandinClipboard::StandinClipboard(std::shared_ptr<MachineStore> store, platform::host::Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)), owner_id_(new_owner_id()) {
  std::lock_guard lock(store_->mutex);
  store_->db.exec(kClipboardSchema);
}

WinStatus StandinClipboard::open() {
  std::lock_guard lock(store_->mutex);
  if (auto code = fault(*store_, "open")) return static_cast<WinStatus>(*code);
  const std::string owner = state(*store_, "owner", "");
  if (!owner.empty() && owner != owner_id_) return win_status::kAccessDenied;
  return set_state(*store_, "owner", owner_id_) ? 0 : win_status::kGenFailure;
}

WinStatus StandinClipboard::empty() {
  std::lock_guard lock(store_->mutex);
  if (state(*store_, "owner", "") != owner_id_) return clipboard_status::kClipboardNotOpen;
  if (auto code = fault(*store_, "empty")) return static_cast<WinStatus>(*code);
  return set_state(*store_, "formats", "0") && bump_sequence(*store_) ? 0 : win_status::kGenFailure;
}

WinStatus StandinClipboard::close() {
  std::lock_guard lock(store_->mutex);
  if (state(*store_, "owner", "") != owner_id_) return clipboard_status::kClipboardNotOpen;
  // A failed close still gives the clipboard up, as the caller cannot try again usefully.
  const auto code = fault(*store_, "close");
  if (!set_state(*store_, "owner", "")) return win_status::kGenFailure;
  return code ? static_cast<WinStatus>(*code) : 0;
}

std::int32_t StandinClipboard::count_formats() {
  std::lock_guard lock(store_->mutex);
  return std::stoi(state(*store_, "formats", "0"));
}

std::uint32_t StandinClipboard::sequence_number() {
  std::lock_guard lock(store_->mutex);
  return static_cast<std::uint32_t>(std::stoull(state(*store_, "sequence", "0")));
}

ComResult<ClipboardHistoryItems> StandinClipboard::history_items() {
  std::lock_guard lock(store_->mutex);
  if (auto code = fault(*store_, "historyItems")) return std::unexpected(static_cast<HResult>(*code));
  ClipboardHistoryItems items;
  items.status = parse_clipboard_history_status(state(*store_, "historyStatus", "enabled"))
                     .value_or(ClipboardHistoryStatus::Disabled);
  if (items.status != ClipboardHistoryStatus::Success) return items;
  auto stmt = store_->db.prepare("SELECT id, text FROM clipboard_history ORDER BY seq DESC");
  while (stmt.step() == SQLITE_ROW) items.items.push_back({stmt.column_text(0), stmt.column_text(1)});
  return items;
}

ComResult<bool> StandinClipboard::clear_history() {
  std::lock_guard lock(store_->mutex);
  if (auto code = fault(*store_, "clearHistory")) return std::unexpected(static_cast<HResult>(*code));
  if (state(*store_, "historyStatus", "enabled") != "enabled") return false;
  return store_->db.exec("DELETE FROM clipboard_history WHERE pinned = 0") == SQLITE_OK;
}

namespace {

// Waits as the history's answer would take, at most `wait_limit`; whether it answered in time.
bool wait_for_history(const platform::host::Clock& clock, std::chrono::milliseconds delay,
                      std::chrono::milliseconds wait_limit) {
  if (delay <= std::chrono::milliseconds::zero()) return true;
  clock.pause(std::min(delay, wait_limit));
  return delay <= wait_limit;
}

}  // namespace

ComResult<ClipboardHistoryItems> StandinClipboard::history_items_within(std::chrono::milliseconds wait_limit) {
  if (!wait_for_history(clock_, history_delay(), wait_limit)) return std::unexpected(hresult::kTimeout);
  return history_items();
}

ComResult<bool> StandinClipboard::clear_history_within(std::chrono::milliseconds wait_limit) {
  if (!wait_for_history(clock_, history_delay(), wait_limit)) return std::unexpected(hresult::kTimeout);
  return clear_history();
}

bool StandinClipboard::set_history_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(store_->mutex);
  return set_state(*store_, "historyDelayMs", std::to_string(delay.count()));
}

std::chrono::milliseconds StandinClipboard::history_delay() const {
  std::lock_guard lock(store_->mutex);
  return std::chrono::milliseconds(std::stoll(state(*store_, "historyDelayMs", "0")));
}

bool StandinClipboard::set_content(std::int32_t formats) {
  std::lock_guard lock(store_->mutex);
  return set_state(*store_, "formats", std::to_string(formats)) && bump_sequence(*store_);
}

bool StandinClipboard::set_sequence_number(std::uint32_t sequence) {
  std::lock_guard lock(store_->mutex);
  return set_state(*store_, "sequence", std::to_string(sequence));
}

bool StandinClipboard::add_history_item(const ClipboardHistoryEntry& entry) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT INTO clipboard_history(id, pinned, text) VALUES(?, ?, ?)");
  stmt.bind(1, entry.id).bind(2, static_cast<std::int64_t>(entry.pinned)).bind(3, entry.text);
  return stmt.step() == SQLITE_DONE;
}

std::vector<ClipboardHistoryEntry> StandinClipboard::history() const {
  std::lock_guard lock(store_->mutex);
  std::vector<ClipboardHistoryEntry> out;
  auto stmt = store_->db.prepare("SELECT id, pinned, text FROM clipboard_history ORDER BY seq");
  while (stmt.step() == SQLITE_ROW) out.push_back({stmt.column_text(0), stmt.column_int(1) != 0, stmt.column_text(2)});
  return out;
}

bool StandinClipboard::set_history_status(ClipboardHistoryStatus status) {
  std::lock_guard lock(store_->mutex);
  return set_state(*store_, "historyStatus", clipboard_history_status_name(status));
}

ClipboardHistoryStatus StandinClipboard::history_status() const {
  std::lock_guard lock(store_->mutex);
  return parse_clipboard_history_status(state(*store_, "historyStatus", "enabled"))
      .value_or(ClipboardHistoryStatus::Disabled);
}

bool StandinClipboard::set_fault(std::string_view operation, std::int64_t code) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR REPLACE INTO clipboard_faults(operation, code) VALUES(?, ?)");
  stmt.bind(1, operation).bind(2, code);
  return stmt.step() == SQLITE_DONE;
}

std::map<std::string, std::int64_t> StandinClipboard::faults() const {
  std::lock_guard lock(store_->mutex);
  std::map<std::string, std::int64_t> out;
  auto stmt = store_->db.prepare("SELECT operation, code FROM clipboard_faults");
  while (stmt.step() == SQLITE_ROW) out[stmt.column_text(0)] = stmt.column_int(1);
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
