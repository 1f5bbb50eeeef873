#pragma once

// Starting a program and waiting until it and every process descended from it
// have ended. Uninstallers often end their first process early and leave the
// work to a copy of themselves; an uninstall is over only when the whole tree is.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error/io_error.h"
#include "platform/host/clock.h"

namespace quillmere::platform::host {

// The account a started program runs as: its user and group, and no supplementary groups.
struct ProcessAccount {
  std::uint32_t user_id = 0;
  std::uint32_t group_id = 0;
  friend bool operator==(const ProcessAccount&, const ProcessAccount&) = default;
};

struct ProcessTreeCommand {
  std::string program;
  std::vector<std::string> arguments;
  // Empty: the caller's own.
  std::optional<std::vector<std::string>> environment;
  // Empty: the caller's own. A program started for another account gives up
  // every right of the caller before it runs; if that fails, it never runs.
  std::optional<ProcessAccount> account = std::nullopt;
};

struct ProcessTreeOutcome {
  std::uint32_t root_pid = 0;
  // The started process's exit code; for one killed by a signal, 128 plus the signal number.
  std::uint32_t exit_code = 0;
  std::optional<int> signal;
  std::uint64_t descendant_count = 0;
  // Processes that named a tracked process as parent but had started before it.
  std::uint64_t ignored_preexisting_count = 0;
  // Possible descendants gone before they could be looked at. A snapshot here
  // reads each process's parent and start time together, so none is lost
  // between listing and looking; the count stays for the record's sake.
  std::uint64_t vanished_before_tracking_count = 0;
  std::uint64_t elapsed_ms = 0;
};

// `timed_out`: the wait's limit passed; `exit_unobservable`: the root of a tree
// this process did not start ended, but its exit status could not be read.
enum class ProcessTreeWaitFailure : std::uint8_t {
  start_failed,
  snapshot_failed,
  cancelled,
  timed_out,
  exit_unobservable
};

struct ProcessTreeWaitError {
  ProcessTreeWaitFailure failure = ProcessTreeWaitFailure::start_failed;
  error::IoError io;
};

struct ProcessTreeWaitOptions {
  std::chrono::milliseconds poll_interval{200};
  // Called once, when the tree still runs this long after the start.
  std::chrono::milliseconds waiting_after{30'000};
  std::function<void(std::uint32_t root_pid, bool root_exited, std::uint64_t tracked_descendants,
                     std::uint64_t active_descendants)>
      waiting{};
  // Called once the program has been started and before the wait begins, with
  // its process id (spawn_and_wait_for_process_tree only): what is told of a
  // start belongs before whatever the wait itself reports.
  std::function<void(std::uint32_t root_pid)> started{};
  // Gives the wait up (the processes run on) once this long has passed; none: no limit.
  std::optional<std::chrono::milliseconds> limit{};
};

// Starts the program (an absolute path) in a session of its own, with standard
// input, output and error on the null device, and waits for its tree: it ends
// after three polls in a row find the root gone and no descendant running. A
// stop request ends the wait (the processes run on and the root is still
// reaped); there is no other time limit. The polls, the waiting notice, the limit and the
// elapsed time are all on `clock`.
[[nodiscard]] std::expected<ProcessTreeOutcome, ProcessTreeWaitError> spawn_and_wait_for_process_tree(
    const ProcessTreeCommand& command, const std::stop_token& stop, const Clock& clock,
    const ProcessTreeWaitOptions& options = {});

// Starts the program as spawn_and_wait_for_process_tree does and returns its
// process id at once. This process never reaps it: it stays until this
// process ends, so that whoever waits for its tree can still read its exit
// status after it ended (see wait_for_started_process_tree).
[[nodiscard]] std::expected<std::uint32_t, error::IoError> start_unreaped_process_tree_root(
    const ProcessTreeCommand& command);

// Waits for the tree of a process another process started and keeps unreaped
// (its session is its own, as start_unreaped_process_tree_root makes it). The
// exit status is read from the ended root's process entry: when the root was
// reaped first, or its status is hidden from this process (another user's),
// the wait fails with exit_unobservable rather than guess a code. Timed on `clock` as above.
[[nodiscard]] std::expected<ProcessTreeOutcome, ProcessTreeWaitError> wait_for_started_process_tree(
    std::uint32_t pid, const std::stop_token& stop, const Clock& clock, const ProcessTreeWaitOptions& options = {});

}  // namespace quillmere::platform::host
