#pragma once

// Which processes belong to a started program's tree, decided poll by poll
// from snapshots of the process list. A process joins when it names a tracked
// process as its parent and did not start before it, or when it runs in the
// root's own session (an orphan re-parented after its parent ended) and did
// not start before the root. The tracked set only grows, keyed by id and start
// time, so an ended descendant stays known but no longer counts as running.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

namespace quillmere::platform::linux::processes {

struct TreeSnapshotEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint64_t start_time = 0;
  std::optional<std::uint32_t> session;
};

class ProcessTreeTracker {
 public:
  ProcessTreeTracker(std::uint32_t root_pid, std::uint64_t root_start_time, std::optional<std::uint32_t> root_session);

  struct Poll {
    std::uint64_t active_descendants = 0;
    bool finished = false;
  };
  // One poll: extends the tree from the snapshot (repeating passes, so a child
  // listed before its parent joins in the same poll) and counts the quiet polls.
  // `incomplete` marks a snapshot some of whose entries could not be read.
  Poll poll(std::span<const TreeSnapshotEntry> snapshot, bool root_exited, bool incomplete);

  [[nodiscard]] std::uint64_t descendant_count() const { return tracked_.size() - 1; }
  [[nodiscard]] std::uint64_t ignored_preexisting_count() const { return preexisting_.size(); }

 private:
  std::uint32_t root_pid_;
  std::uint64_t root_start_time_;
  std::optional<std::uint32_t> root_session_;
  std::map<std::uint32_t, std::uint64_t> tracked_;
  std::set<std::pair<std::uint32_t, std::uint64_t>> preexisting_;
  int quiet_polls_ = 0;
};

}  // namespace quillmere::platform::linux::processes
