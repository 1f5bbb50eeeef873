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

// The command line of a running process (program name first), or its environment ("NAME=value"
// entries); none when it cannot be read.
using ProcessArgumentsReader =
    std::function<std::optional<std::vector<std::string>>(const platform::system_resources::ProcessIdentity&)>;

// Which words of a command line name a browser's profile: Chromium's and the programs built on it
// ("--user-data-dir=", "--type=" for a helper) or Firefox's ("-profile", "--profile=", "-P" with
// a profile's name, "-contentproc" for a helper).
enum class ProfileArgumentStyle : std::uint8_t { chromium, firefox };

// The profile a browser process was started for, as its command line names it. A Chromium helper's
// command line rewritten into one line (the program and its switches joined by spaces) names it as
// the words would: an ended browser's helpers still tell the profile they worked on.
struct ProfileClaim {
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
  // A helper process (it names its parent's profile, if any, only through its parent).
  bool helper = false;
};
[[nodiscard]] ProfileClaim profile_claim(ProfileArgumentStyle style, std::span<const std::string> arguments);

// A folder in the form two folders are compared in: every link resolved as far as it exists, so
// that a home reached through a link is that home.
[[nodiscard]] std::filesystem::path comparable_folder(const std::filesystem::path& folder);

// The first process of `process`'s program in its chain of parents, for a helper the browser that
// started it: `parent` finds a process by its id, `same_program` tells whether a parent runs the
// program. The chain is bounded, so recycled ids that form a cycle end it.
[[nodiscard]] const platform::system_resources::ProcessControlRecord& first_process_of_program(
    const platform::system_resources::ProcessControlRecord& process,
    const std::function<const platform::system_resources::ProcessControlRecord*(std::uint32_t)>& parent,
    const std::function<bool(const platform::system_resources::ProcessControlRecord&)>& same_program);

// A running process of an application that may work in a rule's folders.
struct FolderHolder {
  platform::system_resources::ProcessControlRecord process;
  // Shown to work there (by the profile folder its program was started for, or else the home its
  // program runs in) and to run a file of the application's name, read from the file it runs: it
  // may be asked to close by its identity. Otherwise nothing tells where it works (its command line,
  // its environment or its file cannot be read), and it may hold the folders but is never signalled.
  bool identified = false;
};

struct RunningProcessIndex {
  // host_path_key of every process whose executable is known.
  std::set<std::string> executable_paths;
  // The name keys of every process, and each without a trailing ".app".
  std::set<std::string> name_keys;
  std::uint64_t process_count = 0;
  // The processes themselves, in snapshot order, for what their names cannot tell.
  platform::system_resources::ProcessControlSnapshot processes{};
  // Reads a process's command line: the process view's (capture_running_process_index sets it).
  // An index built without one reads none, and so tells no process's work folders by it.
  ProcessArgumentsReader read_arguments{};
  // Reads a process's environment: the process view's (capture_running_process_index sets it).
  // An index built without one reads none, and so tells no process's home by it.
  ProcessArgumentsReader read_environment{};

  bool runs_executable(const std::filesystem::path& executable) const;
  // A rule's process name, read as a path in either separator style: its last component, trimmed
  // and lower-cased, and that without ".app" or ".exe", are looked up among the name keys.
  bool runs_process_named(std::string_view name) const;
  // As runs_process_named, counting only the processes that may work in one of `folders` (in it,
  // below it or above it; see processes_holding). A name the index holds no process record for
  // may work anywhere.
  bool runs_process_named_for(std::string_view name, std::span<const std::string> folders,
                              const std::optional<std::filesystem::path>& home) const;
  // The processes, in snapshot order, of an application known by `names` that may work in one of
  // `folders`. A process started for a profile folder of its own (either style of
  // ProfileArgumentStyle) works in that folder and in the place its caches take beside it: below
  // ".cache" for one below ".config", below ".cache/mozilla" for one below ".mozilla"; nowhere
  // else. Any other process works in the folders its environment names as its home and its
  // configuration and cache homes. Helpers work where the process of the same program that
  // started them does. A process for which none of this can be read may work anywhere.
  // `home` is the home the folders were named from, when they were: a place that lies above it (the
  // home of a user whose home holds this one, "/") is another home, whose programs keep their files
  // in that home's own folders, never in this one's.
  std::vector<FolderHolder> processes_holding(std::span<const std::string> names, std::span<const std::string> folders,
                                              const std::optional<std::filesystem::path>& home) const;
};

RunningProcessIndex build_running_process_index(const platform::system_resources::ProcessControlSnapshot& snapshot);

// The index of the processes the port sees (the program's view of what runs). Fails with the
// snapshot's text, or "running process capture cancelled" when asked to stop.
std::expected<RunningProcessIndex, std::string> capture_running_process_index(
    const platform::system_resources::ProcessView& port, const std::function<bool()>& cancelled);

}  // namespace quillmere::core::shared::processes
