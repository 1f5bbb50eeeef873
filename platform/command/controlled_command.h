#pragma once

// Runs a child program under control: the program file is identified when it is found and checked
// again just before it starts (the process executes the very file that was checked), its output is
// captured up to fixed limits, it is killed with its whole process group at a time-out or on
// cancellation, and no shell ever sits between the caller and the program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/clock.h"

namespace quillmere::platform::command {

enum class ControlledCommandErrorKind : std::uint8_t {
  InvalidExecutable,
  ExecutableChanged,
  SpawnFailed,
  ReaderFailed,
  WaitFailed,
  Cancelled,
  TimedOut,
  OutputLimitExceeded,
};

// "invalidExecutable" …: the form used in messages and failure texts.
std::string_view controlled_command_error_kind_name(ControlledCommandErrorKind kind);
// "InvalidExecutable" …: the form used in log fields ("terminal_error=Some(TimedOut)").
std::string_view controlled_command_error_kind_debug_name(ControlledCommandErrorKind kind);

// What makes a program file the same file later: device and inode, size, and the modification and
// status-change times (any rewrite, replacement, rename over it or mode change moves one of them).
struct ExecutableIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

struct ControlledExecutable {
  std::filesystem::path canonical_path;
  ExecutableIdentity identity;
};

enum class EnvironmentPolicy { Inherit, Isolated };

struct ControlledCommandOptions {
  std::uint64_t stdout_limit = 0;
  std::uint64_t stderr_limit = 0;
  std::chrono::nanoseconds timeout{0};
  // The clock the time-out, the drain after the child's end and the elapsed time are measured on:
  // the caller's own (the program's), so that whoever moves it (a test) decides when the command
  // has run too long. No default: a request must name it.
  host::Clock clock;
};

struct ControlledCommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Everything the child wrote to stderr, also what was not kept.
  std::uint64_t stderr_byte_count = 0;
  std::uint64_t elapsed_ms = 0;
  // The exit status; a child ended by a signal reports 128 plus the signal number, as shells do.
  std::int32_t exit_code = 0;
  // False when the child stopped reading before all of the given standard input was written.
  bool standard_input_written = true;
};

// Answers true once the caller wants the command stopped; polled before the start and while it runs.
using CancellationHook = std::function<bool()>;

// An absolute path naming a regular file with an execute bit, after resolving every link in it.
// Any other path (relative, missing, a directory, a device, not executable) is InvalidExecutable.
std::expected<ControlledExecutable, ControlledCommandErrorKind> identify_controlled_executable(
    const std::filesystem::path& path);

// Checks that the executable still is the file that was identified: its canonical path when yes,
// ExecutableChanged when the file differs, InvalidExecutable when it can no longer be identified.
std::expected<std::filesystem::path, ControlledCommandErrorKind> revalidate_controlled_executable(
    const ControlledExecutable& executable);

// The first folder of the fixed system PATH holding an executable file of that name, identified.
// The user's own PATH is not searched: it can be changed by anything that can write a shell profile.
std::optional<ControlledExecutable> find_system_executable(std::string_view name);

// The variables an isolated child keeps from our environment; PATH is replaced by the system PATH.
const std::vector<std::string>& isolated_environment_variables();
inline constexpr std::string_view kIsolatedSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// No default: the options name the clock, so a request is written with designated initialisers.
struct ControlledCommandRequest {
  std::string command_id{};
  ControlledExecutable executable{};
  std::vector<std::string> arguments{};  // argv[1..]; argv[0] is the canonical path
  EnvironmentPolicy environment = EnvironmentPolicy::Inherit;
  // More of our variables an isolated child keeps: the settings that tell the tool where the
  // user's own data lives (a tool run without them reports on a home that is not the user's).
  std::vector<std::string> kept_variables{};
  ControlledCommandOptions options;
  bool quiet_failure = false;
  CancellationHook cancellation{};  // may be empty: never cancelled
  // Written to the child's standard input, which is then closed; none: the child reads nothing.
  std::optional<std::string> standard_input{};
};

// A non-zero exit code is a result, not a failure. Logs "controlled_command_finished" for a
// completed run and "controlled_command_failed" for a non-zero exit or a failure other than
// cancellation (at debug level for a non-zero exit when quiet_failure is set).
std::expected<ControlledCommandOutput, ControlledCommandErrorKind> run_controlled_command(
    const ControlledCommandRequest& request);

}  // namespace quillmere::platform::command
