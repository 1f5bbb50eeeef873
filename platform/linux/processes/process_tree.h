#pragma once

// Which processes belong to a started program's tree, decided poll by poll
// from snapshots of the process list. A process joins when it names a tracked
// process as its parent and did not start before it, or when it runs in the
// root's own session (an orphan re-parented after its parent ended) and did
// not start before the root. The tracked set only grows, keyed by id and start
// time, so an ended descendant stays known but no longer counts as running.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::processes {

struct TreeSnapshotEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint64_t start_time = 0;
  std::optional<std::uint32_t> session;
};

// One process as a tree's poll reads it: its state letter ('Z' or 'X' for an ended one) and its
// place in the tree.
struct TreeStatFields {
  char state = '?';
  TreeSnapshotEntry entry;
};

// Fields 3 (state), 4 (parent), 6 (session) and 22 (start time) of the process's stat file; none
// when it is gone or cannot be read.
[[nodiscard]] std::optional<TreeStatFields> read_tree_stat(std::uint32_t pid);

// Every live process; ended ones that wait to be reaped are no longer running. One read of its
// stat file gives a process's parent and start time together, so a process that ends while
// the list is read is simply left out: none of it can still be running, and any child it left
// stays in the root's session.
[[nodiscard]] std::expected<std::vector<TreeSnapshotEntry>, error::IoError> snapshot_tree_processes();

// An ended process's wait status (field 52 of its stat file). The kernel shows it only to
// whoever may inspect the process, and 0 to everyone else, so it is read only when the
// process's entry belongs to this process's user (or this process is the superuser).
[[nodiscard]] std::optional<int> read_ended_process_status(std::uint32_t pid);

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
