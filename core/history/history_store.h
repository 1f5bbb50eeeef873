#pragma once

// The operation history: at most 100 records, newest first, in "history.json"
// in the application data folder.
//
// Every operation holds a process-wide mutex and then an exclusive lock on
// "history.lock" in the runtime folder for its whole read-modify-write cycle,
// so threads and other running instances never interleave. Both waits are
// bounded: a history that stays locked fails with a Persistence error instead
// of hanging the caller. Writes go through a temporary file of their own
// ("history.json.tmp-" and a made-up suffix, created exclusively), flushed, then
// renamed over the document. A document that cannot be read as a current
// history (or one larger than 64 MiB, which is not read) is moved aside to
// "history.invalid.json" and counts as empty; the five newest earlier ones are
// kept under timestamped names.
//
// All operations block on file I/O and the locks: call them from worker
// threads or the blocking-task pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/history/operation_record.h"
#include "core/shared/error/core_error.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/clock.h"

namespace quillmere::core::history {

using HistoryError = shared::error::CoreError;

struct HistoryFolders {
  std::filesystem::path data;     // holds "history.json" and its siblings
  std::filesystem::path runtime;  // holds "history.lock"
};

// Answers the folders, or "application storage paths are not configured".
using HistoryFolderSource = std::function<std::expected<HistoryFolders, HistoryError>()>;

inline constexpr std::chrono::milliseconds kDefaultHistoryLockTimeout{15'000};
// A document above this size is set aside unread, like any other unusable one.
inline constexpr std::uint64_t kMaxHistoryDocumentBytes = 64ULL * 1024 * 1024;
// Timestamped earlier quarantines kept beside "history.invalid.json"; older ones are removed.
inline constexpr std::size_t kKeptPreservedHistoryQuarantines = 5;

struct HistoryStoreOptions {
  HistoryStoreOptions(HistoryFolderSource folders_in, platform::host::Clock clock_in)
      : folders(std::move(folders_in)), clock(std::move(clock_in)) {}

  HistoryFolderSource folders;
  // The program's clock: the lock wait's deadline and its pauses, and the stamp of a set-aside
  // document whose own time cannot be read. No default: every store is handed one.
  platform::host::Clock clock;
  // The longest wait for the mutex and the lock file together.
  std::chrono::milliseconds lock_timeout = kDefaultHistoryLockTimeout;
  std::uint64_t max_document_bytes = kMaxHistoryDocumentBytes;
  // Called after the temporary file is written and flushed, just before it
  // replaces the document. Lets tests interrupt a write at its most fragile point.
  std::function<void()> before_replace;
};

class HistoryStore {
 public:
  explicit HistoryStore(HistoryStoreOptions options);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // The stored records, newest first; an absent or unusable document lists empty.
  [[nodiscard]] std::expected<std::vector<OperationRecord>, HistoryError> list_records();
  // Puts a finished record first, keeping the newest 100.
  [[nodiscard]] std::expected<void, HistoryError> append_record(OperationRecord record);
  // Merges one deep-cleanup step into the stored record of its operation id
  // (or inserts it first when there is none) and moves that record to the front.
  [[nodiscard]] std::expected<void, HistoryError> merge_deep_cleanup_record(OperationRecord record);
  // Puts `record` in the place of the stored record of the same operation id, where it stands: a
  // record settled later than it was written. False, and nothing written, when no such record is
  // stored any more (cleared, or pushed out by newer ones).
  [[nodiscard]] std::expected<bool, HistoryError> replace_record(OperationRecord record);
  // Deletes "history.json"; leaves quarantined files and the lock file alone.
  [[nodiscard]] std::expected<void, HistoryError> clear_records();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The history in the program's folders (the document in the data folder, its lock file in the
// runtime folder): the options of the program's one store. Without folders every call fails.
[[nodiscard]] HistoryStoreOptions application_history_options(shared::storage_paths::StoragePaths storage,
                                                              platform::host::Clock clock);

// What an area answers for a record when it was handed no history: the program hands its store to
// every area, so only an area built without the program's services gets here, and it keeps nothing.
[[nodiscard]] std::unexpected<HistoryError> no_history_store();

// The two deep-cleanup steps merged into one record: each half from the new
// step when it has one, else the stored half; the earlier start, the later
// finish; totals and outcome derived again.
[[nodiscard]] std::expected<OperationRecord, HistoryError> merge_deep_cleanup_details(OperationRecord stored,
                                                                                      OperationRecord incoming);

}  // namespace quillmere::core::history
