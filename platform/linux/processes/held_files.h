#pragma once

// What a running process holds on disk beyond the file it runs: the files its descriptors have
// open, the files it has mapped and its working folder, and whether a file one of its arguments
// names now is the file it read when it started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/file_status.h"
#include "platform/linux/processes/proc_processes.h"

namespace quillmere::platform::linux::processes {

// A process holds at most this many descriptors and mappings that are read; one with more holds
// what cannot be told, and is read as unreadable.
inline constexpr std::size_t kMaxHeldDescriptors = 65536;
inline constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;

// The files the process of this /proc folder holds: those its descriptors have open, those it has
// mapped (by the device and inode the mapping names, and by the file its path names now), and its
// working folder, in no particular order and possibly repeated. Nothing when any of the three
// cannot be read whole (another user's process, one that ended, one past the bounds).
std::optional<std::vector<host::FileIdentity>> files_held_by_process(const std::filesystem::path& process_folder);

struct FileReadByProcess {
  FileSeenByProcess file;
  // The process read this very file: it still holds it, or nothing on the way to it (no link it
  // crosses) changed since the process started. False when a link on the way was made or
  // re-pointed after that (a deploy link switched between two starts): the file the path names
  // now may not be the one the process read.
  bool certain = false;
};

// file_seen_by_process for a file the process read when it started (a script, an archive, a
// module), whose process started at `start_time` (clock ticks after boot, as its stat gives it).
std::optional<FileReadByProcess> file_read_by_process(const std::filesystem::path& process_folder,
                                                      const std::optional<std::filesystem::path>& working_directory,
                                                      std::string_view path, std::uint64_t start_time);

}  // namespace quillmere::platform::linux::processes
