#include "core/filesystem/storage_traversal.h"

#include "core/filesystem/directory_listing.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

namespace quillmere::core::filesystem {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Every directory being walked holds one descriptor until its subdirectories
// are done, so a wide parallel walk needs more than the usual soft limit.
void raise_open_file_limit_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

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
// with a fresh stack instead of exhausting the current one.
constexpr std::size_t kLevelsPerStack = 256;
constexpr std::size_t kFreshStackBytes = 64 * 1024 * 1024;

template <typename Fn>
auto on_fresh_stack(Fn fn) -> decltype(fn()) {
  using Result = decltype(fn());
  struct Job {
    Fn* fn;
    std::optional<Result> result;
  } job{&fn, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kFreshStackBytes);
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->result.emplace((*j->fn)());
    return nullptr;
  };
  const bool started = ::pthread_create(&thread, &attributes, entry, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return fn();  // no thread to be had: go on where we are
  ::pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// Closes the directory once its subdirectories no longer need it.
class DescriptorCloser {
 public:
  explicit DescriptorCloser(int fd) : fd_(fd) {}
  ~DescriptorCloser() { ::close(fd_); }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int fd_;
};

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
      : request_(request), root_device_(root_device), fingerprints_(request.protection_mode != 2) {}

  // Walks the directory behind `fd` (owned; -1 when opening it failed).
  std::optional<DirectoryRecord> walk(int fd, const std::string& path, bool is_root, std::size_t depth = 0) {
    if (!proceed()) return std::nullopt;
    if (request_.progress) request_.progress->directory_entered(path);

    if (fd < 0) {
      DirectoryRecord unreadable{0, 0, 0, 1, request_.scanned_at_ms, std::nullopt};
      if (!store_directory(path, unreadable, is_root)) return std::nullopt;
      return unreadable;
    }
    DescriptorCloser closer(fd);

    DirectoryRecord totals;
    totals.scanned_at_ms = request_.scanned_at_ms;
    DirectoryFingerprintBuilder identities;
    std::vector<Subdirectory> subdirectories;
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

    const int listing_error = list_directory_names(fd, [&](std::string_view name) {
      if (!proceed()) {
        stopped = true;
        return false;
      }
      if (needs_path) {
        build_entry_path(name);
        if (is_excluded(entry_path, relevant_exclusions)) return true;
        if (check_protection && request_.is_protected(entry_path, request_.protection_mode)) {
          totals.skipped_count = saturating_add(totals.skipped_count, 1);
          return true;
        }
      }
      // The name is NUL-terminated inside the listing buffer.
      auto metadata = read_entry_metadata_at(fd, name.data(), root_device_);
      if (!metadata || metadata->is_link_or_placeholder()) {
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
        return true;
      }
      if (metadata->is_directory()) {
        if (is_deletion_staging_name(name)) {
          note_skipped_staging_folder(join_path(path, name));
          return true;
        }
        subdirectories.push_back({std::string(name), *metadata});
        return true;
      }
      counted_files += 1;
      counted_bytes = saturating_add(counted_bytes, metadata->allocated_bytes);
      if (fingerprints_ && !identities.add(name, *metadata, std::nullopt)) {
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
      }
      totals.allocated_bytes = saturating_add(totals.allocated_bytes, metadata->allocated_bytes);
      totals.logical_bytes = saturating_add(totals.logical_bytes, metadata->logical_bytes);
      totals.file_count = saturating_add(totals.file_count, 1);
      if (metadata->allocated_bytes >= kLargeFileThresholdBytes) {
        if (!needs_path) build_entry_path(name);
        if (!request_.is_protected || !request_.is_protected(entry_path, 2)) {
          LargeFileRecord record{metadata_modified_millis(*metadata), metadata->allocated_bytes,
                                 metadata->logical_bytes};
          if (!local().large_files.insert(entry_path, record)) {
            fail(std::string(kDuplicateLargeFileRecordText));
            stopped = true;
            return false;
          }
        }
      }
      return true;
    });
    if (stopped) return std::nullopt;
    // A failing listing cannot be resumed: the entry it could not return is
    // the last one this directory gives.
    if (listing_error != 0) totals.skipped_count = saturating_add(totals.skipped_count, 1);
    if (request_.progress && counted_files > 0) request_.progress->entries_counted(path, counted_files, counted_bytes);

    std::vector<std::optional<DirectoryRecord>> children(subdirectories.size());
    auto walk_child = [&](std::size_t i) {
      const std::string child_path = join_path(path, subdirectories[i].name);
      // The device was checked when the entry was read; a link put in its place
      // since then is refused by O_NOFOLLOW. Only a privileged user can mount
      // something there in between, and then the scan merely measures it.
      const int child_fd =
          ::openat(fd, subdirectories[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if ((depth + 1) % kLevelsPerStack == 0) {
        children[i] = on_fresh_stack([&] { return walk(child_fd, child_path, false, depth + 1); });
      } else {
        children[i] = walk(child_fd, child_path, false, depth + 1);
      }
    };
    if (subdirectories.size() == 1) {
      walk_child(0);
    } else if (!subdirectories.empty()) {
      tbb::task_group group;
      for (std::size_t i = 0; i < subdirectories.size(); ++i) group.run([&, i] { walk_child(i); });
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
        totals.skipped_count = saturating_add(totals.skipped_count, 1);
      }
    }
    if (fingerprints_ && totals.skipped_count == 0) totals.content_fingerprint = identities.finish();
    if (!store_directory(path, totals, is_root)) return std::nullopt;
    return totals;
  }

  std::expected<InMemoryIndex, std::string> collect(FilesystemChangeToken token) {
    if (failed_.load()) return std::unexpected(error_);
    InMemoryIndex index;
    index.change_token = std::move(token);
    for (auto& local : locals_) {
      bool duplicate = false;
      local.directories.for_each([&](std::string_view key, DirectoryRecord& record) {
        if (!index.directories.insert(key, std::move(record))) duplicate = true;
      });
      if (duplicate) return std::unexpected(std::string(kDuplicateDirectoryRecordText));
      local.large_files.for_each([&](std::string_view key, LargeFileRecord& record) {
        if (!index.large_files.insert(key, std::move(record))) duplicate = true;
      });
      if (duplicate) return std::unexpected(std::string(kDuplicateLargeFileRecordText));
      local.directories.clear();
      local.large_files.clear();
    }
    return index;
  }

 private:
  bool proceed() {
    if (failed_.load(std::memory_order_relaxed)) return false;
    if (request_.cancel.stop_requested()) {
      fail(std::string(kScanCancelledText));
      return false;
    }
    return true;
  }

  void fail(std::string text) {
    std::lock_guard lock(error_mutex_);
    if (!failed_.load()) {
      error_ = std::move(text);
      failed_.store(true);
    }
  }

  bool store_directory(const std::string& path, const DirectoryRecord& record, bool is_root) {
    if (request_.protection_mode == 2 && !is_root) return true;
    if (!local().directories.insert(path, record)) {
      fail(std::string(kDuplicateDirectoryRecordText));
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

  const TraversalRequest& request_;
  std::uint64_t root_device_;
  bool fingerprints_;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::string error_;
  tbb::enumerable_thread_specific<LocalTables> locals_;
};

}  // namespace

bool insert_large_file_index_record(InMemoryIndex& index, std::string_view path, LargeFileRecord record) {
  if (index.large_files.insert(path, record)) return true;
  index.large_files.insert_or_assign(path, record);
  return false;
}

bool insert_large_file_index_record_if_absent(InMemoryIndex& index, std::string_view path, LargeFileRecord record) {
  return index.large_files.insert(path, record);
}

std::expected<TraversalResult, std::string> analyze_by_traversal(TraversalRequest request) {
  if (request.progress) request.progress->reset_counts();
  const auto root_metadata = read_path_metadata(request.root);
  if (!root_metadata) {
    return std::unexpected("failed to read scan-root metadata: " +
                           std::error_code(root_metadata.error(), std::system_category()).message());
  }
  raise_open_file_limit_once();
  Walker walker(request, root_metadata->device);
  const int fd = ::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  auto root_record = walker.walk(fd, request.root, true);
  auto index = walker.collect(std::move(request.change_token));
  if (!index) return std::unexpected(std::move(index.error()));
  if (!root_record) return std::unexpected(std::string(kScanCancelledText));
  return TraversalResult{*root_record, std::move(*index)};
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

}  // namespace quillmere::core::filesystem
