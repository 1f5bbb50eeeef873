#include "core/shared/operations/operation_coordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/shared/log/logger.h"
#include "platform/error/io_error.h"
#include "platform/host/lock_file.h"
#include "platform/host/paths.h"

namespace quillmere::core::shared::operations {

using error::CoreError;
using error::CoreErrorCode;
using platform::host::LockFile;
using platform::host::LockMode;

namespace detail {

struct Operation {
  std::uint64_t id = 0;
  OperationKind kind{};
  std::stop_source stop;
  std::atomic<OperationStatus> status{OperationStatus::failed};
  platform::host::MonotonicTime started;
  std::vector<LockFile> locks;
};

struct CoordinatorState {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Operation>> active;
  std::deque<std::shared_ptr<Operation>> queue;
  RuntimeFolderProvider runtime_folder;
  std::shared_ptr<OperationNoteBook> notes;
  platform::host::MonotonicClock steady;
};

}  // namespace detail

namespace {

constexpr std::string_view kOperationsLogTarget = "quillmere_core::shared::operations";

using detail::CoordinatorState;
using detail::Operation;

// Ids grow across every coordinator of the process, so later operations always
// carry larger ids.
std::uint64_t next_operation_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool can_start(const CoordinatorState& state, const Operation& operation) {
  const auto claims = operation_kind_claims(operation.kind);
  for (const auto& other : state.active) {
    if (claims_conflict(claims, operation_kind_claims(other->kind))) {
      return false;
    }
  }
  for (const auto& other : state.queue) {
    if (other.get() == &operation) {
      return true;
    }
    if (claims_conflict(claims, operation_kind_claims(other->kind))) {
      return false;  // an earlier waiter for the same resource goes first
    }
  }
  return true;
}

std::string_view status_name(OperationStatus status) {
  switch (status) {
    case OperationStatus::completed:
      return "completed";
    case OperationStatus::deferred:
      return "deferred";
    case OperationStatus::failed:
      return "failed";
  }
  return "failed";
}

// Takes the lock file of the kind and of every claimed resource, each without
// waiting: another process holding one means this operation is busy.
std::expected<std::vector<LockFile>, CoreError> take_lock_files(const std::filesystem::path& folder,
                                                                OperationKind kind) {
  const std::error_code ec = platform::host::create_private_directories(folder);
  if (ec) {
    return std::unexpected(error::core_error_from_platform_error(
        platform::error::platform_error_from_io("create operation lock folder", ec)));
  }
  struct Wanted {
    std::string file;
    LockMode mode;
    std::string_view name;
  };
  std::vector<Wanted> wanted;
  wanted.push_back(
      {fmt::format("operation-{}.lock", operation_kind_name(kind)), LockMode::Exclusive, operation_kind_name(kind)});
  for (const ResourceClaim& claim : operation_kind_claims(kind)) {
    wanted.push_back({fmt::format("resource-{}.lock", operation_resource_name(claim.resource)),
                      claim.mode == ClaimMode::Shared ? LockMode::Shared : LockMode::Exclusive,
                      operation_resource_name(claim.resource)});
  }
  std::vector<LockFile> locks;
  for (const Wanted& item : wanted) {
    auto lock = LockFile::try_lock(folder / item.file, item.mode);
    if (!lock) {
      return std::unexpected(error::core_error_from_platform_error(lock.error().platform_error()));
    }
    if (!lock->has_value()) {
      return std::unexpected(error::make_core_error(
          CoreErrorCode::OperationBusy, fmt::format("another Quillmere process holds the lock of {}", item.name)));
    }
    locks.push_back(std::move(**lock));
  }
  return locks;
}

void remove_active(CoordinatorState& state, const Operation* operation) {
  std::erase_if(state.active, [operation](const auto& item) { return item.get() == operation; });
}

}  // namespace

OperationGuard::OperationGuard(std::shared_ptr<CoordinatorState> coordinator, std::shared_ptr<Operation> operation)
    : coordinator_(std::move(coordinator)), operation_(std::move(operation)) {}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    finish();
    coordinator_ = std::move(other.coordinator_);
    operation_ = std::move(other.operation_);
  }
  return *this;
}

OperationGuard::~OperationGuard() { finish(); }

std::uint64_t OperationGuard::operation_id() const noexcept { return operation_->id; }
std::stop_token OperationGuard::cancellation_token() const noexcept { return operation_->stop.get_token(); }
bool OperationGuard::is_cancelled() const noexcept { return operation_->stop.stop_requested(); }
void OperationGuard::mark_completed() noexcept { operation_->status.store(OperationStatus::completed); }
void OperationGuard::mark_deferred() noexcept { operation_->status.store(OperationStatus::deferred); }

void OperationGuard::finish() noexcept {
  if (!operation_ || !coordinator_) {
    return;
  }
  const auto operation = std::exchange(operation_, nullptr);
  const auto coordinator = std::exchange(coordinator_, nullptr);
  // Lock files go before the claim, so a waiter of this process that starts
  // next never finds our own lock still held.
  operation->locks.clear();
  {
    std::lock_guard lock(coordinator->mutex);
    remove_active(*coordinator, operation.get());
  }
  coordinator->wake.notify_all();

  const bool cancelled = operation->stop.stop_requested();
  OperationStatus status = operation->status.load();
  const std::string_view status_text =
      (status == OperationStatus::failed && cancelled) ? "cancelled" : status_name(status);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(coordinator->steady() - operation->started);
  try {
    log::info(kOperationsLogTarget, "operation_finished",
              {{"operation_id", operation->id},
               {"operation_kind", operation_kind_name(operation->kind)},
               {"status", status_text},
               {"cancelled", cancelled},
               {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())}});
  } catch (...) {
    // A log line that cannot be written must not turn the release into a crash.
  }
}

OperationCoordinator::OperationCoordinator(RuntimeFolderProvider runtime_folder, platform::host::MonotonicClock steady)
    : state_(std::make_shared<CoordinatorState>()) {
  state_->runtime_folder = std::move(runtime_folder);
  state_->steady = std::move(steady);
}

OperationCoordinator::OperationCoordinator(std::filesystem::path runtime_folder, platform::host::MonotonicClock steady)
    : OperationCoordinator(
          RuntimeFolderProvider([folder = std::move(runtime_folder)]()
                                    -> std::expected<std::filesystem::path, CoreError> { return folder; }),
          std::move(steady)) {}

void OperationCoordinator::set_runtime_folder_provider(RuntimeFolderProvider runtime_folder) {
  std::lock_guard lock(state_->mutex);
  state_->runtime_folder = std::move(runtime_folder);
}

void OperationCoordinator::keep_notes_in(std::shared_ptr<OperationNoteBook> notes) {
  std::lock_guard lock(state_->mutex);
  state_->notes = std::move(notes);
}

std::shared_ptr<OperationNoteBook> OperationCoordinator::notes() const {
  std::lock_guard lock(state_->mutex);
  return state_->notes;
}

std::expected<OperationGuard, CoreError> OperationCoordinator::begin_operation(OperationKind kind) {
  RuntimeFolderProvider provider;
  {
    std::lock_guard lock(state_->mutex);
    provider = state_->runtime_folder;
  }
  if (!provider) {
    return std::unexpected(error::storage_paths_not_configured_core_error());
  }
  auto folder = provider();
  if (!folder) {
    return std::unexpected(folder.error());
  }

  auto operation = std::make_shared<Operation>();
  operation->kind = kind;
  {
    std::unique_lock lock(state_->mutex);
    const auto same_kind = [kind](const auto& item) { return item->kind == kind; };
    auto existing = std::find_if(state_->active.begin(), state_->active.end(), same_kind);
    std::shared_ptr<Operation> other = existing != state_->active.end() ? *existing : nullptr;
    if (!other) {
      auto queued = std::find_if(state_->queue.begin(), state_->queue.end(), same_kind);
      other = queued != state_->queue.end() ? *queued : nullptr;
    }
    if (other) {
      return std::unexpected(error::make_core_error(
          CoreErrorCode::OperationBusy, fmt::format("another Quillmere operation is already running: {} ({})",
                                                    operation_kind_name(kind), other->id)));
    }
    operation->id = next_operation_id();
    state_->queue.push_back(operation);
    state_->wake.wait(lock, [&] { return operation->stop.stop_requested() || can_start(*state_, *operation); });
    std::erase(state_->queue, operation);
    if (operation->stop.stop_requested()) {
      lock.unlock();
      state_->wake.notify_all();  // those queued behind us may now go
      return std::unexpected(error::operation_cancelled_core_error());
    }
    operation->started = state_->steady();
    state_->active.push_back(operation);
  }

  auto locks = take_lock_files(*folder, kind);
  if (!locks) {
    {
      std::lock_guard lock(state_->mutex);
      remove_active(*state_, operation.get());
    }
    state_->wake.notify_all();
    return std::unexpected(std::move(locks.error()));
  }
  operation->locks = std::move(*locks);
  log::info(kOperationsLogTarget, "operation_started",
            {{"operation_id", operation->id}, {"operation_kind", operation_kind_name(kind)}});
  return OperationGuard(state_, std::move(operation));
}

void OperationCoordinator::cancel_operation_of_kind(OperationKind kind) {
  // A cancel always reaches the tables: the mutex has no broken state, and every section under it
  // changes them by single container steps that an exception leaves whole (the claim checks are
  // noexcept), so there is no unusable coordinator to report.
  std::shared_ptr<Operation> target;
  {
    std::lock_guard lock(state_->mutex);
    const auto same_kind = [kind](const auto& item) { return item->kind == kind; };
    auto active = std::find_if(state_->active.begin(), state_->active.end(), same_kind);
    if (active != state_->active.end()) {
      target = *active;
    } else {
      auto queued = std::find_if(state_->queue.begin(), state_->queue.end(), same_kind);
      if (queued != state_->queue.end()) {
        target = *queued;
      }
    }
    if (!target) {
      return;
    }
    target->stop.request_stop();
  }
  state_->wake.notify_all();
  log::info(kOperationsLogTarget, "operation_cancel_requested",
            {{"operation_id", target->id}, {"operation_kind", operation_kind_name(kind)}});
}

std::size_t OperationCoordinator::queued_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t OperationCoordinator::active_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->active.size();
}

std::expected<OperationGuard, CoreError> begin_operation_on(OperationCoordinator* coordinator, OperationKind kind) {
  if (coordinator == nullptr) return std::unexpected(error::storage_paths_not_configured_core_error());
  return coordinator->begin_operation(kind);
}

void cancel_operation_on(OperationCoordinator* coordinator, OperationKind kind) {
  if (coordinator != nullptr) coordinator->cancel_operation_of_kind(kind);
}

std::shared_ptr<OperationNoteBook> notes_of(const OperationCoordinator* coordinator) {
  return coordinator != nullptr ? coordinator->notes() : nullptr;
}

std::stop_token clone_operation_cancellation_flag(const OperationGuard& guard) { return guard.cancellation_token(); }

std::expected<void, CoreError> ensure_operation_not_cancelled(const OperationGuard& guard) {
  if (guard.is_cancelled()) {
    return std::unexpected(error::operation_cancelled_core_error());
  }
  return {};
}

void mark_operation_completed(OperationGuard& guard) { guard.mark_completed(); }
void mark_operation_deferred(OperationGuard& guard) { guard.mark_deferred(); }

}  // namespace quillmere::core::shared::operations
