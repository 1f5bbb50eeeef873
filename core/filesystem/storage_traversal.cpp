#include "core/filesystem/storage_traversal.h"

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_log.h"
#include "platform/host/descriptor_limit.h"
#include "platform/host/directory_listing.h"
#include "platform/host/file_system.h"
#include "platform/host/process.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <type_traits>

namespace quillmere::core::filesystem {
namespace {

namespace host = platform::host;
using shared::error::CoreError;
using shared::protected_paths::ProtectionMode;

CoreError scan_failure(std::string_view text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(text));
}

using base::numeric::saturating_add;

// A deletion staging folder holds an item being deleted, or one a deletion
// cut short left behind; either way it is no part of what the user keeps.
void note_skipped_staging_folder(const std::string& path) {
  scan_log(ScanLogLevel::warn, "quillmere_core::filesystem::storage_traversal",
           "analysis_deletion_staging_folder_skipped path=" + bounded_display_path(path));
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The walk recurses once per directory level. Nesting has no limit of its own
// on this file system, so every so many levels the walk continues on a thread
// with a fresh stack instead of exhausting the current one. A level takes
// about 2.5 KiB of stack in the sanitizer build, so a stack of 8 MiB (twice a
// pool worker's) leaves a wide margin, and is small enough for the thread
// library to keep the stacks of a deep walk for the next one instead of
// mapping and faulting in fresh memory again.
constexpr std::size_t kLevelsPerStack = 256;
constexpr std::size_t kFreshStackBytes = 8 * 1024 * 1024;

template <typename Fn>
auto on_fresh_stack(Fn fn) -> decltype(fn()) {
  using Result = decltype(fn());
  struct Job {
    Fn* fn;
    std::optional<Result> result;
  } job{&fn, std::nullopt};
  const auto body = [](void* arg) {
    auto* j = static_cast<Job*>(arg);
    j->result.emplace((*j->fn)());
  };
  if (!host::run_on_fresh_stack(kFreshStackBytes, body, &job)) return fn();  // no thread to be had: go on where we are
  return std::move(*job.result);
}

// One directory of the walk. Its descriptor serves to list it and to open its
// subdirectories. Under descriptor pressure an idle one is closed and later
// opened again from its parent (the root by its path). A node lives on the
// stack of its directory's walk, which outlasts every walk below it.
struct DirectoryNode {
  DirectoryNode* parent = nullptr;
  // The entry name inside the parent; the scan root's path for the root.
  const char* name = nullptr;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Descriptor + 1 in the high half (0: closed), users in the low half: one
  // atomic word, so that an idle descriptor is never closed under a user.
  std::atomic<std::uint64_t> state{0};
  std::atomic<std::size_t> unopened_children{0};
  // Membership in the walker's list of directories that may be reopened.
  DirectoryNode* previous = nullptr;
  DirectoryNode* next = nullptr;
  bool linked = false;
  // Why the directory could not be opened, when the host said.
  std::optional<platform::error::IoError> open_failure;
  // Its metadata as its parent's listing read it; null for the root.
  const EntryMetadata* metadata = nullptr;
  // The same, linked to its parent's, for the receiver of the listings.
  WalkedFolder chain;
};

// The walk keeps a descriptor in 32 bits of one atomic word.
static_assert(std::is_same_v<platform::host::NativeDescriptor, int>);

constexpr std::uint64_t pack_state(int fd, std::uint32_t users) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd + 1)) << 32) | users;
}
constexpr int state_fd(std::uint64_t state) { return static_cast<int>(state >> 32) - 1; }
constexpr std::uint32_t state_users(std::uint64_t state) { return static_cast<std::uint32_t>(state); }

struct LocalTables {
  PathTable<DirectoryRecord> directories;
  PathTable<LargeFileRecord> large_files;
};

struct Subdirectory {
  std::string name;
  EntryMetadata metadata;
};

class Walker {
 public:
  Walker(const TraversalRequest& request, std::uint64_t root_device)
      : request_(request), root_device_(root_device), fingerprints_(request.protection_mode != ProtectionMode::file) {}

  // Walks the directory of `node`, which holds the walk's one use of its
  // descriptor (closed when opening it failed). `path` is lent to the walk of
  // an only subdirectory, which extends it and gives it back as it was: a
  // chain of single folders shares one text instead of a copy per level.
  std::optional<DirectoryRecord> walk(DirectoryNode& node, std::string& path, bool is_root, std::size_t depth = 0) {
    NodeRetirement retirement(*this, node);
    if (!proceed()) return std::nullopt;
    if (request_.progress) request_.progress->directory_entered(path);

    const int fd = state_fd(node.state.load());
    if (fd < 0) {
      const std::vector<ListedFile> none;
      if (request_.listing && !hand_over({path, is_root, none, false, node.open_failure, false, node.metadata, nullptr,
                                          nullptr, 0, &node.chain}))
        return std::nullopt;
      note_skipped(path, SkipReason::unreadable);
      DirectoryRecord unreadable{0, 0, 0, 1, request_.scanned_at_ms, std::nullopt};
      if (!store_directory(path, unreadable, is_root)) return std::nullopt;
      return unreadable;
    }

    DirectoryRecord totals;
    totals.scanned_at_ms = request_.scanned_at_ms;
    DirectoryFingerprintBuilder identities;
    std::vector<Subdirectory> subdirectories;
    std::vector<ListedFile> listed_files;
    const bool list_unmeasured = request_.listing && request_.list_unmeasured;
    std::vector<ListedFile> unmeasured;
    std::vector<UnreadEntry> unread;
    std::uint64_t counted_files = 0;
    std::uint64_t counted_bytes = 0;
    const auto relevant_exclusions = exclusions_below(path);
    const bool check_protection =
        static_cast<bool>(request_.is_protected) && (!request_.may_hold_protected || request_.may_hold_protected(path));
    const bool needs_path = !relevant_exclusions.empty() || check_protection;
    std::string entry_path;
    auto build_entry_path = [&](std::string_view name) {
      entry_path.assign(path);
      if (entry_path.empty() || entry_path.back() != '/') entry_path.push_back('/');
      entry_path.append(name);
    };
    bool stopped = false;
    // Handles one listed entry; false ends the walk of this directory.
    auto visit_entry = [&](std::string_view name) {
      if (!proceed()) return false;
      if (needs_path) {
        build_entry_path(name);
        if (is_excluded(entry_path, relevant_exclusions)) return true;
        if (check_protection && request_.is_protected(entry_path, request_.protection_mode)) {
          note_skipped(entry_path, SkipReason::protectedPath);
          totals.skipped_count = saturating_add(totals.skipped_count, 1);
          return true;
        }
      }
      // The name is NUL-terminated inside the batch.
      auto metadata = read_entry_metadata_at(fd, name.data(), root_device_);
      if (list_unmeasured) {
        if (!metadata) {
          unread.push_back({name, metadata.error()});
        } else if (metadata->is_link_or_placeholder()) {
          unmeasured.push_back({name, *metadata});
        }
      }
      if (!metadata || metadata->is_link_or_placeholder()) {
        if (request_.skipped_entries) {
          if (!needs_path) build_entry_path(name);
          note_skipped(entry_path, !metadata                                        ? SkipReason::unreadable
                                   : metadata->reparse_tag == kReparseTagMountPoint ? SkipReason::mountPoint
                                                                                    : SkipReason::link);
        }
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
        return true;
      }
      if (metadata->is_directory()) {
        if (!request_.enter_deletion_staging && is_deletion_staging_name(name)) {
          note_skipped_staging_folder(join_path(path, name));
          return true;
        }
        if (request_.enter && !request_.enter(join_path(path, name))) return true;
        subdirectories.push_back({std::string(name), *metadata});
        return true;
      }
      if (request_.listing) listed_files.push_back({name, *metadata});
      counted_files += 1;
      counted_bytes = saturating_add(counted_bytes, metadata->allocated_bytes);
      if (fingerprints_ && !identities.add(name, *metadata, std::nullopt)) {
        if (request_.skipped_entries) {
          if (!needs_path) build_entry_path(name);
          note_skipped(entry_path, SkipReason::noTimestamp);
        }
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
      }
      totals.allocated_bytes = saturating_add(totals.allocated_bytes, metadata->allocated_bytes);
      totals.logical_bytes = saturating_add(totals.logical_bytes, metadata->logical_bytes);
      totals.file_count = saturating_add(totals.file_count, 1);
      if (metadata->allocated_bytes >= kLargeFileThresholdBytes) {
        if (!needs_path) build_entry_path(name);
        if (!request_.is_protected || !request_.is_protected(entry_path, ProtectionMode::file)) {
          LargeFileRecord record{metadata_modified_millis(*metadata), metadata->allocated_bytes,
                                 metadata->logical_bytes};
          if (!local().large_files.insert(entry_path, record)) {
            fail(scan_failure(kDuplicateLargeFileRecordText));
            return false;
          }
        }
      }
      return true;
    };

    std::optional<platform::error::IoError> listing_error;
    {
      // The whole listing first, then the metadata in inode order (see
      // DirectoryBatch); done with before the subdirectories are walked. One
      // batch per worker thread, read again for every directory: its buffers
      // keep their size, so listing a directory allocates nothing. Nothing in
      // this block runs another walk on this thread.
      host::DirectoryBatch& batch = batches_.local();
      listing_error = batch.read(fd);
      identities.reserve(batch.size(), batch.name_bytes());
      for (std::size_t entry = 0; entry < batch.size() && !stopped; ++entry) {
        if (!visit_entry(batch.name(entry))) stopped = true;
      }
      // Handed over while the batch still holds the names.
      if (!stopped && request_.listing &&
          !hand_over({path, is_root, listed_files, !listing_error.has_value(), listing_error, true, node.metadata,
                      list_unmeasured ? &unmeasured : nullptr, list_unmeasured ? &unread : nullptr, batch.size(),
                      &node.chain})) {
        stopped = true;
      }
    }
    if (stopped) return std::nullopt;
    // A failing listing cannot be resumed: the entry it could not return is
    // the last one this directory gives.
    if (listing_error) {
      note_skipped(path, SkipReason::unreadable);
      totals.skipped_count = saturating_add(totals.skipped_count, 1);
    }
    if (request_.progress && counted_files > 0) request_.progress->entries_counted(path, counted_files, counted_bytes);

    // The listing is done: the descriptor is now only needed to open the
    // subdirectories, and may be given up and reopened meanwhile.
    retirement.end_listing(subdirectories.size());

    std::vector<std::optional<DirectoryRecord>> children(subdirectories.size());
    auto walk_child = [&](std::size_t i, std::string& child_path) {
      DirectoryNode child;
      child.parent = &node;
      child.name = subdirectories[i].name.c_str();
      child.device = subdirectories[i].metadata.device;
      child.inode = subdirectories[i].metadata.inode;
      child.metadata = &subdirectories[i].metadata;
      child.chain = {&node.chain, child.metadata};
      // The device was checked when the entry was read; a link put in its place
      // since then is refused by O_NOFOLLOW. Only a privileged user can mount
      // something there in between, and then the scan merely measures it.
      const int child_fd = open_child(node, child.name, &child.open_failure);
      if (child_fd == kWalkFailed) return;
      if (child_fd >= 0) child.state.store(pack_state(child_fd, 1));
      if ((depth + 1) % kLevelsPerStack == 0) {
        children[i] = on_fresh_stack([&] { return walk(child, child_path, false, depth + 1); });
      } else {
        children[i] = walk(child, child_path, false, depth + 1);
      }
    };
    if (subdirectories.size() == 1) {
      const std::size_t length = path.size();
      if (path.empty() || path.back() != '/') path.push_back('/');
      path.append(subdirectories[0].name);
      walk_child(0, path);
      path.resize(length);
    } else if (!subdirectories.empty()) {
      tbb::task_group group;
      for (std::size_t i = 0; i < subdirectories.size(); ++i) {
        group.run([&, i] {
          std::string child_path = join_path(path, subdirectories[i].name);
          walk_child(i, child_path);
        });
      }
      group.wait();
    }

    for (std::size_t i = 0; i < subdirectories.size(); ++i) {
      if (!children[i]) return std::nullopt;
      const DirectoryRecord& child = *children[i];
      totals.allocated_bytes = saturating_add(totals.allocated_bytes, child.allocated_bytes);
      totals.logical_bytes = saturating_add(totals.logical_bytes, child.logical_bytes);
      totals.file_count = saturating_add(totals.file_count, child.file_count);
      totals.skipped_count = saturating_add(totals.skipped_count, child.skipped_count);
      if (fingerprints_ &&
          !identities.add(subdirectories[i].name, subdirectories[i].metadata, child.content_fingerprint)) {
        if (request_.skipped_entries) note_skipped(join_path(path, subdirectories[i].name), SkipReason::noTimestamp);
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
      }
    }
    if (fingerprints_ && totals.skipped_count == 0) totals.content_fingerprint = identities.finish();
    if (!store_directory(path, totals, is_root)) return std::nullopt;
    return totals;
  }

  std::expected<InMemoryIndex, CoreError> collect(FilesystemChangeToken token) {
    if (failed_.load()) return std::unexpected(error_);
    InMemoryIndex index;
    index.change_token = std::move(token);
    // Tables are moved, not copied: a deep tree's keys are long. The largest
    // goes first, as it is; the others' entries are hashed once more.
    auto largest = std::max_element(locals_.begin(), locals_.end(), [](const LocalTables& a, const LocalTables& b) {
      return a.directories.size() + a.large_files.size() < b.directories.size() + b.large_files.size();
    });
    const auto absorb = [&](LocalTables& local) -> std::optional<CoreError> {
      if (!index.directories.absorb(std::move(local.directories))) return scan_failure(kDuplicateDirectoryRecordText);
      if (!index.large_files.absorb(std::move(local.large_files))) return scan_failure(kDuplicateLargeFileRecordText);
      return std::nullopt;
    };
    if (largest != locals_.end()) {
      std::size_t directories = 0;
      for (const auto& local : locals_) directories += local.directories.size();
      if (auto duplicate = absorb(*largest)) return std::unexpected(std::move(*duplicate));
      // Grown once to the whole walk's size rather than once per table taken in.
      index.directories.reserve(directories);
    }
    for (auto& local : locals_) {
      if (auto duplicate = absorb(local)) return std::unexpected(std::move(*duplicate));
    }
    return index;
  }

 private:
  // False when the receiver ended the walk.
  bool hand_over(const ListedDirectory& directory) {
    if (auto refused = request_.listing(directory)) {
      fail(scan_failure(*refused));
      return false;
    }
    return true;
  }

  void note_skipped(std::string_view path, SkipReason reason) {
    if (request_.skipped_entries) request_.skipped_entries->note(path, reason);
  }

  bool proceed() {
    if (failed_.load(std::memory_order_relaxed)) return false;
    if (request_.cancel.stop_requested() ||
        (request_.cancelled != nullptr && request_.cancelled->load(std::memory_order_relaxed))) {
      fail(shared::error::operation_cancelled_core_error());
      return false;
    }
    return true;
  }

  void fail(CoreError error) {
    record_failure(std::move(error));
    if (waiters_.load() == 0) return;
    std::lock_guard lock(pool_mutex_);
    ++generation_;
    pool_changed_.notify_all();
    keeper_done_.notify_all();
  }

  // With pool_mutex_ held.
  void fail_locked(CoreError error) {
    record_failure(std::move(error));
    ++generation_;
    pool_changed_.notify_all();
    keeper_done_.notify_all();
  }

  void record_failure(CoreError error) {
    std::lock_guard lock(error_mutex_);
    if (!failed_.load()) {
      error_ = std::move(error);
      failed_.store(true);
    }
  }

  bool store_directory(const std::string& path, const DirectoryRecord& record, bool is_root) {
    if (request_.protection_mode == ProtectionMode::file && !is_root) return true;
    if (!local().directories.insert(path, record)) {
      fail(scan_failure(kDuplicateDirectoryRecordText));
      return false;
    }
    return true;
  }

  // Exclusion roots strictly below `directory`: only its entries can match them.
  std::vector<const std::string*> exclusions_below(const std::string& directory) const {
    std::vector<const std::string*> out;
    for (const auto& root : request_.exclusion_roots) {
      if (path_is_within(root, directory)) out.push_back(&root);
    }
    return out;
  }

  static bool is_excluded(const std::string& path, const std::vector<const std::string*>& roots) {
    for (const auto* root : roots) {
      if (path_is_within(path, *root)) return true;
    }
    return false;
  }

  LocalTables& local() { return locals_.local(); }

 public:
  // Answers of the descriptor operations besides a descriptor: the walk has
  // failed (the reason is recorded), or a directory is no longer the one listed.
  static constexpr int kWalkFailed = -2;
  static constexpr int kDirectoryGone = -3;
  static constexpr int kGiveUpHold = -4;

  // Opens the scan root for the walk (one use held by the caller).
  int open_root(DirectoryNode& root) {
    const int fd = open_directory(host::kNoDescriptor, root.name, nullptr, &root.open_failure);
    if (fd >= 0) root.state.store(pack_state(fd, 1));
    return fd;
  }

 private:
  // Gives up the walk's own use of a node when its walk ends, and its
  // descriptor once nothing below can need it again.
  class NodeRetirement {
   public:
    NodeRetirement(Walker& walker, DirectoryNode& node) : walker_(walker), node_(node) {}
    ~NodeRetirement() {
      if (listing_) {
        // Nobody else has seen this descriptor yet.
        const int fd = state_fd(node_.state.exchange(0));
        if (fd >= 0) walker_.close_descriptor(fd);
        return;
      }
      walker_.unlink(node_);
      walker_.close_if_idle(node_);
    }
    void end_listing(std::size_t subdirectories) {
      listing_ = false;
      if (subdirectories == 0) {
        const int fd = state_fd(node_.state.exchange(0));
        if (fd >= 0) walker_.close_descriptor(fd);
        return;
      }
      node_.unopened_children.store(subdirectories);
      walker_.link(node_);
      walker_.unpin(node_);
    }
    NodeRetirement(const NodeRetirement&) = delete;
    NodeRetirement& operator=(const NodeRetirement&) = delete;

   private:
    Walker& walker_;
    DirectoryNode& node_;
    bool listing_ = true;
  };

  // Opens one subdirectory of `parent`: its descriptor, -1 when it cannot be
  // opened (an unreadable entry), or kWalkFailed.
  int open_child(DirectoryNode& parent, const char* name, std::optional<platform::error::IoError>* failure) {
    int fd = -1;
    for (;;) {
      const int parent_fd = pin(parent);
      if (parent_fd == kWalkFailed) return kWalkFailed;
      if (parent_fd < 0) break;
      fd = open_directory(parent_fd, name, &parent, failure);
      unpin(parent);
      if (fd == kWalkFailed) return kWalkFailed;
      if (fd != kGiveUpHold) break;
      if (!await_keeper()) return kWalkFailed;
    }
    if (parent.unopened_children.fetch_sub(1) == 1) close_if_idle(parent);
    return fd;
  }

  // Opens a directory, waiting for or freeing descriptors when the process has
  // none left: running out is the scan's own limit, never an unreadable
  // directory. -1 for any other failure, kWalkFailed, or kGiveUpHold: the
  // caller unpins `held`, awaits the keeper and starts again.
  int open_directory(host::NativeDescriptor base, const char* name, DirectoryNode* held,
                     std::optional<platform::error::IoError>* failure = nullptr) {
    // Counted before it exists, so that the count never falls short of the
    // descriptors the walk really holds (see open_under_pressure).
    open_descriptors_.fetch_add(1);
    auto opened = host::open_directory_at(base, name);
    if (opened) return opened->release();
    if (host::is_out_of_descriptors(opened.error())) return open_under_pressure(base, name, held, opened.error());
    if (failure) *failure = std::move(opened.error());
    open_descriptors_.fetch_sub(1);
    wake_waiters();
    return -1;
  }

  // Waiting while holding `held` is safe only while some descriptor of the walk
  // is held by a walker that is not waiting: that one comes back. When every
  // descriptor is held by a waiter, one of them (the keeper) keeps its hold and
  // the others give theirs up; with two descriptors the keeper then gets one.
  // Only when the walk holds nothing but the keeper's are the descriptors taken
  // elsewhere in the process: then it waits a while, and fails plainly.
  int open_under_pressure(host::NativeDescriptor base, const char* name, DirectoryNode* held,
                          platform::error::IoError error) {
    std::unique_lock lock(pool_mutex_);
    // The failed attempt's count goes while the lock is held: no waiter has
    // looked at the counts in between.
    open_descriptors_.fetch_sub(1);
    waiters_.fetch_add(1);
    if (held) waiting_holds_.push_back(held);
    bool keeper = false;
    struct Leave {
      Walker& w;
      DirectoryNode* held;
      bool& keeper;
      ~Leave() {
        if (held) w.waiting_holds_.erase(std::find(w.waiting_holds_.begin(), w.waiting_holds_.end(), held));
        w.waiters_.fetch_sub(1);
        if (keeper) {
          w.keeper_taken_ = false;
          ++w.generation_;
          w.pool_changed_.notify_all();
          w.keeper_done_.notify_all();
        }
      }
    } leave{*this, held, keeper};
    // Waiters that counted this walker's attempt as a descriptor that comes
    // back look again, now that it waits too.
    if (open_descriptors_.load() <= distinct_waiting_holds_locked()) {
      ++generation_;
      pool_changed_.notify_all();
    }
    int quiet_rounds = 0;
    for (;;) {
      if (failed_.load()) return kWalkFailed;
      const std::uint64_t seen = generation_;
      open_descriptors_.fetch_add(1);
      auto opened = host::open_directory_at(base, name);
      if (opened) return opened->release();
      open_descriptors_.fetch_sub(1);
      if (!host::is_out_of_descriptors(opened.error())) return -1;
      error = std::move(opened.error());
      if (release_idle_locked()) continue;
      auto changed = [&] { return generation_ != seen || failed_.load(); };
      const std::size_t holds = distinct_waiting_holds_locked();
      // Descriptors held by walkers that are not waiting themselves come back.
      if (open_descriptors_.load() > holds) {
        pool_changed_.wait(lock, changed);
        continue;
      }
      if (held && !keeper) {
        if (keeper_taken_) return kGiveUpHold;
        keeper = keeper_taken_ = true;
        // The other holders give theirs up.
        ++generation_;
        pool_changed_.notify_all();
      }
      if (holds > (held ? 1U : 0U)) {
        pool_changed_.wait(lock, changed);
        continue;
      }
      // The walk holds nothing it could give back: the descriptors are taken
      // elsewhere in the process. Give them a moment, then fail plainly. A
      // round that ended with a change in the walk is no quiet one.
      if (pool_changed_.wait_for(lock, kQuietWait, changed)) continue;
      if (++quiet_rounds <= kQuietRounds) continue;
      CoreError out_of_descriptors = scan_failure(std::string(kScanOutOfDescriptorsText) + ": " + error.message);
      out_of_descriptors.reason = shared::error::CoreErrorReason::ScanOutOfDescriptors;
      fail_locked(std::move(out_of_descriptors));
      return kWalkFailed;
    }
  }

  // After giving up a hold: waits until the keeper has its descriptor. False
  // when the walk failed meanwhile.
  bool await_keeper() {
    std::unique_lock lock(pool_mutex_);
    waiters_.fetch_add(1);
    keeper_done_.wait(lock, [&] { return !keeper_taken_ || failed_.load(); });
    waiters_.fetch_sub(1);
    return !failed_.load();
  }

  std::size_t distinct_waiting_holds_locked() const {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < waiting_holds_.size(); ++i) {
      if (std::find(waiting_holds_.begin(), waiting_holds_.begin() + static_cast<std::ptrdiff_t>(i),
                    waiting_holds_[i]) == waiting_holds_.begin() + static_cast<std::ptrdiff_t>(i)) {
        distinct += 1;
      }
    }
    return distinct;
  }

  // Closes the oldest idle descriptor (shallow directories are needed last).
  bool release_idle_locked() {
    for (DirectoryNode* node = idle_head_; node != nullptr; node = node->next) {
      std::uint64_t state = node->state.load();
      while (state_fd(state) >= 0 && state_users(state) == 0) {
        if (node->state.compare_exchange_weak(state, 0)) {
          host::close_native_descriptor(state_fd(state));
          open_descriptors_.fetch_sub(1);
          return true;
        }
      }
    }
    return false;
  }

  // A use of the node's descriptor, reopening it when it was given up: the
  // descriptor, kDirectoryGone or kWalkFailed.
  int pin(DirectoryNode& node) {
    const int fd = try_pin(node);
    return fd >= 0 ? fd : pin_reopened(node);
  }

  static int try_pin(DirectoryNode& node) {
    std::uint64_t state = node.state.load();
    while (state_fd(state) >= 0) {
      if (node.state.compare_exchange_weak(state, state + 1)) return state_fd(state);
    }
    return -1;
  }

  void unpin(DirectoryNode& node) {
    if (state_users(node.state.fetch_sub(1)) == 1) wake_waiters();
  }

  // Opens the closed directories from the nearest open ancestor (or the root's
  // path) down to `node`, checking that each is still the directory listed.
  int pin_reopened(DirectoryNode& node) {
    for (;;) {
      std::vector<DirectoryNode*> closed;
      DirectoryNode* base = &node;
      int base_fd = -1;
      for (; base != nullptr; base = base->parent) {
        base_fd = try_pin(*base);
        if (base_fd >= 0) break;
        closed.push_back(base);
      }
      bool raced = false;
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        DirectoryNode& next = **it;
        const int fd =
            base ? open_directory(base_fd, next.name, base) : open_directory(host::kNoDescriptor, next.name, nullptr);
        if (base) unpin(*base);
        if (fd == kWalkFailed) return kWalkFailed;
        if (fd == kGiveUpHold) {
          if (!await_keeper()) return kWalkFailed;
          raced = true;
          break;
        }
        const auto still_listed = [&] {
          const auto reopened = host::status_of(fd);
          return reopened && reopened->identity == host::FileIdentity{next.device, next.inode};
        };
        if (fd < 0 || !still_listed()) {
          if (fd >= 0) close_descriptor(fd);
          return kDirectoryGone;
        }
        std::uint64_t closed_state = 0;
        if (next.state.compare_exchange_strong(closed_state, pack_state(fd, 1))) {
          base_fd = fd;
        } else {
          // Another walker reopened it first.
          close_descriptor(fd);
          base_fd = try_pin(next);
          if (base_fd < 0) {
            raced = true;
            break;
          }
        }
        base = &next;
      }
      if (!raced) return base_fd;
    }
  }

  void close_if_idle(DirectoryNode& node) {
    std::uint64_t state = node.state.load();
    while (state_fd(state) >= 0 && state_users(state) == 0) {
      if (node.state.compare_exchange_weak(state, 0)) {
        close_descriptor(state_fd(state));
        return;
      }
    }
  }

  void close_descriptor(int fd) {
    host::close_native_descriptor(fd);
    open_descriptors_.fetch_sub(1);
    wake_waiters();
  }

  void wake_waiters() {
    if (waiters_.load() == 0) return;
    std::lock_guard lock(pool_mutex_);
    ++generation_;
    pool_changed_.notify_all();
  }

  void link(DirectoryNode& node) {
    std::lock_guard lock(pool_mutex_);
    node.previous = idle_tail_;
    node.next = nullptr;
    (idle_tail_ ? idle_tail_->next : idle_head_) = &node;
    idle_tail_ = &node;
    node.linked = true;
  }

  void unlink(DirectoryNode& node) {
    // Set only by this node's own walk, which is the one asking.
    if (!node.linked) return;
    std::lock_guard lock(pool_mutex_);
    (node.previous ? node.previous->next : idle_head_) = node.next;
    (node.next ? node.next->previous : idle_tail_) = node.previous;
    node.linked = false;
  }

  static constexpr int kQuietRounds = 20;
  static constexpr std::chrono::milliseconds kQuietWait{50};

  const TraversalRequest& request_;
  std::uint64_t root_device_;
  bool fingerprints_;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  CoreError error_;
  tbb::enumerable_thread_specific<LocalTables> locals_;
  tbb::enumerable_thread_specific<host::DirectoryBatch> batches_;

  // Descriptors the walk holds, and the directories whose descriptors may be
  // given up under pressure, oldest first.
  std::atomic<std::size_t> open_descriptors_{0};
  std::atomic<std::size_t> waiters_{0};
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  // Walkers that gave up their hold wait here, not for every change.
  std::condition_variable keeper_done_;
  std::uint64_t generation_ = 0;
  std::vector<DirectoryNode*> waiting_holds_;
  // A waiter keeps its hold while every descriptor of the walk is held.
  bool keeper_taken_ = false;
  DirectoryNode* idle_head_ = nullptr;
  DirectoryNode* idle_tail_ = nullptr;
};

// Listing a directory and reading its entries' metadata wait on the device
// when the cache is cold, and a device answers best with many requests queued.
// The walk therefore runs with several workers per core, most of them asleep
// in the kernel on a cold cache; on a warm one the extra workers take turns.
// Each worker can hold a few descriptors (the one it lists, the parent it opens
// from, a reopened chain): under a low descriptor limit the walk stays as wide
// as the cores, so that workers waiting for a descriptor cannot pin them all.
int traversal_walk_width() {
  constexpr std::size_t kWorkersPerCore = 4;
  constexpr std::size_t kMinimumWidth = 32;
  constexpr std::size_t kMaximumWidth = 128;
  constexpr std::size_t kDescriptorsPerWorker = 8;
  const auto cores = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  const std::size_t wide = std::clamp(cores * kWorkersPerCore, kMinimumWidth, kMaximumWidth);
  const std::size_t affordable = host::open_descriptor_limit() / kDescriptorsPerWorker;
  return static_cast<int>(std::max(cores, std::min(wide, affordable)));
}

}  // namespace

bool insert_large_file_index_record(InMemoryIndex& index, std::string_view path, LargeFileRecord record) {
  if (index.large_files.insert(path, record)) return true;
  index.large_files.insert_or_assign(path, record);
  return false;
}

bool insert_large_file_index_record_if_absent(InMemoryIndex& index, std::string_view path, LargeFileRecord record) {
  return index.large_files.insert(path, record);
}

std::expected<TraversalResult, CoreError> analyze_by_traversal(TraversalRequest request) {
  if (request.progress) request.progress->reset_counts();
  const auto root_metadata = read_path_metadata(request.root);
  if (!root_metadata) {
    return std::unexpected(scan_failure("failed to read scan-root metadata: " + root_metadata.error().message));
  }
  host::raise_open_file_limit_once();
  Walker walker(request, root_metadata->device);
  DirectoryNode root;
  root.name = request.root.c_str();
  root.device = root_metadata->device;
  root.inode = root_metadata->inode;
  std::optional<DirectoryRecord> root_record;
  int width = traversal_walk_width();
  if (request.max_width != 0) width = static_cast<int>(std::min<std::size_t>(request.max_width, width));
  // Lets the walk's own arena have more workers than cores; other arenas keep their width.
  const tbb::global_control allow_width(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(width));
  tbb::task_arena arena(width);
  arena.execute([&] {
    std::string root_path = request.root;
    if (walker.open_root(root) != Walker::kWalkFailed) root_record = walker.walk(root, root_path, true);
  });
  auto index = walker.collect(std::move(request.change_token));
  if (!index) return std::unexpected(std::move(index.error()));
  if (!root_record) return std::unexpected(shared::error::operation_cancelled_core_error());
  return TraversalResult{*root_record, std::move(*index)};
}

std::string scan_root_enumeration_failure(const platform::error::IoError& error) {
  return "scan_root_enumeration_failed error_kind=" + std::string(platform::error::io_error_kind_name(error.kind)) +
         " os_error=" + (error.os_code ? "Some(" + std::to_string(*error.os_code) + ")" : std::string("None"));
}

namespace {

// Opened as text, a path ends at its first NUL: "/data\0/other" would list "/data".
std::optional<platform::error::IoError> refuse_nul_in_path(const std::string& folder) {
  if (folder.find('\0') == std::string::npos) return std::nullopt;
  return platform::error::IoError::custom(platform::error::IoErrorKind::InvalidInput,
                                          "the folder's path holds a NUL character");
}

NamedKind named_kind_of(const EntryMetadata& metadata, bool mark_mounts) {
  if (is_plain_link(metadata)) return NamedKind::link;
  if (metadata.is_directory()) return mark_mounts && metadata.is_link_or_placeholder() ? NamedKind::mount : NamedKind::folder;
  return metadata.special ? NamedKind::other : NamedKind::file;
}

}  // namespace

std::expected<FolderNames, platform::error::IoError> list_folder_names(const std::string& folder,
                                                                       const NameListingOptions& options) {
  if (auto refused = refuse_nul_in_path(folder)) return std::unexpected(std::move(*refused));
  // Opening "<folder>/." follows every link of the path but none at its end, since "." is none.
  auto reader = options.final_link == FinalLink::follow && !folder.empty()
                    ? host::DirectoryReader::open_at(host::kNoDescriptor, join_path(folder, ".").c_str())
                    : host::DirectoryReader::open_at(host::kNoDescriptor, folder.c_str());
  if (!reader) return std::unexpected(std::move(reader.error()));
  FolderNames names(std::move(*reader));
  for (;;) {
    auto next = names.reader_.next();
    if (!next) {
      names.failure = std::move(next.error());
      break;
    }
    if (!*next) break;
    NamedEntry entry{std::move((*next)->name), NamedKind::unread};
    if (options.admit && !options.admit(entry.name)) continue;
    switch ((*next)->kind) {
      case host::ListedKind::file:
        entry.kind = NamedKind::file;
        break;
      case host::ListedKind::link:
        entry.kind = NamedKind::link;
        break;
      case host::ListedKind::directory:
        entry.kind = NamedKind::folder;
        break;
      case host::ListedKind::unknown:
        break;
    }
    const bool read = entry.kind == NamedKind::unread || (entry.kind == NamedKind::folder && options.mark_mounts);
    if (read) {
      if (auto metadata = names.metadata(entry.name)) {
        entry.kind = named_kind_of(*metadata, options.mark_mounts);
      } else {
        entry.kind = NamedKind::unread;
        if (!names.first_unread) names.first_unread = std::move(metadata.error());
      }
    }
    if (options.keep && !options.keep(entry)) {
      ++names.left_out;
      continue;
    }
    if (names.entries.size() == options.limit) {
      names.truncated = true;
      break;
    }
    names.entries.push_back(std::move(entry));
  }
  return names;
}

std::expected<EntryMetadata, platform::error::IoError> FolderNames::metadata(const std::string& name) const {
  return read_entry_metadata_at(reader_.descriptor(), name.c_str(), reader_.identity().device);
}

std::expected<FolderListing, platform::error::IoError> list_folder(const std::string& folder, FinalLink final_link,
                                                                   std::size_t max_entries,
                                                                   const FolderNameCheck& admit) {
  if (auto refused = refuse_nul_in_path(folder)) return std::unexpected(std::move(*refused));
  auto opened = host::open_directory(folder, final_link);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto status = host::status_of(opened->get());
  if (!status) return std::unexpected(status.error());
  host::DirectoryBatch batch;
  FolderListing listing;
  listing.failure = batch.read(opened->get());
  if (admit) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (admit(batch.name(i))) continue;
      listing.refused = true;
      return listing;
    }
  }
  const std::size_t kept = std::min(batch.size(), max_entries);
  listing.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const std::string_view name = batch.name(i);
    // The name is NUL-terminated inside the batch.
    listing.entries.push_back(
        {std::string(name), read_entry_metadata_at(opened->get(), name.data(), status->identity.device)});
  }
  return listing;
}

TraversalRequest whole_tree_walk(std::string root, DirectoryListingSink sink) {
  TraversalRequest walk;
  walk.root = std::move(root);
  walk.protection_mode = ProtectionMode::file;
  walk.enter_deletion_staging = true;
  walk.list_unmeasured = true;
  walk.listing = std::move(sink);
  return walk;
}

std::string path_below_root(std::string_view root, std::string_view folder, std::string_view name) {
  std::string relative(folder.substr(std::min(folder.size(), root.size())));
  const auto separators = relative.find_first_not_of('/');
  relative.erase(0, separators == std::string::npos ? relative.size() : separators);
  if (!name.empty()) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
  }
  return relative;
}

bool is_deletion_staging_name(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".quillmere-delete-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto dash = name.find('-');
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// ---- Every entry below a root, for a caller that answers for the whole tree ----

namespace {

// What a stopped collection tells the walk; the caller is told the stop itself.
constexpr std::string_view kCollectionStoppedText = "tree collection stopped";

}  // namespace

TreeEntryCollector::TreeEntryCollector(std::string root, TreeCollectionPolicy policy)
    : root_(std::move(root)), policy_(std::move(policy)) {}

std::optional<std::string> TreeEntryCollector::stop(TreeStop why, platform::error::IoError error) {
  const std::scoped_lock lock(mutex_);
  if (!stopped_) stopped_ = TreeCollectionStop{why, std::move(error)};
  return std::string(kCollectionStoppedText);
}

std::optional<std::string> TreeEntryCollector::take(const ListedDirectory& folder) {
  using platform::error::IoError;
  using platform::error::IoErrorKind;
  {
    const std::scoped_lock lock(mutex_);
    if (stopped_) return std::string(kCollectionStoppedText);
    if (policy_.cancelled && policy_.cancelled()) {
      stopped_ = TreeCollectionStop{TreeStop::cancelled, {}};
      return std::string(kCollectionStoppedText);
    }
  }
  if (!folder.opened) {
    return stop(TreeStop::unopened_folder,
                folder.failure.value_or(IoError::custom(IoErrorKind::Other, "folder could not be opened")));
  }
  if (folder.unread && !folder.unread->empty()) return stop(TreeStop::unread_entry, folder.unread->front().error);
  const std::size_t unmeasured = folder.unmeasured ? folder.unmeasured->size() : 0;
  for (std::size_t i = 0; i < unmeasured; ++i) {
    const auto& entry = (*folder.unmeasured)[i];
    if (entry.metadata.reparse_tag == kReparseTagMountPoint) return stop(TreeStop::mount);
    if (!policy_.keep_links) return stop(TreeStop::link);
  }
  const std::size_t count = folder.files.size() + unmeasured + (folder.is_root ? 0 : 1);
  if (seen_.fetch_add(count) + count > policy_.limit) return stop(TreeStop::too_many);
  std::vector<TreeEntry> found;
  found.reserve(count);
  if (!folder.is_root && folder.metadata) {
    found.push_back({path_below_root(root_, folder.path, ""), TreeEntryKind::folder, *folder.metadata});
  }
  for (const auto& file : folder.files) {
    found.push_back({path_below_root(root_, folder.path, file.name), TreeEntryKind::file, file.metadata});
  }
  for (std::size_t i = 0; i < unmeasured; ++i) {
    const auto& entry = (*folder.unmeasured)[i];
    found.push_back({path_below_root(root_, folder.path, entry.name), TreeEntryKind::link, entry.metadata});
  }
  const std::scoped_lock lock(mutex_);
  std::ranges::move(found, std::back_inserter(entries_));
  // A listing that failed midway is told after what it read.
  if (!folder.complete && !stopped_) {
    stopped_ = TreeCollectionStop{TreeStop::broken_listing,
                                  folder.failure.value_or(IoError::custom(IoErrorKind::Other, "listing failed"))};
    return std::string(kCollectionStoppedText);
  }
  return std::nullopt;
}

TreeCollection TreeEntryCollector::finish(std::expected<void, CoreError> walked) {
  const std::scoped_lock lock(mutex_);
  if (stopped_) return std::unexpected(*stopped_);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(entries_);
}

TreeCollection collect_tree_entries(std::string root, TreeCollectionPolicy policy) {
  TreeEntryCollector collector(root, std::move(policy));
  auto walked = analyze_by_traversal(
      whole_tree_walk(std::move(root), [&](const ListedDirectory& folder) { return collector.take(folder); }));
  if (!walked) return collector.finish(std::unexpected(std::move(walked.error())));
  return collector.finish({});
}

}  // namespace quillmere::core::filesystem
