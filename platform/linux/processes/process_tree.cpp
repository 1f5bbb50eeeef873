#include "platform/linux/processes/process_tree.h"

namespace quillmere::platform::linux::processes {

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
