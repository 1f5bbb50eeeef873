#pragma once

// What every area that changes something works with, built once by the program's services and
// handed to each area by reference: the coordinator that takes its operations (and keeps the
// program's note book), the history its records go to, the program's clock, the program's folders,
// the one view of what runs on the machine (and how a process is asked to close) that every area
// asks, and the one deleter every removal of user data goes through. The runner takes its wiring
// from here; an area never builds it.
//
// An area reads every time through `time()`, the program's one clock: its wall time
// (`time().wall_now()`, `time().unix_ms()`) stamps the records, its steady time (`time().now()`)
// times every time-out, wait and throttle, and its pause is the wait between a loop's looks. The
// process view is built on the same clock, so the closes' waits, the runner's progress and whatever
// else an area times all move together (and a test moves them all at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/filesystem/permanent_delete/deleter.h"
#include "core/history/history_store.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/clock.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::operations {

class AreaServices {
 public:
  // `time` is the program's clock; `processes` reads what runs, built on the same clock. `deleter`
  // is the program's one (with its journal): no area removes user data any other way.
  AreaServices(shared::operations::OperationCoordinator& coordinator, history::HistoryStore& history,
               platform::host::Clock time, shared::storage_paths::StoragePaths storage,
               platform::system_resources::ProcessView processes, filesystem::permanent_delete::Deleter deleter)
      : coordinator_(coordinator),
        history_(history),
        time_(std::move(time)),
        storage_(std::move(storage)),
        processes_(std::move(processes)),
        deleter_(std::move(deleter)) {}
  AreaServices(const AreaServices&) = delete;
  AreaServices& operator=(const AreaServices&) = delete;

  [[nodiscard]] shared::operations::OperationCoordinator& coordinator() const { return coordinator_; }
  [[nodiscard]] history::HistoryStore& history() const { return history_; }
  // The program's clock: steady time, wall time and the pause a loop takes between its looks.
  [[nodiscard]] const platform::host::Clock& time() const { return time_; }
  [[nodiscard]] const shared::storage_paths::StoragePaths& storage() const { return storage_; }
  [[nodiscard]] const platform::system_resources::ProcessView& processes() const { return processes_; }
  // Every removal of user data: its file system, its journal and the locations it refuses.
  [[nodiscard]] const filesystem::permanent_delete::Deleter& deleter() const { return deleter_; }

 private:
  shared::operations::OperationCoordinator& coordinator_;
  history::HistoryStore& history_;
  platform::host::Clock time_;
  shared::storage_paths::StoragePaths storage_;
  platform::system_resources::ProcessView processes_;
  filesystem::permanent_delete::Deleter deleter_;
};

}  // namespace quillmere::core::operations
