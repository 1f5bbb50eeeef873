#include "core/privacy/browser_processes.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

namespace quillmere::core::privacy {

namespace {

namespace fs = std::filesystem;
namespace pp = platform::system_resources;

std::set<std::string> name_keys(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  pp::extend_process_name_keys_from_names(names, keys);
  return keys;
}

bool starts_with_interpreter_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[2] = {0, 0};
  in.read(head, 2);
  return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

BrowserProfileClaim browser_profile_claim(BrowserFamily family, std::span<const std::string> arguments) {
  switch (family) {
    case BrowserFamily::Chromium:
      return shared::processes::profile_claim(shared::processes::ProfileArgumentStyle::chromium, arguments);
    case BrowserFamily::Firefox:
      return shared::processes::profile_claim(shared::processes::ProfileArgumentStyle::firefox, arguments);
    case BrowserFamily::Safari:
      break;
  }
  return {};
}

std::vector<fs::path> resolve_program_files(std::span<const fs::path> candidates) {
  std::vector<fs::path> files;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    const auto resolved = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(resolved, ec) || ec) continue;
    // A launcher script runs the browser under another program file; the script itself never runs as one.
    if (starts_with_interpreter_line(resolved)) continue;
    fs::path key(pp::host_path_key(resolved));
    if (std::ranges::find(files, key) == files.end()) files.push_back(std::move(key));
  }
  return files;
}

RunningPrograms::RunningPrograms(pp::ProcessControlSnapshot snapshot, ProcessArgumentsReader arguments,
                                 ProcessStillRuns still_runs)
    : snapshot_(std::move(snapshot)), read_arguments_(std::move(arguments)), still_runs_(std::move(still_runs)) {
  for (std::size_t i = 0; i < snapshot_.size(); ++i) by_pid_.emplace(snapshot_[i].identity.pid, i);
}

bool RunningPrograms::runs_program_of(const PrivacySourceOwner& owner, const pp::ProcessControlRecord& process) const {
  // A list that names its processes only (a Windows machine's process list) tells no file: such
  // a process is known by its name, as an owner without a known file is.
  const bool named_only = !process.image_path && process.image_reason.empty();
  if (!owner.program_files.empty() && !named_only) {
    if (!process.image_path) return false;
    const fs::path key(pp::host_path_key(*process.image_path));
    return std::ranges::find(owner.program_files, key) != owner.program_files.end();
  }
  // Without a known program file only names remain: a false "running" holds the clear back, a false
  // "not running" would change a live database.
  const auto wanted = name_keys(owner.process_names);
  const auto keys = name_keys({process.image_name});
  return std::ranges::any_of(keys, [&](const auto& key) { return !key.empty() && wanted.contains(key); });
}

const std::optional<std::vector<std::string>>& RunningPrograms::arguments_of(
    const pp::ProcessControlRecord& process) const {
  const auto found = arguments_.find(process.identity.pid);
  if (found != arguments_.end()) return found->second;
  std::optional<std::vector<std::string>> read;
  if (read_arguments_) read = read_arguments_(process.identity);
  return arguments_.emplace(process.identity.pid, std::move(read)).first->second;
}

bool RunningPrograms::belongs_to_profile(const PrivacySourceOwner& owner,
                                         const pp::ProcessControlRecord& process) const {
  if (!owner.profile_folder && owner.profile_name.empty()) return true;
  // The profile is told by the first process of the program in the chain of parents.
  const auto* root = &shared::processes::first_process_of_program(
      process,
      [this](std::uint32_t pid) -> const pp::ProcessControlRecord* {
        const auto found = by_pid_.find(pid);
        return found == by_pid_.end() ? nullptr : &snapshot_[found->second];
      },
      [&](const pp::ProcessControlRecord& parent) { return runs_program_of(owner, parent); });
  const auto ended = [this](const pp::ProcessControlRecord& looked_at) {
    return still_runs_ && !still_runs_(looked_at.identity);
  };
  const auto* arguments = &arguments_of(*root);
  // A browser that ended since the snapshot tells nothing: its helper, still there for a moment,
  // is told by its own command line.
  if (!*arguments && root != &process && ended(*root)) arguments = &arguments_of(process);
  // A command line that cannot be read cannot tell the profile: the process counts while it runs
  // (a browser ending between the snapshot and the read has ended, and holds nothing).
  if (!*arguments) return !ended(process);
  const auto claim = browser_profile_claim(owner.family, **arguments);
  if (claim.name) return owner.profile_name.empty() || *claim.name == owner.profile_name;
  if (!claim.folder || !claim.folder->is_absolute() || !owner.profile_folder) return true;
  return shared::processes::comparable_folder(*claim.folder) ==
         shared::processes::comparable_folder(*owner.profile_folder);
}

std::vector<const pp::ProcessControlRecord*> RunningPrograms::processes_of(const PrivacySourceOwner& owner) const {
  std::vector<const pp::ProcessControlRecord*> found;
  if (owner.program_files.empty() && owner.process_names.empty()) return found;
  for (const auto& process : snapshot_) {
    if (process.owner_class == pp::ProcessOwnerClass::ForeignUser) continue;
    if (runs_program_of(owner, process) && belongs_to_profile(owner, process)) found.push_back(&process);
  }
  return found;
}

}  // namespace quillmere::core::privacy
