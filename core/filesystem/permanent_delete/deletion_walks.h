#pragma once

// The walks that delete a staged folder entry by entry: the cancellable tree
// walk, the contents walk (large folders spread over up to four workers), and
// the whole-tree removal. They run on the staged path inside the private
// staging folder, so whatever a failure leaves is moved back by the engine.
// A link is removed as an entry and never followed; a folder where another
// file system is mounted is never entered.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/filesystem/permanent_delete/deletion_file_system.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::size_t kDeletionBatchLimit = 8192;
inline constexpr std::size_t kParallelBatchMinimum = 512;
inline constexpr std::size_t kWholeTreeParallelMinimum = 64;
inline constexpr unsigned kParallelWorkerLimit = 4;

inline constexpr std::string_view kTreeCancelled = "directory tree deletion cancelled";
inline constexpr std::string_view kContentsCancelled = "directory contents deletion cancelled";
inline constexpr std::string_view kTreeLink = "a link or reparse point appeared during directory tree deletion";
inline constexpr std::string_view kContentsLink = "a link or reparse point appeared during directory contents deletion";
inline constexpr std::string_view kWorkerStopped = "a parallel directory deletion worker stopped unexpectedly";

struct WalkContext {
  const DeletionFileSystem& fs;
  const CancellationPredicate& cancelled;  // may be empty: never cancelled
  unsigned processor_count = 1;
  // The device of the staged item: a folder on another device is a mount point.
  std::uint64_t device = 0;
};

// Deletes the tree at the path entry by entry; the progress holds what was
// removed either way.
[[nodiscard]] std::expected<void, StepError> delete_staged_directory_tree(const std::filesystem::path& path,
                                                                          const WalkContext& context,
                                                                          DeletionProgress& progress);
[[nodiscard]] std::expected<void, StepError> delete_staged_directory_tree(const EntryRef& staged,
                                                                          const WalkContext& context,
                                                                          DeletionProgress& progress);

// Deletes what the folder holds; answers whether the path itself was removed
// (it is kept when it was empty, or some empty folder below it was kept).
[[nodiscard]] std::expected<bool, StepError> delete_staged_directory_contents(const std::filesystem::path& path,
                                                                              const WalkContext& context,
                                                                              DeletionProgress& progress,
                                                                              bool parallel);
[[nodiscard]] std::expected<bool, StepError> delete_staged_directory_contents(const EntryRef& staged,
                                                                              const WalkContext& context,
                                                                              DeletionProgress& progress,
                                                                              bool parallel);

// Removes the whole tree; links inside are removed as entries. Not cancellable.
// Only `touched` of the progress is kept: files are not measured on this path.
[[nodiscard]] std::expected<void, StepError> delete_staged_whole_tree(const std::filesystem::path& path,
                                                                      const WalkContext& context,
                                                                      DeletionProgress& progress);
[[nodiscard]] std::expected<void, StepError> delete_staged_whole_tree(const EntryRef& staged,
                                                                      const WalkContext& context,
                                                                      DeletionProgress& progress);

struct WorkerBatchResult {
  std::optional<StepError> failure;
  DeletionProgress progress;
  bool all_removed = true;
  unsigned workers = 0;  // threads used; 0 when the batch ran on the calling thread
};

// Which kind of walk the workers continue below the batch.
enum class WalkKind : std::uint8_t { tree, contents, whole };

// Deletes the entries of one batch of one open folder with up to four workers;
// entry i goes to worker i modulo n. `kinds`, when given, holds what the
// listing said of each entry.
[[nodiscard]] WorkerBatchResult run_parallel_directory_deletion_workers(
    const DirectoryStream& directory, const std::filesystem::path& directory_path, std::span<const std::string> batch,
    const WalkContext& context, WalkKind kind = WalkKind::contents, std::span<const ListedKind> kinds = {});
// The same for a folder named as an entry (its path is made only for texts).
[[nodiscard]] WorkerBatchResult run_parallel_directory_deletion_workers(
    const DirectoryStream& directory, const EntryRef& directory_entry, std::span<const std::string> batch,
    const WalkContext& context, WalkKind kind = WalkKind::contents, std::span<const ListedKind> kinds = {});

}  // namespace quillmere::core::filesystem::permanent_delete
