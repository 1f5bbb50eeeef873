#include "platform/linux/processes/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace quillmere::platform::linux::processes {

namespace {

// The fields of /proc/<pid>/stat from field 3 on, read into `buffer`; the command name
// before them is in parentheses and may itself contain spaces and parentheses.
std::optional<std::string_view> read_stat_fields_after_name(std::uint32_t pid, std::span<char> buffer) {
  char path[64];
  const int length = std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  if (length <= 0) return std::nullopt;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  return text.substr(close + 2);
}

}  // namespace

std::optional<TreeStatFields> read_tree_stat(std::uint32_t pid) {
  char buffer[1024];
  const auto after_name = read_stat_fields_after_name(pid, buffer);
  if (!after_name) return std::nullopt;
  std::string_view rest = *after_name;
  TreeStatFields fields;
  fields.entry.pid = pid;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    std::uint64_t number = 0;
    if (field != 3) std::from_chars(value.data(), value.data() + value.size(), number);
    if (field == 3) fields.state = value.empty() ? '?' : value.front();
    if (field == 4) fields.entry.parent_pid = static_cast<std::uint32_t>(number);
    if (field == 6) fields.entry.session = static_cast<std::uint32_t>(number);
    if (field == 22) return fields.entry.start_time = number, fields;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return std::nullopt;
}

std::expected<std::vector<TreeSnapshotEntry>, error::IoError> snapshot_tree_processes() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return std::unexpected(error::IoError::from_errno(errno));
  std::vector<TreeSnapshotEntry> snapshot;
  while (const dirent* item = ::readdir(folder)) {
    std::uint32_t pid = 0;
    const std::string_view name(item->d_name);
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failure != std::errc{} || end != name.data() + name.size()) continue;
    const auto fields = read_tree_stat(pid);
    if (fields && fields->state != 'Z' && fields->state != 'X') snapshot.push_back(fields->entry);
  }
  ::closedir(folder);
  return snapshot;
}

std::optional<int> read_ended_process_status(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat owner {};
  if (::stat(folder.c_str(), &owner) != 0) return std::nullopt;
  if (::geteuid() != 0 && (owner.st_uid != ::geteuid() || owner.st_gid != ::getegid())) return std::nullopt;
  char buffer[2048];
  const auto after_name = read_stat_fields_after_name(pid, buffer);
  if (!after_name) return std::nullopt;
  std::string_view rest = *after_name;
  for (int field = 3; field < 52; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  int status = 0;
  const auto end = rest.find_first_of(" \n");
  const auto value = rest.substr(0, end);
  if (const auto [ptr, failure] = std::from_chars(value.data(), value.data() + value.size(), status);
      failure != std::errc{} || ptr != value.data() + value.size()) {
    return std::nullopt;
  }
  return status;
}

ProcessTreeTracker::ProcessTreeTracker(std::uint32_t root_pid, std::uint64_t root_start_time,
                                       std::optional<std::uint32_t> root_session)
    : root_pid_(root_pid), root_start_time_(root_start_time), root_session_(root_session) {
  tracked_.emplace(root_pid, root_start_time);
}

ProcessTreeTracker::Poll ProcessTreeTracker::poll(std::span<const TreeSnapshotEntry> snapshot, bool root_exited,
                                                  bool incomplete) {
  bool added = true;
  while (added) {
    added = false;
    for (const auto& entry : snapshot) {
      if (tracked_.contains(entry.pid)) continue;
      const auto parent = tracked_.find(entry.parent_pid);
      const bool same_session = root_session_ && entry.session == root_session_;
      if (parent == tracked_.end() && !same_session) continue;
      const std::uint64_t since = parent != tracked_.end() ? parent->second : root_start_time_;
      if (entry.start_time < since || entry.start_time < root_start_time_) {
        preexisting_.emplace(entry.pid, entry.start_time);
        continue;
      }
      tracked_.emplace(entry.pid, entry.start_time);
      added = true;
    }
  }
  Poll result;
  for (const auto& entry : snapshot) {
    if (entry.pid == root_pid_) continue;
    const auto found = tracked_.find(entry.pid);
    if (found != tracked_.end() && found->second == entry.start_time) ++result.active_descendants;
  }
  const bool quiet = root_exited && !incomplete && result.active_descendants == 0;
  quiet_polls_ = quiet ? quiet_polls_ + 1 : 0;
  result.finished = quiet_polls_ >= 3;
  return result;
}

}  // namespace quillmere::platform::linux::processes
