#include "core/filesystem/directory_aggregate.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <tbb/enumerable_thread_specific.h>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "platform/host/file_system.h"

namespace quillmere::core::filesystem {
namespace {

namespace perr = platform::error;
namespace host = platform::host;

// The host's own enumeration: its lines name the host platform, target and field alike.
constexpr std::string_view kAggregateLogTarget = "quillmere_platform::linux::directory_aggregate";
static_assert(kScanLogPlatform == "linux");
constexpr std::uint64_t kProgressBatchEntries = 4096;

using base::numeric::saturating_add;

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string_view mode_name(DirectoryAggregateMode mode) {
  return mode == DirectoryAggregateMode::Cleanup ? "cleanup" : "project_artifact";
}

void note_skipped_aggregate_staging_folder(const std::string& path) {
  scan_log(ScanLogLevel::debug, kAggregateLogTarget,
           "directory_aggregate_deletion_staging_folder_skipped path=" + bounded_display_path(path));
}

// One aggregate on the parallel walk. The walk hands over each folder from
// several workers at once; each folder's entries are added under one lock, a
// few additions per entry, so that the totals do not depend on which worker
// took which folder.
class AggregateWalk {
 public:
  AggregateWalk(const std::string& root, std::uint64_t device, DirectoryAggregateMode mode,
                const DirectoryAggregateProgressSink& progress, const EntryNamePredicate& predicate)
      : root_(root),
        device_(device),
        mode_(mode),
        progress_(progress),
        predicate_(predicate),
        below_root_(root.size() + (root.empty() || root.back() != '/' ? 1 : 0)) {}

  // Asked by the walk before it reads an entry; true leaves the entry out.
  bool before_entry(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (!predicate_) {
      if (!is_staging_folder(name, path)) return false;
      leave_out_staging_folder(path, pending_.local());
      return true;
    }
    Pending& pending = pending_.local();
    // The walk asks once more about a large file it has just read.
    if (!pending.path.empty() && path == pending.path) return false;
    // The entry before this one in its folder has been read by now.
    show_pending(pending);
    if (is_staging_folder(name, path)) {
      leave_out_staging_folder(path, pending);
      show(path);
      return true;
    }
    pending.path.assign(path);
    return false;
  }

  // One folder as the walk listed it; a text ends the walk.
  std::optional<std::string> take(const ListedDirectory& directory) {
    Pending& pending = pending_.local();
    // The folder's last entry was read with the others, before any subfolder is opened.
    show_pending(pending);
    const std::uint64_t staging_folders = std::exchange(pending.staging_folders, 0);
    const bool listed_whole = directory.complete && directory.opened;
    if (directory.is_root && !listed_whole) {
      return labelled_io_error_text("enumerate directory aggregate root", directory.failure.value_or(kNoReason));
    }
    if (!listed_whole) note_skipped_directory(directory.failure.value_or(kNoReason));

    const std::lock_guard lock(mutex_);
    // The folder's own name was an entry of its parent.
    if (!directory.is_root) step(directory.path, false, 0);
    for (std::uint64_t i = 0; i < staging_folders; ++i) step(directory.path, false, 0);
    Tally& owner = owner_of(directory);
    for (const ListedFile& file : directory.files) {
      // A cleanup leaves pipes, sockets and devices be: nothing of them is measured or missed.
      if (mode_ == DirectoryAggregateMode::Cleanup && file.metadata.special) {
        step(directory.path, false, 0);
        continue;
      }
      count(directory.path, file, owner);
    }
    if (directory.unmeasured != nullptr) {
      for (const ListedFile& entry : *directory.unmeasured) {
        if (entry.metadata.is_remote_placeholder()) {
          placeholders_ = saturating_add(placeholders_, 1);
          skip(directory.path);
        } else if (mode_ == DirectoryAggregateMode::Cleanup && is_plain_link(entry.metadata)) {
          // A cleanup removes a link as a link: it holds no data to measure.
          step(directory.path, false, 0);
        } else if (mode_ == DirectoryAggregateMode::Cleanup) {
          skip(directory.path);
        } else {
          // A link or a mount point is removed with the folder: it counts as
          // itself and is never followed.
          count(directory.path, entry, owner);
        }
      }
    }
    if (directory.unread != nullptr) {
      // Seen but not measured: it vanished or cannot be read.
      for (std::size_t i = 0; i < directory.unread->size(); ++i) skip(directory.path);
    }
    if (!listed_whole) skipped_ = saturating_add(skipped_, 1);
    return std::nullopt;
  }

  [[nodiscard]] DirectoryAggregateError failure_of(const shared::error::CoreError& error) const {
    if (error.code == shared::error::CoreErrorCode::OperationCancelled) return DirectoryAggregateCancelled{};
    // Counting a directory as skipped for want of a descriptor would under-count silently.
    if (error.reason == shared::error::CoreErrorReason::ScanOutOfDescriptors) {
      return DirectoryAggregateFailed{labelled_io_error_text("directory aggregate ran out of file descriptors",
                                                             perr::IoError::from_errno(EMFILE))};
    }
    return DirectoryAggregateFailed{error.diagnostic};
  }

  DirectoryAggregate finish() {
    if ((seen_ != 0 || batch_files_ != 0 || batch_bytes_ != 0) && progress_) {
      progress_(root_, batch_files_, batch_bytes_);
    }
    // A file with several names counts once, under its first name in path order.
    for (const auto& entry : linked_) entry.second.owner->add(entry.second.bytes, entry.second.modified_at_ms);
    DirectoryAggregate result;
    const auto keep = [&](const std::string& path, const Tally& tally) {
      if (tally.file_count == 0) return;
      result.entries.push_back({path, tally.modified_at_ms, tally.bytes, tally.file_count});
      result.bytes = saturating_add(result.bytes, tally.bytes);
      result.file_count = saturating_add(result.file_count, tally.file_count);
    };
    keep(root_, root_tally_);
    for (const auto& [path, tally] : subdirectories_) keep(path, tally);
    result.skipped_count = skipped_;
    if (match_) result.first_matching_name = std::move(match_->name);
    if (placeholders_ != 0) {
      scan_log(ScanLogLevel::info, kAggregateLogTarget,
               "windows_directory_aggregate_remote_placeholders_skipped count=" + std::to_string(placeholders_) +
                   " strategy=win32_directory_enumeration");
    }
    // Host enumeration has no large-fetch mode to refuse.
    result.strategy = kAggregateLargeFetchStrategy;
    return result;
  }

 private:
  struct Tally {
    std::optional<std::uint64_t> modified_at_ms;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    void add(std::uint64_t more_bytes, std::optional<std::uint64_t> modified) {
      bytes = saturating_add(bytes, more_bytes);
      file_count = saturating_add(file_count, 1);
      if (modified && (!modified_at_ms || *modified > *modified_at_ms)) modified_at_ms = modified;
    }
  };
  // One file with several names: the name kept so far, and where it counts.
  struct LinkedFile {
    std::string path;
    Tally* owner = nullptr;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> modified_at_ms;
  };
  // What a worker holds between the walk's questions about one folder's entries.
  struct Pending {
    std::string path;  // an entry read whose name the predicate has yet to see
    std::uint64_t staging_folders = 0;
  };
  struct Match {
    std::size_t depth = 0;
    std::string path;
    std::string name;
  };

  static inline const perr::IoError kNoReason{};

  void show_pending(Pending& pending) {
    if (pending.path.empty()) return;
    show(pending.path);
    pending.path.clear();
  }

  // The predicate sees every name; of the names it takes, the one nearest the
  // root (then first in path order) is kept, whichever worker met it first.
  void show(std::string_view path) {
    if (!predicate_) return;
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (!predicate_(name)) return;
    const std::string_view below = path.substr(std::min(below_root_, path.size()));
    const auto depth = static_cast<std::size_t>(std::count(below.begin(), below.end(), '/'));
    const std::lock_guard lock(match_mutex_);
    if (match_ && (match_->depth < depth || (match_->depth == depth && match_->path <= path))) return;
    match_ = Match{depth, std::string(path), std::string(name)};
  }

  // A deletion staging folder holds an item being deleted, or one a cut-short
  // deletion left behind: no part of what is measured. Only a folder on the
  // walk's own device is one; anything else under such a name is measured as
  // what it is.
  bool is_staging_folder(std::string_view name, std::string_view path) const {
    if (!is_deletion_staging_name(name)) return false;
    const auto status = host::symlink_status(std::filesystem::path(path));
    return status && status->is_directory() && !status->leaves_walk(device_);
  }

  static void leave_out_staging_folder(std::string_view path, Pending& pending) {
    note_skipped_aggregate_staging_folder(std::string(path));
    // Still an entry seen, for progress.
    pending.staging_folders += 1;
  }

  static void note_skipped_directory(const perr::IoError& error) {
    const std::string os_error = error.os_code ? "Some(" + std::to_string(*error.os_code) + ")" : "None";
    scan_log(ScanLogLevel::debug, kAggregateLogTarget,
             "directory_aggregate_directory_skipped platform=" + std::string(kScanLogPlatform) +
                 " error_kind=" + std::string(perr::io_error_kind_name(error.kind)) + " os_error=" + os_error);
  }

  // With mutex_ held: the root, or the direct subdirectory the folder lies in.
  Tally& owner_of(const ListedDirectory& directory) {
    if (directory.is_root) return root_tally_;
    const std::string_view path = directory.path;
    const std::string_view owner = path.substr(0, path.find('/', below_root_));
    auto found = subdirectories_.find(owner);
    if (found == subdirectories_.end()) found = subdirectories_.emplace(std::string(owner), Tally{}).first;
    return found->second;
  }

  // With mutex_ held.
  void count(std::string_view folder, const ListedFile& file, Tally& owner) {
    const EntryMetadata& m = file.metadata;
    const std::optional<std::uint64_t> modified = metadata_modified_millis(m);
    if (m.link_count > 1) {
      std::string path = join(folder, file.name);
      const auto [found, first] = linked_.try_emplace({m.device, m.inode}, LinkedFile{});
      if (first || path < found->second.path) {
        found->second = LinkedFile{std::move(path), &owner, m.logical_bytes, modified};
      }
      // Progress counts the first name met, as it is met.
      step(folder, first, first ? m.logical_bytes : 0);
      return;
    }
    owner.add(m.logical_bytes, modified);
    step(folder, true, m.logical_bytes);
  }

  // With mutex_ held.
  void skip(std::string_view folder) {
    skipped_ = saturating_add(skipped_, 1);
    step(folder, false, 0);
  }

  // With mutex_ held: one entry seen; every so many, progress hears of the files counted meanwhile.
  void step(std::string_view folder, bool counted_file, std::uint64_t bytes) {
    if (counted_file) {
      batch_files_ = saturating_add(batch_files_, 1);
      batch_bytes_ = saturating_add(batch_bytes_, bytes);
    }
    seen_ += 1;
    if (seen_ >= kProgressBatchEntries) {
      if (progress_) progress_(folder, batch_files_, batch_bytes_);
      seen_ = batch_files_ = batch_bytes_ = 0;
    }
  }

  const std::string& root_;
  std::uint64_t device_;
  DirectoryAggregateMode mode_;
  const DirectoryAggregateProgressSink& progress_;
  const EntryNamePredicate& predicate_;
  std::size_t below_root_;
  tbb::enumerable_thread_specific<Pending> pending_;

  std::mutex mutex_;
  Tally root_tally_;
  // Keyed by path, so that the entries come out in path order. Nodes stay put: linked files point into it.
  std::map<std::string, Tally, std::less<>> subdirectories_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, LinkedFile> linked_;
  std::uint64_t skipped_ = 0;
  std::uint64_t placeholders_ = 0;
  std::uint64_t seen_ = 0;
  std::uint64_t batch_files_ = 0;
  std::uint64_t batch_bytes_ = 0;

  std::mutex match_mutex_;
  std::optional<Match> match_;
};

}  // namespace

std::string labelled_io_error_text(std::string_view label, const perr::IoError& error) {
  return std::string(label) + ": " + std::string(perr::io_error_kind_name(error.kind));
}

AggregateOutcome<DirectoryAggregate> aggregate_directory_root(const std::string& root, DirectoryAggregateMode mode,
                                                              std::stop_token cancellation,
                                                              const DirectoryAggregateProgressSink& progress,
                                                              const EntryNamePredicate& predicate,
                                                              std::size_t max_width) {
  if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  const auto root_metadata = read_path_metadata(root);
  if (!root_metadata) {
    return DirectoryAggregateError{
        DirectoryAggregateFailed{labelled_io_error_text("validate directory aggregate root", root_metadata.error())}};
  }
  if (root_metadata->is_remote_placeholder()) {
    scan_log(ScanLogLevel::info, kAggregateLogTarget,
             "windows_directory_aggregate_blocked reason=remote_placeholder entry_kind=root_directory mode=" +
                 std::string(mode_name(mode)));
    return DirectoryAggregateError{DirectoryAggregateFailed{"directory aggregate root is a remote placeholder"}};
  }
  if (!root_metadata->is_physical_directory()) {
    return DirectoryAggregateError{DirectoryAggregateFailed{"directory aggregate root is not a physical directory"}};
  }

  AggregateWalk walk(root, root_metadata->device, mode, progress, predicate);
  TraversalRequest request;
  request.root = root;
  // Keeps no record per folder; the files come through the listing.
  request.protection_mode = shared::protected_paths::ProtectionMode::file;
  request.cancel = cancellation;
  request.list_unmeasured = true;
  request.max_width = max_width;
  request.listing = [&walk](const ListedDirectory& directory) { return walk.take(directory); };
  // Asked about every entry before it is read: nothing is protected here, but
  // the aggregate leaves deletion staging folders out with its own line, and
  // shows each name to the predicate once its entry was read.
  request.is_protected = [&walk](std::string_view path, shared::protected_paths::ProtectionMode) {
    return walk.before_entry(path);
  };
  auto traversal = analyze_by_traversal(std::move(request));
  if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  if (!traversal) return walk.failure_of(traversal.error());
  return walk.finish();
}

AggregateOutcome<PhysicalDirectoryListing> enumerate_direct_physical_directories(const std::string& directory,
                                                                                 std::uint64_t limit,
                                                                                 std::stop_token cancellation) {
  if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  PhysicalDirectoryListing listing;
  listing.strategy = kPhysicalDirectoriesLargeFetchStrategy;
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  auto folder = list_folder(directory, FinalLink::refuse, kept);
  if (!folder) {
    return DirectoryAggregateError{
        DirectoryAggregateFailed{labelled_io_error_text("enumerate direct physical directories", folder.error())}};
  }
  if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  // A listing that failed only after the limit was reached gave every entry asked for.
  if (folder->failure && folder->entries.size() < kept) {
    return DirectoryAggregateError{DirectoryAggregateFailed{
        labelled_io_error_text("continue direct physical directory enumeration", *folder->failure)}};
  }
  listing.examined_count = folder->entries.size();
  for (const FolderEntry& entry : folder->entries) {
    if (entry.metadata && entry.metadata->is_physical_directory() && !is_deletion_staging_name(entry.name)) {
      listing.directories.push_back(join(directory, entry.name));
    }
  }
  return listing;
}

}  // namespace quillmere::core::filesystem
