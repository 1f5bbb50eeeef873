#pragma once

// Closing the running processes of applications. A close target names an application by image
// names, executable paths and exact process identities; each target's processes are picked from a
// snapshot, asked to close (graceful: SIGTERM) or ended (force: SIGKILL), and watched until they are
// gone or a deadline passes. A process is only ever signalled through its exact identity (id plus
// start time), and only when the target names its path or that identity: a name alone can belong to
// a stranger. Processes matched by name only are counted and reported, never signalled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/clock.h"
#include "platform/host/process.h"

namespace quillmere::platform::system_resources {

using host::ProcessIdentity;

enum class ProcessOwnerClass : std::uint8_t {
  CurrentSession = 0,        // our user, our login session
  SameUserOtherSession = 1,  // our user, another login session
  ForeignUser = 2,
  UnknownOwner = 3,
};

// One process of a process-control snapshot.
struct ProcessControlRecord {
  ProcessIdentity identity;
  std::string image_name;
  std::optional<std::filesystem::path> image_path;
  ProcessOwnerClass owner_class = ProcessOwnerClass::UnknownOwner;
  // Why the image path or the owner is missing, when a lookup failed.
  std::uint32_t image_native_code = 0;
  std::string image_reason;
  std::uint32_t owner_native_code = 0;
  std::string owner_reason;
  // The parent's id, so that a program's helpers are known by the process that started them.
  std::uint32_t parent_pid = 0;
  // The real user and login session it was seen with; a close re-checks both right before its signal.
  std::optional<std::uint32_t> owner_uid;
  std::optional<std::uint32_t> login_session;
};

using ProcessControlSnapshot = std::vector<ProcessControlRecord>;

std::expected<ProcessControlSnapshot, error::PlatformError> capture_process_control_snapshot();

// The processes the core may see: every process except those of other users, in snapshot order.
std::expected<ProcessControlSnapshot, error::PlatformError> platform_process_control_snapshot();

// The image names of this host's running processes, in id order: the snapshot the privacy scan uses
// to see which applications run. Every failure, a cancellation included, is OperationFailed.
std::expected<std::vector<std::string>, error::PlatformError> platform_capture_process_snapshot_cancellable(
    const std::function<bool()>& cancelled);
std::expected<std::vector<std::string>, error::PlatformError> platform_capture_process_snapshot();

// Whether a process still runs what it was chosen for; asked right before it is signalled.
using ProcessStillMatches = std::function<bool(const ProcessIdentity&)>;

struct ProcessCloseTarget {
  std::vector<std::string> image_names;
  std::vector<std::filesystem::path> paths;
  std::vector<ProcessIdentity> identities;
  // When set, a process is signalled only while this holds of it ("process_identity_changed").
  ProcessStillMatches still_matches{};
};

enum class ProcessCloseMode { Graceful, Force };

enum class ProcessCloseAttemptStatus : std::uint8_t { NotAttempted = 0, Failed = 1, Requested = 2 };

struct ProcessCloseAttempt {
  ProcessCloseAttemptStatus status = ProcessCloseAttemptStatus::NotAttempted;
  std::uint32_t native_code = 0;
  std::string reason;
};

// The keys a process name is matched by: its last path component converted to text and lower-cased
// with the full Unicode mapping, and that key without a final ".exe" when it has one.
std::vector<std::string> process_image_name_keys(std::string_view name);
void extend_process_name_keys_from_names(const std::vector<std::string>& image_names, std::set<std::string>& keys);
// Adds the keys of each path's file name; a path without one (a root, or ending in "..") adds nothing.
void extend_process_name_keys_from_paths(const std::vector<std::filesystem::path>& paths, std::set<std::string>& keys);

// The comparison form of a host path: lexically normal, without a trailing separator; case is kept.
std::string host_path_key(const std::filesystem::path& path);

// Copies of the snapshot's processes that belong to the target, in snapshot order; never this
// process and never another user's process.
ProcessControlSnapshot select_close_target_processes(const ProcessCloseTarget& target,
                                                     const ProcessControlSnapshot& snapshot, std::uint32_t current_pid);

struct CompletedProcessClose {
  std::vector<std::string> remaining_process_names;
  std::uint64_t matched_process_count = 0;
  std::uint64_t requested_process_count = 0;
};
using ProcessCloseTargetResult = std::expected<CompletedProcessClose, error::PlatformError>;
using ProcessTargetCheck = std::optional<error::PlatformError>;
using ProcessAttemptTable = std::map<std::uint32_t, ProcessCloseAttempt>;

// The steps of close_application_processes, in the order they run.
std::vector<ProcessTargetCheck> describe_process_target_failure(const std::vector<ProcessCloseTarget>& targets);
std::vector<ProcessCloseTargetResult> collect_process_control_target_results(
    const std::vector<ProcessTargetCheck>& checks);
std::vector<ProcessControlSnapshot> select_matched_processes_per_target(const std::vector<ProcessCloseTarget>& targets,
                                                                        const std::vector<ProcessTargetCheck>& checks,
                                                                        const ProcessControlSnapshot& snapshot,
                                                                        std::uint32_t current_pid);
std::vector<ProcessCloseTargetResult> snapshot_failure_target_results(const std::vector<ProcessTargetCheck>& checks,
                                                                      const error::PlatformError& capture_error);
std::map<std::uint32_t, ProcessControlRecord> collect_remaining_processes_by_id(
    const std::vector<ProcessCloseTarget>& targets, const std::vector<ProcessTargetCheck>& checks,
    const ProcessControlSnapshot& snapshot, std::uint32_t current_pid);
std::vector<std::string> remaining_process_name_list(const std::map<std::uint32_t, ProcessControlRecord>& remaining);
// "<code>=<message>", ascending by code.
std::vector<std::string> format_native_error_details(const std::map<std::uint32_t, std::string>& native_errors);
std::vector<ProcessCloseTargetResult> build_final_target_results(const std::vector<ProcessCloseTarget>& targets,
                                                                 const std::vector<ProcessTargetCheck>& checks,
                                                                 const std::vector<ProcessControlSnapshot>& matched,
                                                                 const ProcessControlSnapshot& last_snapshot,
                                                                 const ProcessAttemptTable& attempts,
                                                                 std::uint32_t current_pid);

// The program's one view of what runs on the machine, and how a process is asked to close: built
// once where the program builds its services (the machine's by the process's start, a test's over
// its own children or a fake), so whatever asks what runs (a rule's guard, a browser's profile
// check, a close, an uninstaller's wait) sees the same processes. Its pauses and its elapsed times
// are the clock it is built with (the program's), which no one replaces afterwards; every other
// member is set by whoever builds the view, none has a default.
struct ProcessView {
  explicit ProcessView(host::Clock clock) : clock_(std::move(clock)) {}

  std::function<std::expected<ProcessControlSnapshot, error::PlatformError>()> capture_snapshot;
  // Signals exactly the identified process; called only for processes that passed every check.
  std::function<ProcessCloseAttempt(const ProcessControlRecord&, ProcessCloseMode)> request_close;
  // The command line of exactly this process (program name first); none when it has ended, its id
  // names another process, or the command line cannot be read.
  std::function<std::optional<std::vector<std::string>>(const ProcessIdentity&)> arguments;
  // The environment of exactly this process ("NAME=value" entries); none when it has ended, its id
  // names another process, or the environment cannot be read (another user's process).
  std::function<std::optional<std::vector<std::string>>(const ProcessIdentity&)> environment;
  // The file exactly this process (id and start time) runs while it still runs; none once it has
  // ended or its id names another process. Unlike `arguments`, a process whose command line is
  // hidden still runs here.
  std::function<std::optional<std::string>(const ProcessIdentity&)> still_runs;
  // The files exactly this process holds: those it has open, those it has mapped and its working
  // folder, by device and inode; none when they cannot be read or its id names another process.
  std::function<std::optional<std::vector<host::FileIdentity>>(const ProcessIdentity&)> held_files;
  std::uint32_t current_pid = 0;

  // The clock a close pauses on between its looks and reads its deadline and elapsed time on.
  [[nodiscard]] const host::Clock& clock() const { return clock_; }

 private:
  host::Clock clock_;
};

// The machine's processes, on the program's clock (its pauses and its steady time). Only the
// process's start builds it (the layering rule 'process-table').
ProcessView host_process_control_port(const host::Clock& clock);

// The view's processes the core may see: every one except those of other users, in snapshot order.
std::expected<ProcessControlSnapshot, error::PlatformError> visible_process_snapshot(const ProcessView& view);
// What the view's processes of this user hold (see ProcessView::held_files), this program's own
// process left out, sorted and without repeats: a file among them is in use. A process that ends
// while it is read holds nothing; a view without `held_files` knows of nothing held.
std::expected<std::vector<host::FileIdentity>, error::PlatformError> files_in_use(const ProcessView& view);

// The view's command line of exactly this process (see ProcessView::arguments).
std::optional<std::vector<std::string>> process_arguments(const ProcessView& view, const ProcessIdentity& identity);

struct ProcessCloseTimings {
  std::chrono::milliseconds poll_interval{100};
  // Polling ends once no process of any target was seen for this long.
  std::chrono::milliseconds settle{500};
  std::chrono::milliseconds graceful_deadline{5000};
  std::chrono::milliseconds force_deadline{2000};
};

// One result per target, in target order.
std::vector<ProcessCloseTargetResult> close_application_processes(const std::vector<ProcessCloseTarget>& targets,
                                                                  ProcessCloseMode mode, const ProcessView& port,
                                                                  const ProcessCloseTimings& timings = {});

enum class ApplicationQuitStatus { Requested, Unavailable, Unsupported };

// Closes exactly the given processes gracefully, each only while `still_matches` holds of it right
// before its signal, and reads the single result: requested when one was asked to close,
// unavailable when none matched, unsupported when some matched but none could be asked.
std::expected<ApplicationQuitStatus, error::PlatformError> close_application_processes_exactly(
    const std::vector<ProcessIdentity>& identities, const ProcessStillMatches& still_matches,
    const ProcessView& port, const ProcessCloseTimings& timings = {});

}  // namespace quillmere::platform::system_resources
