#include "core/storage/duplicates/duplicate_scan.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/scan_exclusions.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/progress/unix_time.h"
#include "platform/host/file_system.h"
#include "platform/host/large_file_candidates.h"
#include "platform/host/paths.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
namespace log = shared::log;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::progress::ScanProgressEvent;
using shared::progress::ScanProgressStage;

constexpr std::string_view kDuplicateLogTarget = "quillmere_core::storage::duplicates::service";

std::uint64_t duplicate_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t duplicate_now_ms() { return shared::progress::current_unix_time_millis(); }

// Component-wise containment; a path lies inside itself.
bool duplicate_path_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::size_t duplicate_path_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + (path == "/" ? 0 : 1);
}

// --- progress --------------------------------------------------------------

// Shared by every stage and worker: counters only ever grow by atomic adds,
// and at most one throttled event leaves per interval.
class DuplicateProgressReporter {
 public:
  DuplicateProgressReporter(std::function<void(const ScanProgressEvent&)> sink, std::uint64_t operation_id)
      : sink_(std::move(sink)), operation_id_(operation_id), started_ms_(duplicate_now_ms()) {}

  void report(ScanProgressStage stage, std::string_view path, bool force, std::uint64_t found_items = 0,
              std::uint64_t found_bytes = 0) {
    if (!sink_) return;
    const std::uint64_t now = duplicate_now_ms();
    if (force) {
      last_emitted_ms_.store(now);
    } else {
      std::uint64_t last = last_emitted_ms_.load();
      for (;;) {
        if (now - last < kProgressIntervalMs && now >= last) return;
        if (last_emitted_ms_.compare_exchange_weak(last, now)) break;
      }
    }
    ScanProgressEvent event{operation_id_,
                            stage,
                            filesystem::display_path_text(path),
                            items_.load(),
                            bytes_.load(),
                            completed_.load(),
                            total_.load(),
                            found_items,
                            found_bytes,
                            now >= started_ms_ ? now - started_ms_ : 0};
    std::lock_guard lock(sink_mutex_);
    sink_(event);
  }
  void add_item(std::uint64_t bytes) {
    items_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void begin_hash_phase(std::string_view path, std::uint64_t count) {
    if (total_.load() == 0) {
      bytes_.store(0);
      completed_.store(0);
    }
    total_.fetch_add(count);
    report(ScanProgressStage::hashingFiles, path, true);
  }
  void hashed(std::string_view path, std::uint64_t bytes) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    const std::uint64_t done = completed_.fetch_add(1) + 1;
    report(ScanProgressStage::hashingFiles, path, done >= total_.load());
  }

 private:
  std::function<void(const ScanProgressEvent&)> sink_;
  std::mutex sink_mutex_;
  std::uint64_t operation_id_;
  std::uint64_t started_ms_;
  std::atomic<std::uint64_t> last_emitted_ms_{0};
  std::atomic<std::uint64_t> items_{0}, bytes_{0}, completed_{0}, total_{0};
};

// --- worker pool -------------------------------------------------------------

// Runs `work(position, buffer)` for every position on up to `workers` threads.
// A thread that cannot start or a worker that throws ends the pool with an
// error text once every started thread has ended; the process never ends.
template <class Work>
std::expected<void, std::string> run_duplicate_worker_pool(std::size_t count, std::size_t workers,
                                                           const std::atomic<bool>& cancelled, Work&& work) {
  if (count == 0) return {};
  workers = std::clamp<std::size_t>(workers, 1, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> crashed{false};
  const auto body = [&] {
    try {
      std::vector<std::uint8_t> buffer;
      for (;;) {
        if (stop.load() || cancelled.load(std::memory_order_relaxed)) return;
        const std::size_t position = next.fetch_add(1);
        if (position >= count) return;
        work(position, buffer);
      }
    } catch (...) {
      crashed.store(true);
      stop.store(true);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  bool spawn_failed = false;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      spawn_failed = true;
      stop.store(true);
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (spawn_failed) return std::unexpected(std::string("failed to spawn thread"));
  if (crashed.load()) return std::unexpected(std::string("a duplicate-file hash worker exited unexpectedly"));
  if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
  return {};
}

// --- groups ------------------------------------------------------------------

std::string duplicate_parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string duplicate_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::uint64_t> duplicate_modified_ms(std::int64_t modified_ns) {
  if (modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(modified_ns / 1'000'000);
}

// Takes the candidate's path: the listing is dropped once the groups are built.
DuplicateFileEntry duplicate_entry_of(DuplicateCandidate& c) {
  DuplicateFileEntry e;
  e.native_path = std::move(c.path);
  e.bytes = c.size;
  e.allocated_bytes = c.allocated_bytes;
  e.modified_at_ms = duplicate_modified_ms(c.modified_ns);
  e.device = c.device;
  e.inode = c.inode;
  e.modified_ns = c.modified_ns;
  return e;
}

CoreError duplicate_failed(std::string text) {
  return shared::error::make_core_error(CoreErrorCode::OperationFailed, std::move(text));
}

}  // namespace

// --- roots and scope ---------------------------------------------------------

std::expected<DuplicateScanScope, CoreError> resolve_duplicate_scan_scope(
    const std::vector<DuplicateScanLocation>& locations) {
  DuplicateScanScope scope;
  std::vector<std::string> roots;
  std::vector<std::string> protected_roots;
  for (const auto& location : locations) {
    if (location.path.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (location.path.find('\0') != std::string::npos) {
      return std::unexpected(duplicate_failed("the duplicate-file scan root is unsafe: the path contains a NUL"));
    }
    auto canonical = host::canonicalize_path_without_links(location.path);
    if (!canonical) {
      return std::unexpected(
          duplicate_failed("the duplicate-file scan root is unsafe: " + canonical.error().diagnostic));
    }
    auto status = host::status(*canonical);
    if (!status) {
      return std::unexpected(
          duplicate_failed("failed to access the duplicate-file scan root: " + status.error().message));
    }
    if (!status->is_directory()) {
      return std::unexpected(duplicate_failed("the duplicate-file scan root must be a directory or volume"));
    }
    roots.push_back(canonical->native());
    if (location.mode == DuplicateScanLocationMode::protected_location) protected_roots.push_back(canonical->native());
  }
  const auto path_order = [](const std::string& a, const std::string& b) {
    const auto da = duplicate_path_depth(a);
    const auto db = duplicate_path_depth(b);
    return da != db ? da < db : a < b;
  };
  std::sort(roots.begin(), roots.end(), path_order);
  for (auto& root : roots) {
    const bool nested = std::any_of(scope.roots.begin(), scope.roots.end(),
                                    [&](const std::string& kept) { return duplicate_path_within(root, kept); });
    if (!nested) scope.roots.push_back(std::move(root));
  }
  if (scope.roots.empty()) {
    return std::unexpected(shared::error::make_core_error(CoreErrorCode::InvalidInput,
                                                          "at least one duplicate-file scan root is required"));
  }
  std::sort(protected_roots.begin(), protected_roots.end(), path_order);
  for (auto& root : protected_roots) {
    const bool nested = std::any_of(scope.protected_roots.begin(), scope.protected_roots.end(),
                                    [&](const std::string& kept) { return duplicate_path_within(root, kept); });
    if (!nested) scope.protected_roots.push_back(std::move(root));
  }
  return scope;
}

// --- worker plan -------------------------------------------------------------

DuplicateHashWorkerPlan plan_duplicate_hash_workers(
    const std::vector<std::string>& roots,
    const std::expected<std::vector<platform::host::VolumeDetails>, std::string>& volumes,
    std::uint64_t processor_count) {
  using host::VolumeDeviceClass;
  const auto label = [](VolumeDeviceClass c) -> std::string_view {
    switch (c) {
      case VolumeDeviceClass::SolidState:
        return "solid_state";
      case VolumeDeviceClass::Rotational:
        return "rotational";
      case VolumeDeviceClass::Removable:
        return "removable";
      case VolumeDeviceClass::Network:
        return "network";
      case VolumeDeviceClass::Unknown:
        break;
    }
    return "unknown";
  };
  DuplicateHashWorkerPlan plan;
  if (!volumes) {
    log::warn(kDuplicateLogTarget, "duplicate_volume_inventory_failed",
              {{"error", log::bounded_error_text(volumes.error())}});
  }
  std::set<std::string_view> labels;
  std::uint64_t hash = 0;
  std::uint64_t identity = 0;
  bool first = true;
  for (const std::string& root : roots) {
    VolumeDeviceClass device_class = VolumeDeviceClass::Unknown;
    if (volumes) {
      std::size_t best_depth = 0;
      bool found = false;
      for (const auto& volume : *volumes) {
        const std::string mount = volume.mount_point.native();
        if (!duplicate_path_within(root, mount)) continue;
        const std::size_t depth = mount == "/" ? 0 : duplicate_path_depth(mount);
        if (!found || depth >= best_depth) {
          best_depth = depth;
          device_class = volume.device_class;
          found = true;
        }
      }
    }
    std::uint64_t h = 1;
    std::uint64_t i = 1;
    if (device_class == VolumeDeviceClass::SolidState) {
      h = 4;
      i = 4;
    } else if (device_class == VolumeDeviceClass::Rotational) {
      i = 2;
    }
    labels.insert(label(device_class));
    hash = first ? h : std::min(hash, h);
    identity = first ? i : std::min(identity, i);
    first = false;
  }
  if (first) {
    labels.insert("unknown");
    hash = 1;
    identity = 1;
  }
  const std::uint64_t processors = std::max<std::uint64_t>(processor_count, 1);
  plan.hash_workers = std::clamp<std::uint64_t>(hash, 1, processors);
  plan.identity_workers = std::clamp<std::uint64_t>(identity, 1, processors);
  for (const auto l : labels) {
    if (!plan.device_classes.empty()) plan.device_classes += ',';
    plan.device_classes += l;
  }
  return plan;
}

// --- size groups -------------------------------------------------------------

std::vector<DuplicateCandidate> group_candidates_by_size(std::vector<DuplicateCandidate> candidates,
                                                         std::uint64_t& aliases_filtered) {
  std::sort(candidates.begin(), candidates.end(), [](const DuplicateCandidate& a, const DuplicateCandidate& b) {
    return a.size != b.size ? a.size < b.size : a.path < b.path;
  });
  // Compacted in place: a second list would double the largest structure of the scan.
  std::size_t kept = 0;
  std::size_t begin = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  while (begin < candidates.size()) {
    std::size_t end = begin;
    while (end < candidates.size() && candidates[end].size == candidates[begin].size) ++end;
    if (end - begin >= 2) {
      // Hard links are one file: the first name in path order stands for it.
      seen.clear();
      const std::size_t first = kept;
      for (std::size_t i = begin; i < end; ++i) {
        if (seen.emplace(candidates[i].device, candidates[i].inode).second) {
          if (kept != i) candidates[kept] = std::move(candidates[i]);
          ++kept;
        } else {
          aliases_filtered = saturating_add(aliases_filtered, 1);
        }
      }
      if (kept - first < 2) kept = first;
    }
    begin = end;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
  candidates.shrink_to_fit();
  return candidates;
}

// --- groups ------------------------------------------------------------------

std::uint64_t duplicate_group_reclaimable_bytes(const DuplicateFileGroup& group) {
  const bool any_protected = std::any_of(group.entries.begin(), group.entries.end(), [](const auto& e) {
    return e.delete_policy == DuplicateDeletePolicy::protected_entry;
  });
  std::uint64_t sum = 0;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& e : group.entries) {
    if (any_protected) {
      if (e.delete_policy == DuplicateDeletePolicy::cleanable) sum = saturating_add(sum, e.allocated_bytes);
    } else {
      sum = saturating_add(sum, e.allocated_bytes);
      smallest = std::min(smallest, e.allocated_bytes);
    }
  }
  if (any_protected || group.entries.empty()) return sum;
  return sum >= smallest ? sum - smallest : 0;
}

void apply_duplicate_protected_roots(std::vector<DuplicateFileGroup>& groups,
                                     const std::vector<std::string>& protected_roots) {
  for (auto& group : groups) {
    for (auto& entry : group.entries) {
      const bool inside = std::any_of(protected_roots.begin(), protected_roots.end(), [&](const std::string& root) {
        return duplicate_path_within(entry.native_path, root) ||
               (group.kind == DuplicateGroupKind::directory && duplicate_path_within(root, entry.native_path));
      });
      entry.delete_policy = inside ? DuplicateDeletePolicy::protected_entry : DuplicateDeletePolicy::cleanable;
    }
    group.reclaimable_bytes = duplicate_group_reclaimable_bytes(group);
  }
}

void sort_duplicate_groups(std::vector<DuplicateFileGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateFileGroup& a, const DuplicateFileGroup& b) {
    return a.reclaimable_bytes != b.reclaimable_bytes ? a.reclaimable_bytes > b.reclaimable_bytes : a.hash < b.hash;
  });
}

std::expected<std::vector<DuplicateFileGroup>, std::string> aggregate_duplicate_directories(
    const std::vector<std::string>& roots, std::vector<DuplicateFileGroup> file_groups,
    const std::vector<DuplicateDirectoryFacts>& directories, const std::atomic<bool>& cancelled) {
  // A file of a folder: its name (a view into the entry's path) and its group.
  struct FolderFile {
    std::string_view name;
    const DuplicateFileEntry* entry = nullptr;
    const DuplicateFileGroup* group = nullptr;
  };
  struct FolderState {
    std::uint64_t direct_files = 0;
    std::vector<FolderFile> files;
    std::vector<std::string> subfolders;
    std::optional<Blake3Digest> digest;
    std::uint64_t bytes = 0;
    std::uint64_t allocated = 0;
    std::uint64_t file_count = 0;
  };
  std::unordered_map<std::string, FolderState> folders;
  for (const auto& d : directories) folders[d.path].direct_files = d.direct_files;
  for (const auto& d : directories) {
    const bool is_root = std::find(roots.begin(), roots.end(), d.path) != roots.end();
    if (is_root) continue;
    const auto parent = folders.find(duplicate_parent_of(d.path));
    if (parent != folders.end()) parent->second.subfolders.push_back(d.path);
  }
  for (const auto& group : file_groups) {
    for (const auto& entry : group.entries) {
      const auto folder = folders.find(duplicate_parent_of(entry.native_path));
      if (folder == folders.end()) continue;
      const std::string_view native = entry.native_path;
      folder->second.files.push_back({native.substr(native.rfind('/') + 1), &entry, &group});
    }
  }
  // Deepest first, so that every subfolder is decided before its parent.
  std::vector<std::string> order;
  order.reserve(folders.size());
  for (const auto& [path, state] : folders) order.push_back(path);
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const auto da = duplicate_path_depth(a);
    const auto db = duplicate_path_depth(b);
    return da != db ? da > db : a < b;
  });
  std::map<std::string, std::vector<std::string>> by_digest;  // hex digest -> folders
  for (const std::string& path : order) {
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kOperationCancelledText));
    FolderState& state = folders[path];
    if (state.files.size() != state.direct_files || state.files.size() + state.subfolders.size() == 0) continue;
    bool qualifies = true;
    std::vector<std::pair<std::string, std::pair<char, Blake3Digest>>> children;
    for (const auto& [name, entry, group] : state.files) {
      Blake3Digest content{};
      const std::string& hex = group->hash;
      const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
      for (std::size_t i = 0; i < content.size() && 2 * i + 1 < hex.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
      }
      children.push_back({std::string(name), {'f', content}});
      state.bytes = saturating_add(state.bytes, entry->bytes);
      state.allocated = saturating_add(state.allocated, entry->allocated_bytes);
      state.file_count = saturating_add(state.file_count, 1);
    }
    for (const std::string& sub : state.subfolders) {
      const FolderState& child = folders[sub];
      if (!child.digest) {
        qualifies = false;
        break;
      }
      children.push_back({duplicate_name_of(sub), {'d', *child.digest}});
      state.bytes = saturating_add(state.bytes, child.bytes);
      state.allocated = saturating_add(state.allocated, child.allocated);
      state.file_count = saturating_add(state.file_count, child.file_count);
    }
    if (!qualifies) continue;
    std::sort(children.begin(), children.end());
    shared::hash::Blake3Hasher hasher;
    for (const auto& [name, child] : children) {
      hasher.update(std::string_view(&child.first, 1));
      hasher.update(name);
      hasher.update(std::string_view("\0", 1));
      hasher.update(child.second);
    }
    state.digest = hasher.finalize();
    by_digest[shared::hash::to_hex(*state.digest)].push_back(path);
  }
  std::vector<DuplicateFileGroup> folder_groups;
  for (auto& [hex, members] : by_digest) {
    if (members.size() < 2) continue;
    // A group whose members' parents are all equal folders is covered by the parents' group.
    std::set<std::string> parent_digests;
    bool parents_qualify = true;
    for (const auto& m : members) {
      const auto parent = folders.find(duplicate_parent_of(m));
      const bool is_root = std::find(roots.begin(), roots.end(), m) != roots.end();
      if (is_root || parent == folders.end() || !parent->second.digest) {
        parents_qualify = false;
        break;
      }
      parent_digests.insert(shared::hash::to_hex(*parent->second.digest));
    }
    if (parents_qualify && parent_digests.size() == 1 && by_digest[*parent_digests.begin()].size() >= 2) {
      continue;
    }
    std::sort(members.begin(), members.end());
    DuplicateFileGroup group;
    group.kind = DuplicateGroupKind::directory;
    group.hash = "directory:" + hex;
    group.id = group.hash.substr(0, 26);
    const FolderState& first = folders[members.front()];
    group.bytes_per_file = first.bytes;
    group.file_count_per_entry = first.file_count;
    for (const auto& m : members) {
      const FolderState& state = folders[m];
      DuplicateFileEntry e;
      e.bytes = state.bytes;
      e.allocated_bytes = state.allocated;
      e.native_path = m;
      if (auto status = host::symlink_status(m)) {
        e.modified_ns = status->modified_ns;
        e.modified_at_ms = duplicate_modified_ms(status->modified_ns);
        e.device = status->identity.device;
        e.inode = status->identity.inode;
      }
      group.entries.push_back(std::move(e));
    }
    group.reclaimable_bytes = duplicate_group_reclaimable_bytes(group);
    folder_groups.push_back(std::move(group));
  }
  // Files inside a duplicate folder are shown through it.
  std::unordered_set<std::string> covered;
  for (const auto& g : folder_groups) {
    for (const auto& e : g.entries) covered.insert(e.native_path);
  }
  // Whether a strict ancestor of the path (or the path itself) is a kept folder entry.
  const auto inside_covered = [&](const std::string& path, bool strict) {
    std::string at = strict ? duplicate_parent_of(path) : path;
    while (!at.empty()) {
      if (covered.contains(at)) return true;
      if (at == "/") break;
      at = duplicate_parent_of(at);
    }
    return false;
  };
  std::vector<DuplicateFileGroup> result;
  for (auto& group : file_groups) {
    std::erase_if(group.entries, [&](const DuplicateFileEntry& e) { return inside_covered(e.native_path, true); });
    if (group.entries.size() < 2) continue;
    group.reclaimable_bytes = duplicate_group_reclaimable_bytes(group);
    result.push_back(std::move(group));
  }
  // Folder groups nested in another kept folder group add nothing.
  std::erase_if(folder_groups, [&](const DuplicateFileGroup& g) {
    return std::all_of(g.entries.begin(), g.entries.end(),
                       [&](const DuplicateFileEntry& e) { return inside_covered(e.native_path, true); });
  });
  std::move(folder_groups.begin(), folder_groups.end(), std::back_inserter(result));
  return result;
}

// --- the scan ------------------------------------------------------------------

namespace {

struct DuplicateStageFailures {
  std::uint64_t count = 0;
  std::vector<std::string> samples;
  void record(const std::string& path, const std::string& text) {
    count = saturating_add(count, 1);
    if (samples.size() < 3) {
      samples.push_back("path=" + filesystem::bounded_display_path(path) + " error=" + log::bounded_error_text(text));
    }
  }
  void log_if_any(std::uint64_t operation_id, std::string_view stage) const {
    if (count == 0) return;
    log::warn(kDuplicateLogTarget, "duplicate_hash_stage_failures",
              {{"operation_id", operation_id},
               {"stage", stage},
               {"failure_count", count},
               {"samples", log::debug_quoted_list(samples)}});
  }
};

using DigestSlots = std::vector<std::optional<Blake3Digest>>;

// The failures of one hash phase, added by the workers, read in candidate order.
class DuplicateWorkerFailures {
 public:
  void add(std::size_t position, std::string text) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(position, std::move(text));
  }
  std::vector<std::pair<std::size_t, std::string>> take_sorted() {
    std::lock_guard lock(mutex_);
    auto taken = std::move(failures_);
    failures_.clear();
    std::sort(taken.begin(), taken.end());
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::string>> failures_;
};

struct DuplicateDigestKey {
  std::uint64_t size;
  Blake3Digest digest;
  auto operator<=>(const DuplicateDigestKey&) const = default;
};

// Sample, then full digests of the candidates; the groups of equal full
// digests (or of fully sparse files) by key, each with its member positions.
struct DuplicateHashStageResult {
  DigestSlots samples;
  DigestSlots fulls;
  std::map<DuplicateDigestKey, std::vector<std::size_t>> digest_groups;
  std::set<DuplicateDigestKey> sparse_keys;
  std::set<const std::vector<std::size_t>*> sparse_groups;
  // Positions hashed by this scan: the cache already holds every other entry as it stands.
  std::vector<std::size_t> refreshed;
};

std::expected<DuplicateHashStageResult, std::string> run_duplicate_hash_stages(
    const std::vector<DuplicateCandidate>& candidates, std::uint64_t workers, const DuplicateHashSnapshot* snapshot,
    const std::atomic<bool>& cancelled, DuplicateProgressReporter& reporter, DuplicateScanStatistics& stats,
    std::uint64_t operation_id) {
  DuplicateHashStageResult out;
  out.samples.assign(candidates.size(), std::nullopt);
  out.fulls.assign(candidates.size(), std::nullopt);
  std::vector<std::size_t> sample_work;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CachedDigests* cached = snapshot != nullptr ? find_valid_cache_entry(*snapshot, candidates[i]) : nullptr;
    if (cached != nullptr && cached->sample) {
      out.samples[i] = cached->sample;
      out.fulls[i] = cached->full;
      stats.sample_cache_hits = saturating_add(stats.sample_cache_hits, 1);
    } else {
      sample_work.push_back(i);
    }
  }
  stats.sample_candidates = candidates.size();
  DuplicateStageFailures sample_failures;
  // Failures are few: kept by position, not as a slot per candidate.
  DuplicateWorkerFailures errors;
  std::atomic<std::uint64_t> read_total{0};
  if (!sample_work.empty()) {
    reporter.begin_hash_phase(candidates[sample_work.front()].path, sample_work.size());
    auto pooled = run_duplicate_worker_pool(
        sample_work.size(), workers, cancelled, [&](std::size_t position, std::vector<std::uint8_t>& buffer) {
          const std::size_t i = sample_work[position];
          std::uint64_t bytes = 0;
          auto digest = hash_candidate_sample(candidates[i], cancelled, buffer, bytes);
          if (digest) {
            out.samples[i] = *digest;
            // A file within one window was read whole: its full digest costs nothing more.
            if (candidates[i].size <= kSampleWindowBytes) {
              out.fulls[i] = shared::hash::blake3(std::span<const std::uint8_t>(buffer.data(), candidates[i].size));
            }
          } else {
            errors.add(i, std::move(digest.error()));
          }
          read_total.fetch_add(bytes, std::memory_order_relaxed);
          reporter.hashed(candidates[i].path, bytes);
        });
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    stats.sample_read_bytes = saturating_add(stats.sample_read_bytes, read_total.exchange(0));
    for (auto& [i, text] : errors.take_sorted()) {
      if (text == kOperationCancelledText) return std::unexpected(std::move(text));
      sample_failures.record(candidates[i].path, text);
    }
  }
  sample_failures.log_if_any(operation_id, "sample");

  std::map<DuplicateDigestKey, std::vector<std::size_t>> sample_groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (out.samples[i]) sample_groups[{candidates[i].size, *out.samples[i]}].push_back(i);
  }
  // Groups with the most bytes to reclaim are read first.
  std::vector<const std::vector<std::size_t>*> collided;
  for (const auto& [key, members] : sample_groups) {
    if (members.size() >= 2) collided.push_back(&members);
  }
  std::stable_sort(collided.begin(), collided.end(), [&](const auto* a, const auto* b) {
    const auto ra = candidates[a->front()].size * (a->size() - 1);
    const auto rb = candidates[b->front()].size * (b->size() - 1);
    return ra > rb;
  });
  std::vector<std::size_t> full_work;
  for (const auto* members : collided) {
    if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
    const std::uint64_t size = candidates[members->front()].size;
    const bool sparse = std::all_of(members->begin(), members->end(),
                                    [&](std::size_t i) { return candidate_is_fully_sparse(candidates[i]); });
    if (sparse) {
      const DuplicateDigestKey key{size, fully_sparse_group_id(size)};
      out.sparse_keys.insert(key);
      out.sparse_groups.insert(members);
      stats.fully_sparse_groups = saturating_add(stats.fully_sparse_groups, 1);
      for (const std::size_t i : *members) out.fulls[i].reset();
      out.digest_groups[key] = *members;
      continue;
    }
    for (const std::size_t i : *members) {
      stats.full_candidates = saturating_add(stats.full_candidates, 1);
      if (out.fulls[i]) {
        if (candidates[i].size > kSampleWindowBytes) stats.full_cache_hits = saturating_add(stats.full_cache_hits, 1);
      } else {
        full_work.push_back(i);
      }
    }
  }
  // Members whose full digest is not needed are not kept: only collided groups carry one.
  DuplicateStageFailures full_failures;
  if (!full_work.empty()) {
    reporter.begin_hash_phase(candidates[full_work.front()].path, full_work.size());
    auto pooled = run_duplicate_worker_pool(
        full_work.size(), workers, cancelled, [&](std::size_t position, std::vector<std::uint8_t>& buffer) {
          const std::size_t i = full_work[position];
          std::uint64_t bytes = 0;
          auto digest = hash_candidate_full(candidates[i], cancelled, buffer, bytes);
          if (digest) {
            out.fulls[i] = *digest;
          } else {
            errors.add(i, std::move(digest.error()));
          }
          read_total.fetch_add(bytes, std::memory_order_relaxed);
          reporter.hashed(candidates[i].path, bytes);
        });
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    stats.full_read_bytes = saturating_add(stats.full_read_bytes, read_total.exchange(0));
    for (auto& [i, text] : errors.take_sorted()) {
      if (text == kOperationCancelledText) return std::unexpected(std::move(text));
      full_failures.record(candidates[i].path, text);
    }
  }
  full_failures.log_if_any(operation_id, "full");
  out.refreshed = std::move(sample_work);
  out.refreshed.insert(out.refreshed.end(), full_work.begin(), full_work.end());
  std::sort(out.refreshed.begin(), out.refreshed.end());
  out.refreshed.erase(std::unique(out.refreshed.begin(), out.refreshed.end()), out.refreshed.end());
  stats.failed_files = saturating_add(sample_failures.count, full_failures.count);
  for (const auto* members : collided) {
    if (out.sparse_groups.contains(members)) continue;
    for (const std::size_t i : *members) {
      if (out.fulls[i]) out.digest_groups[{candidates[i].size, *out.fulls[i]}].push_back(i);
    }
  }
  return out;
}

DuplicateFileGroup build_duplicate_file_group(std::vector<DuplicateCandidate>& candidates,
                                              const DuplicateDigestKey& key, std::vector<std::size_t> members) {
  std::sort(members.begin(), members.end(),
            [&](std::size_t a, std::size_t b) { return candidates[a].path < candidates[b].path; });
  DuplicateFileGroup group;
  group.kind = DuplicateGroupKind::file;
  group.hash = shared::hash::to_hex(key.digest);
  group.id = group.hash.substr(0, 16);
  group.bytes_per_file = key.size;
  for (const std::size_t i : members) group.entries.push_back(duplicate_entry_of(candidates[i]));
  group.reclaimable_bytes = duplicate_group_reclaimable_bytes(group);
  return group;
}

// The preview: totals over every group, the first groups in batches.
void stream_duplicate_group_preview(const std::vector<DuplicateFileGroup>& groups, std::uint64_t operation_id,
                                    std::uint64_t started_ms,
                                    const std::function<void(const DuplicateFileGroupsEvent&)>& sink) {
  if (!sink || groups.empty()) return;
  DuplicateFileGroupsEvent totals;
  totals.operation_id = operation_id;
  for (const auto& g : groups) {
    totals.found_group_count = saturating_add(totals.found_group_count, 1);
    totals.found_file_count =
        saturating_add(totals.found_file_count, duplicate_saturating_mul(g.entries.size(), g.file_count_per_entry));
    for (const auto& e : g.entries)
      totals.found_total_bytes = saturating_add(totals.found_total_bytes, e.allocated_bytes);
    totals.found_reclaimable_bytes = saturating_add(totals.found_reclaimable_bytes, g.reclaimable_bytes);
  }
  const std::size_t previewed = std::min<std::size_t>(groups.size(), kPreviewGroupLimit);
  for (std::size_t begin = 0; begin < previewed; begin += kPreviewBatchSize) {
    DuplicateFileGroupsEvent event = totals;
    event.sequence = begin / kPreviewBatchSize + 1;
    const std::size_t end = std::min<std::size_t>(previewed, begin + kPreviewBatchSize);
    event.groups.assign(groups.begin() + static_cast<std::ptrdiff_t>(begin),
                        groups.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint64_t now = duplicate_now_ms();
    event.elapsed_ms = now >= started_ms ? now - started_ms : 0;
    sink(event);
  }
}

}  // namespace

std::expected<DuplicateScanOutcome, CoreError> scan_duplicate_files(const DuplicateScanRequest& request,
                                                                    const DuplicateScanContext& context) {
  auto& coordinator =
      context.coordinator != nullptr ? *context.coordinator : shared::operations::process_operation_coordinator();
  auto& cache = context.cache != nullptr ? *context.cache : process_duplicate_hash_cache();
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::duplicate_files);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::uint64_t operation_id = guard->operation_id();
  const auto clock_start = std::chrono::steady_clock::now();
  const std::uint64_t started_ms = duplicate_now_ms();

  // Every stage sees one flag; a stop request turns it on.
  std::atomic<bool> cancelled{false};
  std::stop_callback on_cancel(guard->cancellation_token(), [&cancelled] { cancelled.store(true); });
  // Whatever a stage reports, a cancelled scan ends as cancelled.
  const auto stage_error = [&](std::string text) -> CoreError {
    if (cancelled.load() || guard->is_cancelled() || text == kOperationCancelledText) {
      return shared::error::make_core_error(CoreErrorCode::OperationCancelled, std::string(kOperationCancelledText));
    }
    return duplicate_failed(std::move(text));
  };
  const auto after = [&](std::string_view stage) {
    if (context.after_stage) context.after_stage(stage);
  };

  auto scope = resolve_duplicate_scan_scope(request.locations);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::vector<std::vector<std::string>> exclusions;
  for (const auto& root : scope->roots) {
    auto resolved = filesystem::resolve_storage_scan_exclusions(root, request.excluded_paths);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    exclusions.push_back(std::move(resolved->roots));
  }

  DuplicateScanStatistics stats;
  std::expected<std::vector<host::VolumeDetails>, std::string> volumes;
  if (context.list_volumes) {
    volumes = context.list_volumes();
  } else if (auto listed = host::list_local_volumes()) {
    volumes = std::move(*listed);
  } else {
    volumes = std::unexpected(listed.error().diagnostic);
  }
  stats.plan = plan_duplicate_hash_workers(scope->roots, volumes, std::thread::hardware_concurrency());
  log::info(kDuplicateLogTarget, "duplicate_hash_scheduler_configured",
            {{"operation_id", operation_id},
             {"hash_workers", stats.plan.hash_workers},
             {"identity_workers", stats.plan.identity_workers},
             {"device_classes", stats.plan.device_classes}});

  DuplicateProgressReporter reporter(context.emit_progress, operation_id);
  reporter.report(ScanProgressStage::analyzing, scope->roots.front(), true);

  DuplicateHashSnapshot snapshot;
  bool have_snapshot = false;
  if (auto loaded = cache.load(kSamplePlan)) {
    snapshot = std::move(*loaded);
    have_snapshot = !snapshot.empty();
  } else {
    log::warn(kDuplicateLogTarget, "duplicate_hash_cache_error",
              {{"operation_id", operation_id}, {"stage", "load"}, {"error", log::bounded_error_text(loaded.error())}});
  }

  // Enumeration: every file of at least the minimum, and per folder how many files it holds.
  const std::uint64_t minimum = std::max<std::uint64_t>(request.minimum_bytes, 1);
  std::vector<DuplicateCandidate> listed;
  std::vector<DuplicateDirectoryFacts> directories;
  std::uint64_t skipped = 0;
  for (std::size_t k = 0; k < scope->roots.size(); ++k) {
    const std::string& root = scope->roots[k];
    if (filesystem::path_matches_any_scan_exclusion(exclusions[k], root)) {
      log::info(
          kDuplicateLogTarget, "duplicate_scan_root_excluded",
          {{"operation_id", operation_id}, {"root", filesystem::bounded_display_path(root)}, {"outcome", "pruned"}});
      continue;
    }
    host::LargeFileCandidateRequest walk;
    walk.root = root;
    walk.minimum_bytes = 0;  // small files still decide whether their folder is a duplicate
    walk.excluded_paths = exclusions[k];
    walk.is_cancelled = [&cancelled] { return cancelled.load(std::memory_order_relaxed); };
    auto summary = host::scan_file_candidates_with_metadata(
        walk,
        [&](std::string path, const host::EntryMetadata& m) -> std::expected<void, std::string> {
          stats.scanned_files = saturating_add(stats.scanned_files, 1);
          if (!directories.empty()) directories.back().direct_files += 1;
          reporter.add_item(m.logical_bytes);
          reporter.report(ScanProgressStage::analyzing, path, false);
          if (m.logical_bytes < minimum) return {};
          listed.push_back({std::move(path), m.logical_bytes, m.allocated_bytes,
                            m.modified_seconds * 1'000'000'000 + static_cast<std::int64_t>(m.modified_nanoseconds),
                            m.changed_ns, m.device, m.inode, k});
          return {};
        },
        [&](const std::string& directory) {
          directories.push_back({directory, 0});
        });
    if (!summary) {
      if (std::holds_alternative<host::LargeFileCandidatesCancelled>(summary.error())) {
        return std::unexpected(stage_error(std::string(kOperationCancelledText)));
      }
      if (const auto* failed = std::get_if<host::LargeFileCandidatesFailed>(&summary.error())) {
        return std::unexpected(stage_error("failed to enumerate the duplicate-file scan root: " + failed->text));
      }
      return std::unexpected(stage_error(std::get<host::LargeFileCandidateSinkFailed>(summary.error()).text));
    }
    skipped = saturating_add(skipped, summary->skipped_count);
  }
  reporter.report(ScanProgressStage::analyzing, scope->roots.back(), true);
  after("enumerated");
  if (cancelled.load()) return std::unexpected(stage_error(std::string(kOperationCancelledText)));

  std::vector<DuplicateCandidate> candidates = group_candidates_by_size(std::move(listed), stats.aliases_filtered);
  stats.size_candidates = candidates.size();

  auto stages = run_duplicate_hash_stages(candidates, stats.plan.hash_workers, have_snapshot ? &snapshot : nullptr,
                                          cancelled, reporter, stats, operation_id);
  if (!stages) return std::unexpected(stage_error(std::move(stages.error())));
  after("hashed");
  snapshot = {};  // the largest structure of a rescan; nothing reads it after the stages

  if (auto written = cache.publish(kSamplePlan, candidates, stages->refreshed, stages->samples, stages->fulls)) {
    stats.cache_write_entries = *written;
  } else {
    log::warn(
        kDuplicateLogTarget, "duplicate_hash_cache_error",
        {{"operation_id", operation_id}, {"stage", "publish"}, {"error", log::bounded_error_text(written.error())}});
  }

  stages->samples = {};
  stages->fulls = {};
  std::vector<DuplicateFileGroup> file_groups;
  for (auto& [key, members] : stages->digest_groups) {
    if (members.size() >= 2) file_groups.push_back(build_duplicate_file_group(candidates, key, std::move(members)));
  }
  // The groups carry everything later steps need: free the listing before the folder pass peaks.
  stages = {};
  candidates = {};
  auto groups = aggregate_duplicate_directories(scope->roots, std::move(file_groups), directories, cancelled);
  if (!groups) return std::unexpected(stage_error(std::move(groups.error())));
  apply_duplicate_protected_roots(*groups, scope->protected_roots);
  sort_duplicate_groups(*groups);
  if (cancelled.load()) return std::unexpected(stage_error(std::string(kOperationCancelledText)));

  DuplicateScanOutcome outcome;
  DuplicateFileScanResult& result = outcome.result;
  result.scan_id = operation_id;
  for (const auto& r : scope->roots) result.roots.push_back(filesystem::display_path_text(r));
  for (const auto& r : scope->protected_roots) result.protected_roots.push_back(filesystem::display_path_text(r));
  result.native_roots = scope->roots;
  result.native_protected_roots = scope->protected_roots;
  result.scanned_file_count = stats.scanned_files;
  result.skipped_count = skipped;
  for (const auto& g : *groups) {
    result.duplicate_file_count =
        saturating_add(result.duplicate_file_count, duplicate_saturating_mul(g.entries.size(), g.file_count_per_entry));
    for (const auto& e : g.entries)
      result.total_duplicate_bytes = saturating_add(result.total_duplicate_bytes, e.allocated_bytes);
    result.reclaimable_bytes = saturating_add(result.reclaimable_bytes, g.reclaimable_bytes);
  }
  result.total_group_count = groups->size();
  result.returned_group_count = groups->size();
  result.groups = std::move(*groups);

  stream_duplicate_group_preview(result.groups, operation_id, started_ms, context.emit_groups);
  reporter.report(ScanProgressStage::hashingFiles, scope->roots.front(), true, result.duplicate_file_count,
                  result.reclaimable_bytes);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_start).count();
  log::info(kDuplicateLogTarget, "duplicate_scan_finished",
            {{"operation_id", operation_id},
             {"root_count", scope->roots.size()},
             {"protected_root_count", scope->protected_roots.size()},
             {"scanned_files", stats.scanned_files},
             {"duplicate_groups", result.total_group_count},
             {"duplicate_files", result.duplicate_file_count},
             {"reclaimable_bytes", result.reclaimable_bytes},
             {"size_candidates", stats.size_candidates},
             {"aliases_filtered", stats.aliases_filtered},
             {"sample_candidates", stats.sample_candidates},
             {"sample_cache_hits", stats.sample_cache_hits},
             {"full_candidates", stats.full_candidates},
             {"full_cache_hits", stats.full_cache_hits},
             {"sample_read_bytes", stats.sample_read_bytes},
             {"full_read_bytes", stats.full_read_bytes},
             {"failed_files", stats.failed_files},
             {"fully_sparse_groups", stats.fully_sparse_groups},
             {"cache_write_entries", stats.cache_write_entries},
             {"hash_workers", stats.plan.hash_workers},
             {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  result.scanned_at_ms = duplicate_now_ms();
  guard->mark_completed();
  outcome.statistics = stats;
  return outcome;
}

void cancel_duplicate_files_operation(shared::operations::OperationCoordinator* coordinator) {
  auto& c = coordinator != nullptr ? *coordinator : shared::operations::process_operation_coordinator();
  c.cancel_operation_of_kind(shared::operations::OperationKind::duplicate_files);
}

}  // namespace quillmere::core::storage::duplicates
