#pragma once

// The memory each process holds, read out of the process table for the memory view: the view asks
// here and reads no process's entries itself.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/host/process.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::platform::linux::processes {

// Every user-space process's memory under `root` ("/" for this machine, a test's folder for a
// made-up one), ascending by id; a process that ends while it is read is left out. Nothing when
// the process table itself cannot be listed.
[[nodiscard]] std::optional<std::vector<platform::system_resources::ProcessMemory>> read_processes_memory(
    const std::filesystem::path& root);

// The memory of exactly this process; nothing when it ended, or its id passed to another process,
// while it was read.
[[nodiscard]] std::optional<platform::system_resources::ProcessMemory> read_process_memory_of(
    const host::ProcessIdentity& identity, const std::filesystem::path& root);

}  // namespace quillmere::platform::linux::processes
