#pragma once

// Which programs run right now: the running processes indexed by executable path and by name keys,
// so that rules and probes can ask whether an application is running.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/system_resources/process_control.h"

namespace quillmere::core::shared::processes {

struct RunningProcessIndex {
  // host_path_key of every process whose executable is known.
  std::set<std::string> executable_paths;
  // The name keys of every process, and each without a trailing ".app".
  std::set<std::string> name_keys;
  std::uint64_t process_count = 0;

  bool runs_executable(const std::filesystem::path& executable) const;
  // A rule's process name, read as a path in either separator style: its last component, trimmed
  // and lower-cased, and that without ".app" or ".exe", are looked up among the name keys.
  bool runs_process_named(std::string_view name) const;
};

RunningProcessIndex build_running_process_index(const platform::system_resources::ProcessControlSnapshot& snapshot);

// Fails with the snapshot's text, or "running process capture cancelled" when asked to stop.
std::expected<RunningProcessIndex, std::string> capture_running_process_index(const std::function<bool()>& cancelled);
std::expected<RunningProcessIndex, std::string> capture_running_process_index_uncancellable();

}  // namespace quillmere::core::shared::processes
