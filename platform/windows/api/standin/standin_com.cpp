#include "platform/windows/api/standin/standin_com.h"

#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {

StandinComRuntime::StandinComRuntime(std::shared_ptr<MachineStore> store) : store_(std::move(store)) {
  std::lock_guard lock(store_->mutex);
  store_->db.exec("CREATE TABLE IF NOT EXISTS com_faults(operation TEXT PRIMARY KEY, code INTEGER NOT NULL);");
}

HResult StandinComRuntime::initialize_multithreaded() { return initialize_failure().value_or(hresult::kOk); }

bool StandinComRuntime::set_initialize_failure(std::optional<HResult> failure) {
  std::lock_guard lock(store_->mutex);
  auto stmt = failure ? store_->db.prepare("INSERT OR REPLACE INTO com_faults(operation, code) VALUES('initialize', ?)")
                      : store_->db.prepare("DELETE FROM com_faults WHERE operation = 'initialize'");
  if (failure) stmt.bind(1, static_cast<std::int64_t>(*failure));
  return stmt.step() == SQLITE_DONE;
}

std::optional<HResult> StandinComRuntime::initialize_failure() const {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT code FROM com_faults WHERE operation = 'initialize'");
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<HResult>(stmt.column_int(0));
}

}  // namespace quillmere::platform::windows::api::standin
