#pragma once

// Which running processes belong to the program that owns a privacy source.
// One rule serves the scan's running state, the execution's checks, the
// status the page polls and the close: a browser is known by the program file
// its processes run (the file itself, reached through any launcher script or
// link), never by a name another program may carry; and where the browser
// was started for one profile, only the processes of that profile count.
// Helpers (renderers, content processes) belong to the profile of the browser
// process that started them; those a browser that has ended leaves running for a
// moment, to the profile their own command line names. Other users' processes are
// never seen here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::privacy {

// The owner of a source: the program that must not run while the source changes.
struct PrivacySourceOwner {
  // The names shown to the user; the processes are found by these only when no program file is known.
  std::vector<std::string> process_names;
  // The program files the owner's processes run, with every link resolved.
  std::vector<std::filesystem::path> program_files;
  BrowserFamily family = BrowserFamily::Chromium;
  // The folder a browser process names to work on the source's profile (Chromium's user data
  // folder, Firefox's profile folder), and the profile's name; none for every profile.
  std::optional<std::filesystem::path> profile_folder;
  std::string profile_name;
  friend bool operator==(const PrivacySourceOwner&, const PrivacySourceOwner&) = default;
};

using shared::processes::ProcessArgumentsReader;
// Whether exactly this process (id and start time) still runs.
using ProcessStillRuns = std::function<bool(const platform::system_resources::ProcessIdentity&)>;

// The profile a browser process was started for, as its command line names it; a family that takes
// no profile on its command line names none.
using BrowserProfileClaim = shared::processes::ProfileClaim;
[[nodiscard]] BrowserProfileClaim browser_profile_claim(BrowserFamily family, std::span<const std::string> arguments);

// The existing candidates as program files: links resolved, launcher scripts ("#!") left out, each once.
[[nodiscard]] std::vector<std::filesystem::path> resolve_program_files(std::span<const std::filesystem::path> candidates);

// One snapshot of the running processes, asked about owners; command lines are read once each, when needed.
class RunningPrograms {
 public:
  // A process whose command line cannot be read is asked whether it still runs: one that ended
  // since the snapshot holds nothing.
  RunningPrograms(platform::system_resources::ProcessControlSnapshot snapshot, ProcessArgumentsReader arguments,
                  ProcessStillRuns still_runs);

  // The owner's processes, in snapshot order.
  [[nodiscard]] std::vector<const platform::system_resources::ProcessControlRecord*> processes_of(
      const PrivacySourceOwner& owner) const;
  [[nodiscard]] bool runs(const PrivacySourceOwner& owner) const { return !processes_of(owner).empty(); }

 private:
  [[nodiscard]] bool runs_program_of(const PrivacySourceOwner& owner,
                                     const platform::system_resources::ProcessControlRecord& process) const;
  [[nodiscard]] bool belongs_to_profile(const PrivacySourceOwner& owner,
                                        const platform::system_resources::ProcessControlRecord& process) const;
  [[nodiscard]] const std::optional<std::vector<std::string>>& arguments_of(
      const platform::system_resources::ProcessControlRecord& process) const;

  platform::system_resources::ProcessControlSnapshot snapshot_;
  ProcessArgumentsReader read_arguments_;
  ProcessStillRuns still_runs_;
  std::map<std::uint32_t, std::size_t> by_pid_;
  mutable std::map<std::uint32_t, std::optional<std::vector<std::string>>> arguments_;
};

}  // namespace quillmere::core::privacy
