#pragma once

// The running process and its neighbours, as core needs them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

[[nodiscard]] std::uint32_t current_process_id() noexcept;

// A process by its id together with its start time, so that a recycled id never passes for the
// process that was seen.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  // Clock ticks after boot at which the process started.
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// What a process runs, beyond the path it gives for it: the executable file itself (a deleted or
// replaced file is still the file the process runs) and the mount namespace the process reads its
// paths in. One path names two programs in two namespaces (a container's and the host's), and two
// runs of one path may run two files when the file was replaced between them.
struct ExecutableIdentity {
  FileIdentity file;
  std::uint64_t mount_namespace = 0;
  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// A process as it runs now: its identity and the file it runs (a deleted file keeps its old path).
struct RunningProcess {
  ProcessIdentity identity;
  std::string executable;
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

// The process with this id as it runs now; none when there is none, or it has ended and only its
// entry is left (a zombie runs no file).
[[nodiscard]] std::optional<RunningProcess> running_process(std::uint32_t pid);

// Runs `body(context)` on a new thread with a stack of `stack_bytes` and waits
// for it; false (nothing run) when no such thread could be started.
bool run_on_fresh_stack(std::size_t stack_bytes, void (*body)(void*), void* context);

// Starts `program` (a path, or a name looked up on PATH) with `arguments` after it and leaves it
// running on its own: nothing waits for it, no thread is kept for it, and the system reaps it
// when it ends. Fails with the reason it could not be started.
[[nodiscard]] std::expected<void, error::IoError> start_unattended(std::string_view program,
                                                                   const std::vector<std::string>& arguments);
// The same, but the program is watched for up to `watch` of `clock` first: answers its exit code
// (128 plus the signal number for a killed one) when it ended within that time, nothing when it
// still runs.
[[nodiscard]] std::expected<std::optional<int>, error::IoError> start_unattended_watched(
    std::string_view program, const std::vector<std::string>& arguments, std::chrono::milliseconds watch,
    const Clock& clock);

// The process's own environment as "NAME=value" entries, with `added` entries set on top (each
// replacing a variable of the same name): what a child started with extra variables receives.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& added);

// The home folder the account database gives the user running the process.
[[nodiscard]] std::optional<std::filesystem::path> account_home_directory();

// Whether the process acts with the super-user's effective id, and so can
// reach every account's files.
[[nodiscard]] bool process_acts_as_superuser();
// The home folders of every account the account database lists, as it gives
// them (absolute paths only, without repeats).
[[nodiscard]] std::vector<std::filesystem::path> all_account_home_directories();

// The command line of exactly this process (its arguments, the program's own name first), at most
// 64 KiB of it; none when the process has ended, its id now names another process, or the command
// line cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> process_arguments(const ProcessIdentity& identity);
// The environment of exactly this process as "NAME=value" entries, at most 256 KiB of it; none when
// the process has ended, its id now names another process, or the environment cannot be read
// (another user's process).
[[nodiscard]] std::optional<std::vector<std::string>> process_environment(const ProcessIdentity& identity);

}  // namespace quillmere::platform::host
