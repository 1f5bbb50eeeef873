#pragma once

// An area's services for a test, built as the program builds its own: the folders below the
// test's folder, the coordinator over their runtime folder with the program's note book in their
// data folder (which fails the test when a step the runner calls ahead of time logs), the history
// store in them, a clock the test sets (until it does, the wall clock, which also stamps the
// files the test writes), and a view of the machine's processes that holds only those the test
// started (see own_processes_port), whose monotonic clock (the one the area's waits and throttles
// read) is the machine's until the test holds it, and the deleter on the host's file system whose
// journal is the program's file in the data folder. The test's folder lies where this machine's
// protected locations (the shared temporary folder) would refuse it, so the deleter protects none
// unless the test hands the host's (as the program's does) or its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/filesystem/permanent_delete/deleter.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_store.h"
#include "core/operations/area_services.h"
#include "core/operations/operation_notes.h"
#include "core/operations/operation_notes_test_support.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/system_resources/process_control.h"
#include "test_support/fake_clock.h"

namespace quillmere::core::operations::testing {

// The machine's processes as the program captures them and closes them, less every one this test
// did not start (directly or through a process it started): a program of the same name that the
// user, a browser test or another test binary runs beside this one is neither seen nor closed. Its
// pauses and time are `clock`'s (the test's, which it moves).
inline platform::system_resources::ProcessView own_processes_port(const platform::host::Clock& clock) {
  auto port = platform::system_resources::host_process_control_port(clock);
  port.capture_snapshot = [capture = port.capture_snapshot, self = port.current_pid] {
    auto snapshot = capture();
    if (!snapshot) return snapshot;
    std::set<std::uint32_t> ours{self};
    // A parent may be listed after its children: look again until no process joins.
    for (bool joined = true; joined;) {
      joined = false;
      for (const auto& process : *snapshot) {
        if (ours.contains(process.parent_pid) && ours.insert(process.identity.pid).second) joined = true;
      }
    }
    std::erase_if(*snapshot, [&](const platform::system_resources::ProcessControlRecord& process) {
      return process.identity.pid == self || !ours.contains(process.identity.pid);
    });
    return snapshot;
  };
  return port;
}

class AreaServicesForTests {
 public:
  // `folder` must be absolute (a test_support::TempFolder's path is). The deleter acts on `files`
  // (the host's, or one whose steps the test fails), which must outlive the services, and refuses
  // the locations `protection` names (none, or the host's for a test of the user's folders).
  explicit AreaServicesForTests(
      const std::filesystem::path& folder,
      const filesystem::permanent_delete::DeletionFileSystem& files =
          filesystem::permanent_delete::host_deletion_file_system(),
      filesystem::permanent_delete::ProtectionSource protection =
          [] { return shared::protected_paths::HostProtectionContext{}; })
      : storage_(shared::storage_paths::storage_paths_below(folder)),
        coordinator_([storage = storage_] { return storage.runtime_directory(); }, clock_.steady()),
        history_(refusable(history::application_history_options(storage_, clock_), refusal_)),
        journal_(std::make_shared<filesystem::permanent_delete::FileDeletionJournal>(
            *storage_.data_directory() / filesystem::permanent_delete::kStrandedDeletionsFileName)),
        area_(on_own_processes(
            coordinator_, history_, clock_, storage_,
            filesystem::permanent_delete::Deleter::reading(files, journal_, std::move(protection)))) {
    keep_program_notes(coordinator_, *storage_.data_directory());
    coordinator_.keep_notes_in(std::make_shared<QuietAheadOfTimeNoteBook>(coordinator_.notes()));
  }

  [[nodiscard]] const AreaServices& area() const { return area_; }
  [[nodiscard]] shared::operations::OperationCoordinator& coordinator() { return coordinator_; }
  [[nodiscard]] history::HistoryStore& history() { return history_; }
  [[nodiscard]] const shared::storage_paths::StoragePaths& storage() const { return storage_; }
  [[nodiscard]] std::filesystem::path data_directory() const { return *storage_.data_directory(); }
  [[nodiscard]] std::filesystem::path notes_folder() const { return operation_notes_folder(data_directory()); }
  // The file every deletion of the area notes its run in while the run lasts.
  [[nodiscard]] std::filesystem::path deletion_journal_file() const { return journal_->file(); }
  [[nodiscard]] const std::shared_ptr<filesystem::permanent_delete::FileDeletionJournal>& deletion_journal() const {
    return journal_;
  }
  // The clock the runs are stamped with, in Unix milliseconds.
  void set_now_ms(std::uint64_t now) { now_->store(now); }
  [[nodiscard]] std::uint64_t now_ms() const { return area_.time().unix_ms(); }
  // Stops the monotonic clock the area's waits and throttles read where it stands; from then on it
  // moves only when the test moves it, or by as much as a close of running applications sleeps
  // between its looks (which then takes no time: a close runs to its deadline at once).
  void hold_monotonic_clock() {
    monotonic_.set(std::chrono::steady_clock::now());
    holding_->store(true);
  }
  // Lets the monotonic clock be the machine's again.
  void release_monotonic_clock() { holding_->store(false); }
  void advance_monotonic_clock(std::chrono::steady_clock::duration by) { monotonic_.advance(by); }
  // Called each time the clock is read, for a test that acts at that moment.
  void when_clock_read(std::function<void()> read) { *read_ = std::move(read); }
  // Every later call of the history fails with `text`, as a full disk would make it; none takes
  // the history back.
  void refuse_history(std::optional<std::string> text) { *refusal_ = std::move(text); }

 private:
  static history::HistoryStoreOptions refusable(history::HistoryStoreOptions options,
                                                std::shared_ptr<std::optional<std::string>> refusal) {
    options.folders = [folders = std::move(options.folders),
                       refusal =
                           std::move(refusal)]() -> std::expected<history::HistoryFolders, history::HistoryError> {
      if (*refusal) {
        return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::Persistence, **refusal));
      }
      return folders();
    };
    return options;
  }

  // Wall time: the one the test set, else the machine's (which also stamps the files the test
  // writes). Steady time and pauses: the machine's until the test holds the clock, then the held one,
  // which a pause moves on at once.
  static platform::host::Clock test_clock(const test_support::FakeSteadyClock& held,
                                          std::shared_ptr<std::atomic<bool>> holding,
                                          std::shared_ptr<std::atomic<std::uint64_t>> now,
                                          std::shared_ptr<std::function<void()>> read) {
    const auto machine = platform::host::machine_clock();
    return platform::host::Clock(
        [held = held.function(), holding, steady = machine.steady()] { return holding->load() ? held() : steady(); },
        [now = std::move(now), read = std::move(read), wall = machine.wall()] {
          if (*read) (*read)();
          const auto set = now->load();
          return set != 0 ? platform::host::WallTime{std::chrono::milliseconds{set}} : wall();
        },
        [clock = held, holding, machine](std::chrono::nanoseconds by, std::stop_token stop) mutable {
          if (!holding->load()) return machine.pause(by, std::move(stop));
          if (stop.stop_requested()) return false;
          clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(by));
          return true;
        });
  }

  // The area over the test's own processes, whose pauses and time are the area's clock.
  static AreaServices on_own_processes(shared::operations::OperationCoordinator& coordinator,
                                       history::HistoryStore& history, const platform::host::Clock& clock,
                                       const shared::storage_paths::StoragePaths& storage,
                                       filesystem::permanent_delete::Deleter deleter) {
    return AreaServices(coordinator, history, clock, storage, own_processes_port(clock), std::move(deleter));
  }

  test_support::FakeSteadyClock monotonic_;
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<std::string>> refusal_ = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::function<void()>> read_ = std::make_shared<std::function<void()>>();
  // The area's clock, which its history store waits on too.
  platform::host::Clock clock_ = test_clock(monotonic_, holding_, now_, read_);
  shared::storage_paths::StoragePaths storage_;
  shared::operations::OperationCoordinator coordinator_;
  history::HistoryStore history_;
  std::shared_ptr<filesystem::permanent_delete::FileDeletionJournal> journal_;
  AreaServices area_;
};

}  // namespace quillmere::core::operations::testing
