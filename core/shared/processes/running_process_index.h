#pragma once

// Which programs run right now: the running processes indexed by executable path and by name keys,
// so that rules and probes can ask whether an application is running.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_resources/process_control.h"

namespace quillmere::core::shared::processes {

// The command line of a running process (program name first); none when it cannot be read.
using ProcessArgumentsReader =
    std::function<std::optional<std::vector<std::string>>(const platform::system_resources::ProcessIdentity&)>;

struct RunningProcessIndex {
  // host_path_key of every process whose executable is known.
  std::set<std::string> executable_paths;
  // The name keys of every process, and each without a trailing ".app".
  std::set<std::string> name_keys;
  std::uint64_t process_count = 0;
  // The processes themselves, in snapshot order, for what their names cannot tell.
  platform::system_resources::ProcessControlSnapshot processes{};
  // Reads a process's command line; the host's reader when unset.
  ProcessArgumentsReader read_arguments{};

  bool runs_executable(const std::filesystem::path& executable) const;
  // A rule's process name, read as a path in either separator style: its last component, trimmed
  // and lower-cased, and that without ".app" or ".exe", are looked up among the name keys.
  bool runs_process_named(std::string_view name) const;
  // As runs_process_named, counting only the processes that may work in one of `folders` (in it,
  // below it or above it). A browser started for a user-data folder of its own ("--user-data-dir=",
  // which Chromium and the programs built on it take) works in that folder and, for one below a
  // ".config" folder, in the same place below ".cache" beside it; nowhere else. Its helpers work where the process of the
  // same program that started them does. Any other process, one whose command line cannot be
  // read, or a name the index holds no process record for, may work anywhere.
  bool runs_process_named_for(std::string_view name, std::span<const std::string> folders) const;
};

RunningProcessIndex build_running_process_index(const platform::system_resources::ProcessControlSnapshot& snapshot);

// The index of the processes the port sees (the program's view of what runs). Fails with the
// snapshot's text, or "running process capture cancelled" when asked to stop.
std::expected<RunningProcessIndex, std::string> capture_running_process_index(
    const platform::system_resources::ProcessControlPort& port, const std::function<bool()>& cancelled);

}  // namespace quillmere::core::shared::processes
