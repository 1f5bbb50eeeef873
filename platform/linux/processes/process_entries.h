#pragma once

// One process's own entries of /proc, read by its id. Each answers for whatever holds the id at the
// moment of reading: where that matters, the caller pins the process first (a pidfd) and checks
// what it read against the pin afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "platform/host/file_status.h"
#include "platform/linux/processes/proc_processes.h"

namespace quillmere::platform::linux::processes {

enum class ProcessEntryFailure : std::uint8_t {
  // The entry could not be read: the process has ended, or it is not ours to read.
  Unreadable,
  // The entry was read but its text is not what the kernel writes.
  Malformed,
};

// The state, parent and start time of process `pid` (its stat).
[[nodiscard]] std::expected<ProcStat, ProcessEntryFailure> read_process_stat(std::uint32_t pid);

// The whole text of process `pid`'s status (its "Name:", "Uid:" ... lines); nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_process_status(std::uint32_t pid);

// Whether process `pid` holds a descriptor of the socket whose inode is `inode`. A process that no
// longer exists holds nothing; when its descriptors cannot be listed, the system's error number.
[[nodiscard]] std::expected<bool, int> process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// The file process `pid` runs, as its executable link reaches it; the system's error number when the
// link cannot be followed.
[[nodiscard]] std::expected<host::FileIdentity, int> process_executable_file(std::uint32_t pid);

// Every process below `pid`: its children, theirs, and so on, as each thread's children list names
// them at the moment it is read. A process that ends meanwhile is simply not found.
[[nodiscard]] std::set<std::uint32_t> descendant_processes(std::uint32_t pid);

}  // namespace quillmere::platform::linux::processes
