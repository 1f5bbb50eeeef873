#pragma once

// The project root index: the folders in which earlier project scans found
// software projects, kept in "project-roots.json" in the application's data
// folder so that a later scan can check them again without searching whole
// folders, and the toolchain cleaner can look in them for pin files. It is
// only a hint: callers test every root again before using it, and a missing
// or unreadable index only means that fewer projects are known.
//
// The program's index object serialises its loads and saves. A merge loads
// and then saves under two separate holds, so of two merges running together
// the later save wins.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/shared/storage_paths/storage_paths.h"

namespace quillmere::core::cleanup::project_roots {

inline constexpr std::string_view kProjectRootIndexFileName = "project-roots.json";
inline constexpr std::string_view kProjectRootIndexTemporaryFileName = "project-roots.json.tmp";
inline constexpr std::uint32_t kProjectRootIndexSchemaVersion = 1;
inline constexpr std::uint64_t kProjectRootIndexMaxBytes = 4'194'304;
inline constexpr std::size_t kProjectRootIndexMaxRoots = 10'000;

// A known project folder. The flag belongs to the callers; the file keeps only
// the path, and every root read from it carries 1.
struct ProjectRootEntry {
  std::filesystem::path path;
  std::uint8_t flag = 1;

  friend bool operator==(const ProjectRootEntry&, const ProjectRootEntry&) = default;
};

// Every failure is a text for the caller's log line.
struct ProjectRootIndexError {
  std::string message;
  friend bool operator==(const ProjectRootIndexError&, const ProjectRootIndexError&) = default;
};

// The index as one program uses it: built once with the program's services
// and handed to every scan and cleaner that reads or saves it.
struct ProjectRootIndex {
  base::sync::PoisonableMutex mutex;
  // The file lives in the program's data folder; without folders every load and save is refused.
  shared::storage_paths::StoragePaths storage;
};

// The index file's path; creates the data folder on the way and refuses it
// when a link lies on its path.
[[nodiscard]] std::expected<std::filesystem::path, ProjectRootIndexError> project_root_index_path(
    const ProjectRootIndex& index);

// The first 10,000 roots in file order; empty without a file or when the file
// has another schema version (it then stays untouched until the next save).
[[nodiscard]] std::expected<std::vector<ProjectRootEntry>, ProjectRootIndexError> load_project_root_index(
    ProjectRootIndex& index);

// Replaces the index with the given roots: sorted by comparison form, equal
// paths kept once (the first), at most the 10,000 that sort first. Written
// through "project-roots.json.tmp" (a leftover file of that name is removed
// first, anything else there refuses the save), created exclusively, flushed
// and renamed over the index, so a failed save leaves the previous index as it was.
[[nodiscard]] std::expected<void, ProjectRootIndexError> merge_and_save_project_root_index(
    ProjectRootIndex& index, std::span<const ProjectRootEntry> roots);

// Tests only: make the lock behave as after an operation ended by an exception.
void break_project_root_index_lock_for_tests(ProjectRootIndex& index);

}  // namespace quillmere::core::cleanup::project_roots
