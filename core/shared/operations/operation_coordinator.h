#pragma once

// The registry of long operations. One operation per kind at a time (a second
// is refused as busy); an operation whose resource claims conflict with a
// running one waits in first-in-first-out order; lock files in the runtime
// folder keep a second process of ours out; operations are cancelled by kind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_kind.h"
#include "core/shared/operations/operation_notes.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::shared::operations {

enum class OperationStatus : std::uint8_t { failed, completed, deferred };

namespace detail {
struct Operation;
struct CoordinatorState;
}  // namespace detail

// The registration of one running operation. Releasing it (destruction or
// move-assignment over it) ends the operation: its lock files and claims are
// released, queued operations are woken and "operation_finished" is logged.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

  [[nodiscard]] std::uint64_t operation_id() const noexcept;
  // A token that reports cancellation of this operation; cheap to copy into workers.
  [[nodiscard]] std::stop_token cancellation_token() const noexcept;
  [[nodiscard]] bool is_cancelled() const noexcept;
  void mark_completed() noexcept;
  void mark_deferred() noexcept;

 private:
  friend class OperationCoordinator;
  OperationGuard(std::shared_ptr<detail::CoordinatorState> coordinator, std::shared_ptr<detail::Operation> operation);
  void finish() noexcept;

  std::shared_ptr<detail::CoordinatorState> coordinator_;
  std::shared_ptr<detail::Operation> operation_;
};

// Gives the runtime folder for lock files, or the error that makes every
// operation fail (for example storage paths that are not configured yet).
using RuntimeFolderProvider = std::function<std::expected<std::filesystem::path, error::CoreError>()>;

class OperationCoordinator {
 public:
  // An operation's elapsed time, which its "operation_finished" line gives, is measured on `steady`
  // (the program's).
  OperationCoordinator(RuntimeFolderProvider runtime_folder, platform::host::MonotonicClock steady);
  OperationCoordinator(std::filesystem::path runtime_folder, platform::host::MonotonicClock steady);

  // Registers an operation. Fails with OperationBusy when an operation of the
  // kind is active or queued, or when another process holds a lock file of the
  // kind or of a claimed resource; with OperationCancelled when it is cancelled
  // while queued. Blocks while it waits behind conflicting claims.
  [[nodiscard]] std::expected<OperationGuard, error::CoreError> begin_operation(OperationKind kind);

  // Cancels the active operation of the kind, else the first queued one, and
  // wakes the queue. Returns at once; does nothing when there is none.
  void cancel_operation_of_kind(OperationKind kind);

  void set_runtime_folder_provider(RuntimeFolderProvider runtime_folder);

  // From now on runs note themselves in `notes` (none: runs are not noted).
  void keep_notes_in(std::shared_ptr<OperationNoteBook> notes);
  [[nodiscard]] std::shared_ptr<OperationNoteBook> notes() const;

  [[nodiscard]] std::size_t queued_count() const;
  [[nodiscard]] std::size_t active_count() const;

 private:
  std::shared_ptr<detail::CoordinatorState> state_;
};

// The program builds one coordinator at start and hands it to every area. An area that was
// handed none refuses each operation as a program without configured folders does, and has
// nothing to cancel.
[[nodiscard]] std::expected<OperationGuard, error::CoreError> begin_operation_on(OperationCoordinator* coordinator,
                                                                                 OperationKind kind);
void cancel_operation_on(OperationCoordinator* coordinator, OperationKind kind);
// The coordinator's note book; none without a coordinator.
[[nodiscard]] std::shared_ptr<OperationNoteBook> notes_of(const OperationCoordinator* coordinator);
[[nodiscard]] std::stop_token clone_operation_cancellation_flag(const OperationGuard& guard);
[[nodiscard]] std::expected<void, error::CoreError> ensure_operation_not_cancelled(const OperationGuard& guard);
void mark_operation_completed(OperationGuard& guard);
void mark_operation_deferred(OperationGuard& guard);

}  // namespace quillmere::core::shared::operations
