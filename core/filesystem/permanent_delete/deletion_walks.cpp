#include "core/filesystem/permanent_delete/deletion_walks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <vector>

#include "platform/host/named_thread.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

struct WalkPolicy {
  WalkKind kind;
  std::string_view cancelled_text;
  std::string_view link_text;
  bool cancellable;
  bool keep_empty_directories;  // contents: folders empty from the start stay
  // Links go as entries, never followed: a cache holding links (package
  // managers keep their program links beside the files) is removed whole
  // instead of stopping half-way.
  bool remove_links;
  bool unlink_listed_files;  // whole tree: a file the listing names goes without a status read
  bool check_after_enumeration;
  std::size_t batch_limit;  // the tree walk deletes each entry right after reading it
  std::size_t parallel_minimum;
};

constexpr WalkPolicy kTreePolicy{.kind = WalkKind::tree,
                                 .cancelled_text = kTreeCancelled,
                                 .link_text = kTreeLink,
                                 .cancellable = true,
                                 .keep_empty_directories = false,
                                 .remove_links = true,
                                 .unlink_listed_files = false,
                                 .check_after_enumeration = true,
                                 .batch_limit = 1,
                                 .parallel_minimum = 0};
constexpr WalkPolicy kContentsPolicy{.kind = WalkKind::contents,
                                     .cancelled_text = kContentsCancelled,
                                     .link_text = kContentsLink,
                                     .cancellable = true,
                                     .keep_empty_directories = true,
                                     .remove_links = true,
                                     .unlink_listed_files = false,
                                     .check_after_enumeration = false,
                                     .batch_limit = kDeletionBatchLimit,
                                     .parallel_minimum = kParallelBatchMinimum};
// The whole-tree removal also spreads smaller folders of a nested tree over
// the workers: nothing below it counts or stops early, so only speed is at stake.
constexpr WalkPolicy kWholePolicy{.kind = WalkKind::whole,
                                  .cancelled_text = {},
                                  .link_text = {},
                                  .cancellable = false,
                                  .keep_empty_directories = false,
                                  .remove_links = true,
                                  .unlink_listed_files = true,
                                  .check_after_enumeration = false,
                                  .batch_limit = kDeletionBatchLimit,
                                  .parallel_minimum = kWholeTreeParallelMinimum};

const WalkPolicy& policy_of(WalkKind kind) {
  switch (kind) {
    case WalkKind::tree:
      return kTreePolicy;
    case WalkKind::contents:
      return kContentsPolicy;
    case WalkKind::whole:
      break;
  }
  return kWholePolicy;
}

bool cancelled_now(const WalkContext& context, const WalkPolicy& policy) {
  return policy.cancellable && context.cancelled && context.cancelled();
}

std::expected<bool, StepError> walk_entry(const EntryRef& entry, const WalkContext& context, const WalkPolicy& policy,
                                          DeletionProgress& progress, bool parallel,
                                          ListedKind listed = ListedKind::unknown);

struct Batch {
  std::vector<std::string> names;
  std::vector<ListedKind> kinds;
};

// Reads up to the batch limit of names; an entry that cannot be read fails the walk.
std::expected<Batch, StepError> read_batch(DirectoryStream& stream, std::size_t limit) {
  Batch batch;
  while (batch.names.size() < limit) {
    auto name = stream.next();
    if (!name) return std::unexpected(StepError::system(name.error()));
    if (!*name) break;
    batch.names.push_back(std::move(**name));
    batch.kinds.push_back(stream.last_kind());
  }
  return batch;
}

ListedKind kind_at(std::span<const ListedKind> kinds, std::size_t index) {
  return index < kinds.size() ? kinds[index] : ListedKind::unknown;
}

std::expected<bool, StepError> walk_directory(const EntryRef& entry, const EntryStatus& status,
                                              const WalkContext& context, const WalkPolicy& policy,
                                              DeletionProgress& progress, bool parallel) {
  auto opened = context.fs.open_directory(entry);
  if (!opened) {
    // A folder swapped for a link between the status read and the open.
    if (opened.error().kind == IoErrorKind::FilesystemLoop || opened.error().kind == IoErrorKind::NotADirectory) {
      if (!policy.unlink_listed_files) return std::unexpected(StepError::other(policy.link_text));
    }
    return std::unexpected(StepError::system(opened.error()));
  }
  std::unique_ptr<DirectoryStream> stream = std::move(*opened);
  if (stream->identity() != status.identity) {
    return std::unexpected(StepError::other(policy.unlink_listed_files ? kTreeLink : policy.link_text));
  }

  bool seen_any = false;
  bool all_removed = true;
  for (;;) {
    auto batch = read_batch(*stream, policy.batch_limit);
    if (!batch) return std::unexpected(batch.error());
    if (batch->names.empty()) break;
    seen_any = true;
    if (parallel && batch->names.size() >= policy.parallel_minimum) {
      WorkerBatchResult result =
          run_parallel_directory_deletion_workers(*stream, entry, batch->names, context, policy.kind, batch->kinds);
      progress.merge(result.progress);
      if (result.failure) return std::unexpected(std::move(*result.failure));
      all_removed = all_removed && result.all_removed;
      continue;
    }
    for (std::size_t i = 0; i < batch->names.size(); ++i) {
      if (cancelled_now(context, policy)) return std::unexpected(StepError::cancelled(policy.cancelled_text));
      const std::string& name = batch->names[i];
      auto removed =
          walk_entry(EntryRef{stream.get(), name, {}, &entry}, context, policy, progress, parallel, batch->kinds[i]);
      if (!removed) return std::unexpected(removed.error());
      all_removed = all_removed && *removed;
    }
  }
  if (policy.check_after_enumeration && cancelled_now(context, policy)) {
    return std::unexpected(StepError::cancelled(policy.cancelled_text));
  }
  stream.reset();
  if (policy.keep_empty_directories && (!seen_any || !all_removed)) return false;
  if (auto removed = context.fs.remove(entry, true); !removed) {
    return std::unexpected(StepError::system(removed.error()));
  }
  progress.touched = true;
  return true;
}

std::expected<bool, StepError> walk_entry(const EntryRef& entry, const WalkContext& context, const WalkPolicy& policy,
                                          DeletionProgress& progress, bool parallel, ListedKind listed) {
  if (cancelled_now(context, policy)) return std::unexpected(StepError::cancelled(policy.cancelled_text));
  if (policy.unlink_listed_files && (listed == ListedKind::file || listed == ListedKind::link)) {
    // Nothing is counted here, so a file or link the listing names needs no
    // status read. Should it have become a folder since, the removal refuses
    // it and the entry is examined below.
    auto removed = context.fs.remove(entry, false);
    if (removed) {
      progress.touched = true;
      return true;
    }
    // A folder's removal as a file is refused as a folder, or (elsewhere than
    // on Linux) as a permission failure.
    if (removed.error().kind != IoErrorKind::IsADirectory && removed.error().kind != IoErrorKind::PermissionDenied)
      return std::unexpected(StepError::system(removed.error()));
  }
  auto status = context.fs.status(entry);
  if (!status) return std::unexpected(StepError::system(status.error()));

  const bool mount_point = status->is_directory() && status->leaves_walk(context.device);
  if (status->is_symlink() || mount_point) {
    // Only the whole-tree removal tries a mount point, whose removal error stops it.
    if (!policy.remove_links || (mount_point && !policy.unlink_listed_files)) {
      return std::unexpected(StepError::other(policy.link_text));
    }
    if (auto removed = context.fs.remove(entry, mount_point); !removed) {
      return std::unexpected(StepError::system(removed.error()));
    }
    progress.touched = true;
    return true;
  }
  if (!status->is_directory()) {
    if (auto removed = context.fs.remove(entry, false); !removed) {
      return std::unexpected(StepError::system(removed.error()));
    }
    // A file's blocks are freed with its last name only.
    progress.add_file(status->link_count > 1 ? 0 : status->size);
    return true;
  }
  return walk_directory(entry, *status, context, policy, progress, parallel);
}

struct WorkerResult {
  std::optional<StepError> failure;
  DeletionProgress progress;
  bool all_removed = true;
  bool abnormal = false;
};

// A worker deletes whole subtrees of its share: it keeps the stack a thread
// of the process had by default.
constexpr std::size_t kDeletionWorkerStackBytes = 8 * 1024 * 1024;

void run_worker(unsigned index, unsigned count, const DirectoryStream& directory, const EntryRef& directory_entry,
                std::span<const std::string> batch, std::span<const ListedKind> kinds, const WalkContext& context,
                const WalkPolicy& policy, std::atomic<bool>& stop, WorkerResult& result) {
  try {
    for (std::size_t i = index; i < batch.size(); i += count) {
      if (stop.load(std::memory_order_acquire)) return;
      if (cancelled_now(context, policy)) {
        stop.store(true, std::memory_order_release);
        result.failure = StepError::cancelled(policy.cancelled_text);
        return;
      }
      auto removed = walk_entry(EntryRef{&directory, batch[i], {}, &directory_entry}, context, policy, result.progress,
                                false, kind_at(kinds, i));
      if (!removed) {
        stop.store(true, std::memory_order_release);
        result.failure = std::move(removed.error());
        return;
      }
      result.all_removed = result.all_removed && *removed;
    }
  } catch (...) {
    stop.store(true, std::memory_order_release);
    result.abnormal = true;
  }
}

}  // namespace

std::expected<void, StepError> delete_staged_directory_tree(const EntryRef& staged, const WalkContext& context,
                                                            DeletionProgress& progress) {
  auto removed = walk_entry(staged, context, kTreePolicy, progress, false);
  if (!removed) return std::unexpected(removed.error());
  return {};
}
std::expected<void, StepError> delete_staged_directory_tree(const std::filesystem::path& path,
                                                            const WalkContext& context, DeletionProgress& progress) {
  return delete_staged_directory_tree(EntryRef{nullptr, path.native()}, context, progress);
}

std::expected<bool, StepError> delete_staged_directory_contents(const EntryRef& staged, const WalkContext& context,
                                                                DeletionProgress& progress, bool parallel) {
  return walk_entry(staged, context, kContentsPolicy, progress, parallel);
}
std::expected<bool, StepError> delete_staged_directory_contents(const std::filesystem::path& path,
                                                                const WalkContext& context, DeletionProgress& progress,
                                                                bool parallel) {
  return delete_staged_directory_contents(EntryRef{nullptr, path.native()}, context, progress, parallel);
}

std::expected<void, StepError> delete_staged_whole_tree(const EntryRef& staged, const WalkContext& context,
                                                        DeletionProgress& progress) {
  DeletionProgress counted;
  auto removed = walk_entry(staged, context, kWholePolicy, counted, true);
  progress.touched = progress.touched || counted.touched;
  if (!removed) return std::unexpected(removed.error());
  return {};
}
std::expected<void, StepError> delete_staged_whole_tree(const std::filesystem::path& path, const WalkContext& context,
                                                        DeletionProgress& progress) {
  return delete_staged_whole_tree(EntryRef{nullptr, path.native()}, context, progress);
}

WorkerBatchResult run_parallel_directory_deletion_workers(const DirectoryStream& directory,
                                                          const std::filesystem::path& directory_path,
                                                          std::span<const std::string> batch,
                                                          const WalkContext& context, WalkKind kind,
                                                          std::span<const ListedKind> kinds) {
  return run_parallel_directory_deletion_workers(directory, EntryRef{nullptr, directory_path.native()}, batch, context,
                                                 kind, kinds);
}

WorkerBatchResult run_parallel_directory_deletion_workers(const DirectoryStream& directory,
                                                          const EntryRef& directory_entry,
                                                          std::span<const std::string> batch,
                                                          const WalkContext& context, WalkKind kind,
                                                          std::span<const ListedKind> kinds) {
  const WalkPolicy& policy = policy_of(kind);
  WorkerBatchResult combined;
  const auto count = static_cast<unsigned>(
      std::min<std::size_t>({static_cast<std::size_t>(context.processor_count), batch.size(), kParallelWorkerLimit}));

  if (count <= 1) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (cancelled_now(context, policy)) {
        combined.failure = StepError::cancelled(policy.cancelled_text);
        break;
      }
      auto removed = walk_entry(EntryRef{&directory, batch[i], {}, &directory_entry}, context, policy,
                                combined.progress, true, kind_at(kinds, i));
      if (!removed) {
        combined.failure = std::move(removed.error());
        break;
      }
      combined.all_removed = combined.all_removed && *removed;
    }
    return combined;
  }

  std::vector<WorkerResult> results(count);
  std::vector<unsigned> not_started;
  std::atomic<bool> stop{false};
  {
    std::vector<platform::host::NamedThread> threads;
    threads.reserve(count);
    for (unsigned k = 0; k < count; ++k) {
      auto started = platform::host::NamedThread::start(
          "deletion worker",
          [&, k] { run_worker(k, count, directory, directory_entry, batch, kinds, context, policy, stop, results[k]); },
          kDeletionWorkerStackBytes);
      if (started) {
        threads.push_back(std::move(*started));
      } else {
        // No thread to be had: this share runs on the walking thread below.
        not_started.push_back(k);
      }
    }
    for (const unsigned k : not_started) {
      run_worker(k, count, directory, directory_entry, batch, kinds, context, policy, stop, results[k]);
    }
  }  // every worker joins here

  combined.workers = count - static_cast<unsigned>(not_started.size());
  for (WorkerResult& result : results) {
    combined.progress.merge(result.progress);
    combined.all_removed = combined.all_removed && result.all_removed;
    if (combined.failure) continue;
    if (result.failure) {
      combined.failure = std::move(result.failure);
    } else if (result.abnormal) {
      combined.failure = StepError::other(kWorkerStopped);
    }
  }
  return combined;
}

}  // namespace quillmere::core::filesystem::permanent_delete
