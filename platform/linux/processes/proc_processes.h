#pragma once

// The running processes of this machine as /proc shows them. A process is identified by its id
// together with its start time, so that a recycled id never passes for the process we saw.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/process.h"

namespace quillmere::platform::linux::processes {

using host::ProcessIdentity;

struct ProcProcess {
  ProcessIdentity identity;
  std::uint32_t parent_pid = 0;
  // The real user id, when readable.
  std::optional<std::uint32_t> uid;
  // The audit login session (/proc/<pid>/sessionid), when readable.
  std::optional<std::uint32_t> login_session;
  // The file the process runs; a file that was deleted or replaced since keeps its old path.
  std::optional<std::filesystem::path> executable_path;
  bool executable_deleted = false;
  // errno of the failed executable lookup (0 when it succeeded).
  int executable_error = 0;
  // The executable's file name; for an executable that lived only in memory, and for one that
  // cannot be read, the file name of argv[0]. The 15-byte comm is the last resort, because it cuts
  // long names and any process can set it to anything.
  std::string name;
};

struct ProcStat {
  std::uint32_t parent_pid = 0;
  std::uint64_t start_time = 0;
  // The state letter: 'Z' (ended, not yet reaped by its parent) and 'X' (dying) run nothing any more.
  char state = '?';
};

// Reads the state, the parent and the start time out of a /proc/<pid>/stat text; the command name in
// parentheses may itself contain spaces and parentheses.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Whether the executable is a memory file ("/memfd:<name>", memfd_create then fexecve): its name is
// whatever the starter chose, so two unrelated programs may carry the same one.
bool runs_from_memory(const std::optional<std::filesystem::path>& executable);

// The name a process goes by: the file name of its executable (a deleted one's too); when that
// file only ever lived in memory ("/memfd:...") or is unknown, the file name of argv[0] (the first
// NUL-terminated part of a cmdline text); for a memory file without one, `command` (the comm of
// its stat).
std::string process_display_name(const std::optional<std::filesystem::path>& executable, std::string_view cmdline,
                                 std::string_view command);

// The command name between the parentheses of a /proc/<pid>/stat text; empty when there is none.
std::string_view proc_stat_command(std::string_view text);

// The folder of the process table as seen from `root` ("/" for this machine, a test's folder for a
// made-up one): what read_proc_processes and read_proc_process are handed as their root.
std::filesystem::path proc_root_under(const std::filesystem::path& root);

// Every user-space process, ascending by id. Kernel threads and processes that end while they are
// read are left out. Fails only when the process folder itself cannot be listed.
std::expected<std::vector<ProcProcess>, error::PlatformError> read_proc_processes(
    const std::filesystem::path& proc_root = "/proc");

std::optional<ProcProcess> read_proc_process(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

// The start of one file of the process's own folder (its "cmdline", its "environ"), at most `limit`
// bytes of it; nothing when it cannot be read.
std::optional<std::string> read_process_file_start(std::uint32_t pid, std::string_view file, std::size_t limit);

// What the process of this /proc folder runs: the file its executable link reaches (the very file
// it runs, a deleted or replaced one too) and its mount namespace. Nothing when either cannot be read.
std::optional<host::ExecutableIdentity> read_executable_identity(const std::filesystem::path& process_folder);

struct FileSeenByProcess {
  // As a reader of this process's links shows it.
  std::filesystem::path path;
  host::FileIdentity identity;
};

// The regular file that `path` names for the process of this /proc folder: an absolute path from
// the process's own root, a relative one from its working folder (`working_directory`, as its cwd
// link gives it), every link followed without leaving that root, so a process in another mount
// namespace has its own files found. Nothing for anything else (a named pipe, a device, a
// descriptor's link), nothing when it cannot be opened, and nothing for a process shut inside a
// folder of ours, whose paths are not read as it reads them.
std::optional<FileSeenByProcess> file_seen_by_process(const std::filesystem::path& process_folder,
                                                      const std::optional<std::filesystem::path>& working_directory,
                                                      std::string_view path);

enum class SignalOutcome {
  Sent,
  Gone,                  // no process with that id any more
  IdentityChanged,       // the id now belongs to another process, or the process runs another file
  ExecutableUnreadable,  // the file the pinned process runs cannot be read; see native_code
  SessionChanged,        // the process moved to another login session since it was seen
  OwnerChanged,          // the process runs as another user since it was seen
  Ended,                 // the process has ended; only its record waits for its parent
  Ignored,               // the process ignores the signal: sending it would reach nothing
  Failed,                // the system refused; see native_code
};

struct SignalResult {
  SignalOutcome outcome = SignalOutcome::Failed;
  int native_code = 0;
};

// What must still hold of a pinned process right before its signal, as a snapshot saw it.
struct SignalExpectations {
  // The file it runs (as a snapshot names it).
  std::optional<std::filesystem::path> executable;
  // Its login session and real user.
  std::optional<std::uint32_t> login_session;
  std::optional<std::uint32_t> uid;
  // Refuse a signal the process ignores: it would be sent and change nothing.
  bool refuse_ignored = false;
};

// Sends the signal only to the process of exactly this identity: the process is pinned with a
// pidfd first and its start time checked through it, so a recycled id can never be hit; then, in
// this order, that it has not ended, and every expectation.
SignalResult signal_process(const ProcessIdentity& identity, int signal_number, const SignalExpectations& expectations);
SignalResult signal_process(const ProcessIdentity& identity, int signal_number,
                            const std::optional<std::filesystem::path>& executable = std::nullopt);

}  // namespace quillmere::platform::linux::processes
