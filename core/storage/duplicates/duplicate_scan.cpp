#include "core/storage/duplicates/duplicate_scan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/scan_exclusions.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"
#include "core/storage/duplicates/directory_aggregation.h"
#include "core/storage/duplicates/duplicate_hash_stages.h"
#include "core/storage/duplicates/duplicate_identity.h"
#include "core/storage/duplicates/duplicate_scan_support.h"
#include "platform/host/file_system.h"
#include "platform/host/heap_memory.h"
#include "platform/host/named_thread.h"
#include "platform/host/paths.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
namespace log = shared::log;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::progress::ScanProgressEvent;
using shared::progress::ScanProgressStage;

constexpr std::string_view kCacheValidationLogTarget = "quillmere_core::storage::duplicates::cache_validation";

void log_duplicate_hash_cache_error(std::uint64_t operation_id, std::string_view stage, std::string_view error) {
  log::warn(kCacheValidationLogTarget, "duplicate_hash_cache_error",
            {{"operation_id", operation_id}, {"stage", stage}, {"error", log::bounded_error_text(error)}});
}

// Asks where each root's change journal stands, root by root, and says so when a root has no
// position (its volume keeps no journal) or it cannot be read: one root without one leaves the
// scan without any. The cached digests are not stamped with these positions: an entry serves only
// the file it was made from (same device, inode, size and times, compared at every lookup), which
// holds without a journal, and no volume of this machine keeps one.
void note_duplicate_change_tokens(const std::vector<std::string>& roots, filesystem::ChangeJournalApi* journal,
                                  std::uint64_t operation_id, const std::atomic<bool>& cancelled) {
  std::shared_ptr<filesystem::ChangeJournalApi> none;
  if (journal == nullptr) {
    none = filesystem::make_unsupported_change_journal_api();
    journal = none.get();
  }
  for (const auto& root : roots) {
    if (cancelled.load()) return;
    auto token = filesystem::capture_filesystem_change_token(*journal, root);
    if (!token) {
      log_duplicate_hash_cache_error(operation_id, "capture_token", token.error().diagnostic);
      return;
    }
    if (std::holds_alternative<filesystem::ChangeTokenUnavailable>(*token)) {
      log::info(kCacheValidationLogTarget, "duplicate_hash_cache_token_unavailable",
                {{"operation_id", operation_id}, {"reason", "unsupported"}});
      return;
    }
  }
}

// Component-wise containment; a path lies inside itself.
bool duplicate_path_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::size_t duplicate_path_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + (path == "/" ? 0 : 1);
}

CoreError duplicate_failed(std::string text) {
  return shared::error::make_core_error(CoreErrorCode::OperationFailed, std::move(text));
}

}  // namespace

// --- roots and scope ---------------------------------------------------------

bool duplicate_path_order(std::string_view a, std::string_view b) {
  const auto da = duplicate_path_depth(a);
  const auto db = duplicate_path_depth(b);
  if (da != db) return da < db;
  // Name by name: "a/bc" comes before "a-b/c", since "a" is a shorter name than "a-b", though
  // '-' is below '/' as a byte.
  const auto next = [](std::string_view& rest) {
    const auto cut = rest.find('/');
    const auto name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    return name;
  };
  while (!a.empty() || !b.empty()) {
    const auto na = next(a);
    const auto nb = next(b);
    if (const int order = na.compare(nb); order != 0) return order < 0;
  }
  return false;
}

namespace {

// Sorted in path order, then each kept only outside every path kept before it.
std::vector<std::string> outermost_in_path_order(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return duplicate_path_order(a, b); });
  std::vector<std::string> kept;
  for (auto& path : paths) {
    const bool nested =
        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return duplicate_path_within(path, k); });
    if (!nested) kept.push_back(std::move(path));
  }
  return kept;
}

// What a root's checks say when they refuse it; each text is followed by the cause where one is
// given.
struct RootRefusals {
  std::string_view unsafe;         // "...: the path contains a NUL" or the canonical form's failure
  std::string_view inaccessible;   // "...: " and the status failure
  std::string_view not_directory;  // the whole text
};

using StatusReader = std::expected<host::EntryStatus, host::IoError> (*)(const std::filesystem::path&);

// The canonical folder a root names, or its refusal.
std::expected<std::string, CoreError> canonical_root_folder(const std::string& text, const RootRefusals& refusals,
                                                            StatusReader read_status) {
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(duplicate_failed(std::string(refusals.unsafe) + "the path contains a NUL"));
  }
  auto canonical = host::canonicalize_path_without_links(text);
  if (!canonical) return std::unexpected(duplicate_failed(std::string(refusals.unsafe) + canonical.error().diagnostic));
  auto status = read_status(*canonical);
  if (!status) return std::unexpected(duplicate_failed(std::string(refusals.inaccessible) + status.error().message));
  if (!status->is_directory()) return std::unexpected(duplicate_failed(std::string(refusals.not_directory)));
  return canonical->native();
}

}  // namespace

std::expected<std::vector<std::string>, CoreError> validate_duplicate_protected_roots(
    const std::vector<std::string>& texts, const std::vector<std::string>& roots) {
  std::vector<std::string> collected;
  for (const auto& text : texts) {
    if (base::text::trim_unicode_white_space(text).empty()) continue;
    auto folder = canonical_root_folder(
        text,
        {"the protected duplicate-file root is unsafe: ", "failed to access a protected duplicate-file root: ",
         "a protected duplicate-file root must be a regular directory or volume"},
        &host::symlink_status);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::string path = std::move(*folder);
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return duplicate_path_within(path, root); })) {
      return std::unexpected(duplicate_failed("a protected duplicate-file root must be inside the current scan scope"));
    }
    if (std::find(collected.begin(), collected.end(), path) == collected.end()) collected.push_back(std::move(path));
  }
  return outermost_in_path_order(std::move(collected));
}

std::expected<DuplicateScanScope, CoreError> resolve_duplicate_scan_scope(
    const std::vector<DuplicateScanLocation>& locations) {
  DuplicateScanScope scope;
  std::vector<std::string> roots;
  for (const auto& location : locations) {
    if (base::text::trim_unicode_white_space(location.path).empty()) continue;
    auto folder = canonical_root_folder(
        location.path,
        {"the duplicate-file scan root is unsafe: ", "failed to access the duplicate-file scan root: ",
         "the duplicate-file scan root must be a directory or volume"},
        &host::status);
    if (!folder) return std::unexpected(std::move(folder.error()));
    roots.push_back(std::move(*folder));
  }
  scope.roots = outermost_in_path_order(std::move(roots));
  if (scope.roots.empty()) {
    return std::unexpected(shared::error::make_core_error(CoreErrorCode::InvalidInput,
                                                          "at least one duplicate-file scan root is required"));
  }
  // Every protected location is also a scan root, so it passed the checks above; it is looked at
  // again on its own, as the folder may have changed since.
  std::vector<std::string> protected_texts;
  for (const auto& location : locations) {
    if (location.mode == DuplicateScanLocationMode::protected_location) protected_texts.push_back(location.path);
  }
  auto protected_roots = validate_duplicate_protected_roots(protected_texts, scope.roots);
  if (!protected_roots) return std::unexpected(std::move(protected_roots.error()));
  scope.protected_roots = std::move(*protected_roots);
  return scope;
}

// --- worker plan -------------------------------------------------------------

DuplicateHashWorkerPlan plan_duplicate_hash_workers(
    const std::vector<std::string>& roots,
    const std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError>& volumes,
    std::uint64_t processor_count, const platform::host::DeviceAccessProber& probe) {
  using host::VolumeDeviceClass;
  const auto label = [](VolumeDeviceClass c) { return host::volume_device_class_name(c); };
  DuplicateHashWorkerPlan plan;
  if (!volumes) {
    log::warn(kDuplicateLogTarget, "duplicate_volume_inventory_failed",
              {{"error", log::bounded_error_text(volumes.error().diagnostic)}});
  }
  std::set<std::string_view> labels;
  std::set<std::string_view> access;
  bool seek_bound = false;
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
    std::optional<host::DeviceAccessVerdict> verdict;
    if (probe && (device_class == VolumeDeviceClass::Rotational || device_class == VolumeDeviceClass::Unknown)) {
      verdict = probe(root);
      if (verdict) {
        access.insert(host::device_access_label(verdict->access));
        log::info(kDuplicateLogTarget, "duplicate_device_probed",
                  {{"root", filesystem::bounded_display_path(root)},
                   {"device_class", label(device_class)},
                   {"device_access", host::device_access_label(verdict->access)},
                   {"reason", verdict->reason},
                   {"serial_reads_per_second", verdict->serial_reads_per_second},
                   {"concurrent_reads_per_second", verdict->concurrent_reads_per_second},
                   {"readers", verdict->timings.readers}});
        if (verdict->access == host::DeviceAccess::SeekBound) seek_bound = true;
      }
    }
    std::uint64_t h = 1;
    std::uint64_t i = 1;
    if (verdict) {
      h = verdict->access == host::DeviceAccess::Concurrent ? 4 : 1;
      i = verdict->access == host::DeviceAccess::Concurrent ? 4 : 2;
    } else if (device_class == VolumeDeviceClass::SolidState) {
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
  for (const auto a : access) {
    if (!plan.device_access.empty()) plan.device_access += ',';
    plan.device_access += a;
  }
  // Folders listed at once are seeks at once on a device that pays for each.
  if (seek_bound) plan.listing_workers = plan.identity_workers;
  return plan;
}

// --- names left out -------------------------------------------------------------

bool is_hidden_entry_name(std::string_view name) noexcept { return !name.empty() && name.front() == '.'; }

bool is_version_control_store(std::string_view folder) {
  // "objects" first: of the three it is the rarest name in an ordinary folder, so most folders
  // cost one failed look-up. HEAD may be a link in repositories of old Git versions.
  std::string path(folder);
  if (!path.ends_with('/')) path.push_back('/');
  const auto stands = [&](std::string_view name, bool folder_wanted) {
    auto status = host::symlink_status(path + std::string(name));
    if (!status) return false;
    return folder_wanted ? status->is_directory() : status->is_regular_file() || status->is_symlink();
  };
  return stands("objects", true) && stands("HEAD", false) && stands("refs", true);
}

namespace {

bool duplicate_name_equals_ascii_folded(std::string_view name, std::string_view lower) noexcept {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

bool is_skipped_duplicate_file_name(std::string_view name, bool broad_root) noexcept {
  if (duplicate_name_equals_ascii_folded(name, ".ds_store")) return true;
  if (!broad_root) return false;
  // The extension is what follows the last dot, unless that dot begins the name (".bin" has none).
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return duplicate_name_equals_ascii_folded(extension, "dll") || duplicate_name_equals_ascii_folded(extension, "jar") ||
         duplicate_name_equals_ascii_folded(extension, "bin");
}

bool is_broad_duplicate_root(std::string_view root, std::string_view home) {
  if (root == "/") return true;
  if (home.empty()) return false;
  const std::string given = std::filesystem::path(home).lexically_normal().native();
  if (duplicate_path_within(given, root)) return true;
  // The roots are resolved folders; a home reached through a link is compared where it leads.
  std::error_code error;
  const auto resolved = std::filesystem::canonical(std::filesystem::path(home), error);
  return !error && duplicate_path_within(resolved.native(), root);
}

// --- size groups -------------------------------------------------------------

std::vector<std::uint32_t> group_candidates_by_size(const DuplicateScanTable& table) {
  // By numbers alone and on every processor: size, device and inode, then the
  // position. Names of one file sit side by side for the identity step, and a
  // rescan finds its earlier digests by walking its candidates beside the
  // earlier ones in this same order; no path is compared.
  //
  // Each file's numbers are read from the listing once, into a row of their
  // own, and the rows are sorted: a sort of bare positions would look every
  // file up in the listing at each of its twenty-odd comparisons. The device
  // stands as its rank among the listing's devices, which keeps the order and
  // the row at 24 bytes.
  //
  // The rows are a fresh block: its pages are made resident in one step and first written by the
  // processors that fill them, not by one thread clearing them beforehand.
  struct Row {
    std::uint64_t size;
    std::uint64_t inode;
    std::uint32_t device;
    std::uint32_t position;
  };
  static_assert(sizeof(Row) == 24);
  const std::vector<std::uint64_t> devices = table.devices();
  const std::size_t count = table.file_count();
  const auto rows = std::make_unique_for_overwrite<Row[]>(count);
  platform::host::make_memory_resident(rows.get(), count * sizeof(Row));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const auto key = table.file_key(static_cast<std::uint32_t>(i));
      const auto rank = devices.size() == 1 ? 0 : std::ranges::lower_bound(devices, key.device) - devices.begin();
      rows[i] = {key.size, key.inode, static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(i)};
    }
  });
  tbb::parallel_sort(rows.get(), rows.get() + count, [](const Row& a, const Row& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.device != b.device) return a.device < b.device;
    if (a.inode != b.inode) return a.inode < b.inode;
    return a.position < b.position;
  });
  // Most files have a size no other file has and leave.
  const auto each_shared_size = [&](const auto& take) {
    for (std::size_t begin = 0, end = 0; begin < count; begin = end) {
      end = begin + 1;
      while (end < count && rows[end].size == rows[begin].size) ++end;
      if (end - begin >= 2) take(begin, end);
    }
  };
  std::size_t kept = 0;
  each_shared_size([&](std::size_t begin, std::size_t end) { kept += end - begin; });
  std::vector<std::uint32_t> order;
  duplicate_reserve_resident(order, kept);
  each_shared_size([&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) order.push_back(rows[i].position);
  });
  return order;
}

// --- groups ------------------------------------------------------------------

std::uint64_t duplicate_group_reclaimable_bytes(const DuplicateScanResult& result, const DuplicateGroupRecord& group) {
  const bool any_protected = std::any_of(group.entries.begin(), group.entries.end(), [](const auto& e) {
    return e.delete_policy == DuplicateDeletePolicy::protected_entry;
  });
  std::uint64_t sum = 0;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& e : group.entries) {
    const std::uint64_t allocated = result.entry_allocated_bytes(group, e);
    if (any_protected) {
      if (e.delete_policy == DuplicateDeletePolicy::cleanable) sum = saturating_add(sum, allocated);
    } else {
      sum = saturating_add(sum, allocated);
      smallest = std::min(smallest, allocated);
    }
  }
  if (any_protected || group.entries.empty()) return sum;
  return sum >= smallest ? sum - smallest : 0;
}

void sort_duplicate_groups(std::vector<DuplicateGroupRecord>& groups) {
  // Positions sorted on every processor, ties broken by position: the order a
  // stable sort gives; the records are then moved into place.
  std::vector<std::uint32_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  tbb::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const DuplicateGroupRecord& ga = groups[a];
    const DuplicateGroupRecord& gb = groups[b];
    if (ga.reclaimable_bytes != gb.reclaimable_bytes) return ga.reclaimable_bytes > gb.reclaimable_bytes;
    if (DuplicateGroupRecord::hash_before(ga, gb)) return true;
    if (DuplicateGroupRecord::hash_before(gb, ga)) return false;
    return a < b;
  });
  // The records are moved into place along the cycles of that order, without a second list of
  // them: a fresh list as large as the groups would be pages to fault in and to unmap again.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    DuplicateGroupRecord held = std::move(groups[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      groups[at] = std::move(groups[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    groups[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
}

namespace {

// Marks entries inside a protected root (and folders holding one) protected
// and recomputes every group's reclaimable bytes. A file lies inside a root
// exactly when its folder does, so the test runs once per folder.
void apply_duplicate_protected_roots(DuplicateScanResult& result, const std::vector<std::string>& protected_roots) {
  const DuplicateScanTable& table = *result.table;
  std::vector<std::uint8_t> inside(table.folder_count(), 0);   // the folder lies within a protected root
  std::vector<std::uint8_t> holding(table.folder_count(), 0);  // a protected root lies within the folder
  for (std::uint32_t f = 0; f < table.folder_count(); ++f) {
    const std::string& path = table.folder(f).path;
    for (const auto& root : protected_roots) {
      if (duplicate_path_within(path, root)) inside[f] = 1;
      if (duplicate_path_within(root, path)) holding[f] = 1;
    }
  }
  tbb::parallel_for(std::size_t{0}, result.groups.size(), [&](std::size_t g) {
    auto& group = result.groups[g];
    for (auto& entry : group.entries) {
      bool is_protected = false;
      if (group.kind == DuplicateGroupKind::directory) {
        const std::uint32_t f = table.folder_item(entry.item).folder;
        is_protected = inside[f] != 0 || holding[f] != 0;
      } else {
        is_protected = inside[table.file(entry.item).folder] != 0;
      }
      entry.delete_policy = is_protected ? DuplicateDeletePolicy::protected_entry : DuplicateDeletePolicy::cleanable;
    }
    group.reclaimable_bytes = duplicate_group_reclaimable_bytes(result, group);
  });
}

}  // namespace

// --- the scan ------------------------------------------------------------------

namespace {

// The preview: totals over every group, the first groups in at most two batches.
struct DuplicateStreamCounters {
  std::uint64_t batches = 0;
  std::uint64_t groups = 0;
  std::optional<std::uint64_t> first_group_ms;
};

DuplicateStreamCounters stream_duplicate_group_preview(const DuplicateScanResult& result, std::uint64_t started_ms,
                                                       const DuplicateScanContext& context,
                                                       const platform::host::Clock& clock) {
  DuplicateStreamCounters counters;
  if (!context.emit_groups || result.groups.empty()) return counters;
  DuplicateFileGroupsEvent event;
  event.operation_id = result.scan_id;
  event.result = &result;
  event.found_group_count = result.total_group_count;
  event.found_file_count = result.duplicate_file_count;
  event.found_total_bytes = result.total_duplicate_bytes;
  event.found_reclaimable_bytes = result.reclaimable_bytes;
  const std::size_t previewed = std::min<std::size_t>(result.groups.size(), kPreviewGroupLimit);
  const auto send = [&](std::size_t begin, std::uint64_t now) {
    const std::size_t end = std::min<std::size_t>(previewed, begin + kPreviewBatchSize);
    event.sequence += 1;
    event.groups = std::span<const DuplicateGroupRecord>(result.groups).subspan(begin, end - begin);
    event.elapsed_ms = now >= started_ms ? now - started_ms : 0;
    counters.batches += 1;
    counters.groups += end - begin;
    context.emit_groups(event);
  };
  const std::uint64_t first_sent = clock.unix_ms();
  counters.first_group_ms = first_sent >= started_ms ? first_sent - started_ms : 0;
  send(0, first_sent);
  if (previewed <= kPreviewBatchSize) return counters;
  // The second batch only when the first is old enough; otherwise it goes with the rest.
  const std::uint64_t now = clock.unix_ms();
  if (now >= first_sent && now - first_sent >= kPreviewBatchSpacingMs) send(kPreviewBatchSize, now);
  return counters;
}

}  // namespace

namespace {

// The one line that sums up a finished scan.
void log_duplicate_scan_finished(std::uint64_t operation_id, const DuplicateScanScope& scope,
                                 const DuplicateScanResult& result, const DuplicateScanStatistics& s,
                                 std::uint64_t elapsed_ms) {
  if (!base::log::enabled(log::Level::Info)) return;
  std::uint64_t protected_groups = 0;
  std::uint64_t protected_entries = 0;
  for (const auto& g : result.groups) {
    const auto count = static_cast<std::uint64_t>(std::count_if(g.entries.begin(), g.entries.end(), [](const auto& e) {
      return e.delete_policy == DuplicateDeletePolicy::protected_entry;
    }));
    protected_entries = saturating_add(protected_entries, count);
    if (count != 0) protected_groups = saturating_add(protected_groups, 1);
  }
  std::vector<std::string> root_sample;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, scope.roots.size()); ++i) {
    root_sample.push_back(filesystem::bounded_display_path(scope.roots[i]));
  }
  const std::string first_stream =
      s.first_stream_group_ms ? "Some(" + std::to_string(*s.first_stream_group_ms) + ")" : std::string("None");
  log::info(kDuplicateLogTarget, "duplicate_scan_finished",
            {{"operation_id", operation_id},
             {"root_count", scope.roots.size()},
             {"protected_root_count", scope.protected_roots.size()},
             {"protected_group_count", protected_groups},
             {"protected_entry_count", protected_entries},
             {"root_sample", log::debug_quoted_list(root_sample)},
             {"candidate_strategy", s.candidate_strategy},
             {"scanned_files", s.scanned_files},
             {"duplicate_groups", result.total_group_count},
             {"returned_groups", result.returned_group_count},
             {"duplicate_files", result.duplicate_file_count},
             {"reclaimable_allocated_bytes", result.reclaimable_bytes},
             {"skipped_count", result.skipped_count},
             {"enumeration_ms", s.enumeration_ms},
             {"group_identity_ms", s.group_identity_ms},
             {"identity_hints", s.identity_hints},
             {"identity_hints_verified", s.identity_hints_verified},
             {"identity_hint_fallback_directories", s.identity_hint_fallback_directories},
             {"identity_workers", s.identity_workers},
             {"identity_peak_in_flight", s.identity_peak_in_flight},
             {"sample_hash_ms", s.sample_hash_ms},
             {"full_hash_ms", s.full_hash_ms},
             {"allocation_measurement_ms", s.allocation_measurement_ms},
             {"allocation_measurement_fallbacks", s.allocation_measurement_fallbacks},
             {"result_sort_ms", s.result_sort_ms},
             {"sample_plan", kSamplePlan},
             {"size_candidates", s.size_candidates},
             {"aliases_filtered", s.aliases_filtered},
             {"identity_unavailable", s.identity_unavailable},
             {"sample_candidates", s.sample_candidates},
             {"sample_read_bytes", s.sample_read_bytes},
             {"sample_workers", s.sample_workers},
             {"sample_peak_in_flight", s.sample_peak_in_flight},
             {"full_candidates", s.full_candidates},
             {"full_read_bytes", s.full_read_bytes},
             {"full_workers", s.full_workers},
             {"full_peak_in_flight", s.full_peak_in_flight},
             {"hash_queue_capacity", s.hash_queue_capacity},
             {"fully_sparse_candidates", s.fully_sparse_candidates},
             {"fully_sparse_groups", s.fully_sparse_groups},
             {"fully_sparse_logical_bytes_skipped", s.fully_sparse_logical_bytes_skipped},
             {"allocated_range_query_fallbacks", s.allocated_range_query_fallbacks},
             {"cache_snapshot_found", s.cache_snapshot_found},
             {"cache_candidate_matches", s.cache_candidate_matches},
             {"sample_cache_hits", s.sample_cache_hits},
             {"full_cache_hits", s.full_cache_hits},
             {"cache_load_ms", s.cache_load_ms},
             {"cache_validation_ms", s.cache_validation_ms},
             {"cache_fallbacks", s.cache_fallbacks},
             {"cache_write_entries", s.cache_write_entries},
             {"cache_write_ms", s.cache_write_ms},
             {"directory_candidates", s.directory_candidates},
             {"directory_groups", s.directory_groups},
             {"aggregated_file_entries", s.aggregated_file_entries},
             {"directory_aggregation_ms", s.directory_aggregation_ms},
             {"stream_batches", s.stream_batches},
             {"streamed_groups", s.streamed_groups},
             {"first_stream_group_ms", first_stream},
             {"elapsed_ms", elapsed_ms}});
}

}  // namespace

namespace {

using DuplicateScanStep = std::expected<void, CoreError>;

// Sets the flag every stage reads when the operation is asked to stop.
struct RaiseDuplicateCancelFlag {
  std::atomic<bool>* flag;
  void operator()() const noexcept { flag->store(true); }
};

// What the listing of one root keeps while its folders come in from the walk's workers.
struct DuplicateRootListing {
  std::size_t index = 0;
  bool broad = false;
  // Hidden folders and repositories below the root are left out whole, each counted once; files
  // left out by their name are counted one by one.
  std::atomic<std::uint64_t> hidden_folders{0};
  std::uint64_t named_files = 0;  // under `mutex`
  // Folders are listed in parallel; each one's files join the table under one lock, so the
  // table's order follows the workers while its content does not.
  std::mutex mutex;
  std::optional<std::string> failure;
};

// One scan from its roots to its result. The members are what the steps hand on to each other;
// `run` takes the steps in order and ends at the first that fails.
class DuplicateScanRun {
 public:
  DuplicateScanRun(const DuplicateScanRequest& request, const DuplicateScanContext& context,
                   const platform::host::Clock& clock, DuplicateHashCache& cache,
                   shared::operations::OperationGuard guard)
      : request_(request),
        context_(context),
        clock_(clock),
        cache_(cache),
        guard_(std::move(guard)),
        operation_id_(guard_.operation_id()),
        clock_start_(clock.now()),
        preview_started_ms_(context.emit_groups ? clock.unix_ms() : 0),
        on_cancel_(guard_.cancellation_token(), RaiseDuplicateCancelFlag{&cancelled_}) {}

  std::expected<DuplicateScanOutcome, CoreError> run() {
    if (auto done = resolve_and_check_roots(); !done) return std::unexpected(std::move(done.error()));
    plan_hash_workers();
    // Made after the plan: the progress events count their time from here.
    reporter_.emplace(context_.emit_progress, operation_id_, [&clock = clock_] { return clock.unix_ms(); });
    reporter_->report(ScanProgressStage::analyzing, scope_.roots.front(), true);
    note_duplicate_change_tokens(scope_.roots, context_.journal, operation_id_, cancelled_);
    load_cached_digests();
    if (auto done = list_candidates(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = group_by_size_and_identity(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = hash_candidates(); !done) return std::unexpected(std::move(done.error()));
    build_file_groups();
    if (auto done = group_folders_and_sort(); !done) return std::unexpected(std::move(done.error()));
    publish_digests();
    sum_up_result();
    stream_preview_and_log_finished();
    guard_.mark_completed();
    outcome_.statistics = std::move(stats_);
    return std::move(outcome_);
  }

 private:
  // Whatever a stage reports, a cancelled scan ends as cancelled.
  CoreError stage_error(std::string text) const {
    if (cancelled_.load() || guard_.is_cancelled()) {
      return shared::error::make_core_error(CoreErrorCode::OperationCancelled, std::string(kOperationCancelledText));
    }
    return duplicate_failed(std::move(text));
  }
  DuplicateScanStep stop_if_cancelled() const {
    if (cancelled_.load()) return std::unexpected(stage_error(std::string(kOperationCancelledText)));
    return {};
  }
  void after(std::string_view stage) const {
    if (context_.after_stage) context_.after_stage(stage);
  }
  DuplicateScanResult& scan_result() { return outcome_.result; }

  DuplicateScanStep resolve_and_check_roots() {
    auto scope = resolve_duplicate_scan_scope(request_.locations);
    if (!scope) return std::unexpected(std::move(scope.error()));
    scope_ = std::move(*scope);
    for (const auto& root : scope_.roots) {
      auto resolved = filesystem::resolve_storage_scan_exclusions(root, request_.excluded_paths);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      exclusions_.push_back(std::move(*resolved));
    }
    return {};
  }

  void plan_hash_workers() {
    const auto volumes = context_.list_volumes();
    stats_.plan =
        plan_duplicate_hash_workers(scope_.roots, volumes, std::thread::hardware_concurrency(), context_.probe_device);
    // A device that calls itself rotational (or says nothing) was measured; its
    // verdict, not its class, chose the counts, so a "rotational" disk that
    // serves several readers at once reads with four.
    const bool measured = !stats_.plan.device_access.empty();
    log::info(kDuplicateLogTarget, "duplicate_hash_scheduler_configured",
              {{"operation_id", operation_id_},
               {"hash_workers", stats_.plan.hash_workers},
               {"identity_workers", stats_.plan.identity_workers},
               {"device_classes", stats_.plan.device_classes},
               {"device_access", measured ? std::string_view(stats_.plan.device_access) : std::string_view("none")},
               {"plan_source", measured ? "probe" : "device_class"}});
  }

  void load_cached_digests() {
    const auto load_started = clock_.now();
    snapshot_ = cache_.load(kSamplePlan);
    stats_.cache_load_ms = clock_.elapsed_ms(load_started);
    have_snapshot_ = !snapshot_.empty();
    stats_.cache_snapshot_found = have_snapshot_ ? 1 : 0;
  }

  // Enumeration: every file of at least the minimum into the listing, and per
  // folder how many files it holds.
  DuplicateScanStep list_candidates() {
    const auto enumeration_started = clock_.now();
    minimum_ = std::max<std::uint64_t>(request_.minimum_bytes, 1);
    table_ = std::make_shared<DuplicateScanTable>();
    share_names_with_earlier_listing();
    std::vector<std::string> broad_folders;
    if (!context_.home_folder.empty()) broad_folders.push_back(context_.home_folder);
    if (context_.presented_broad_folders)
      std::ranges::move(context_.presented_broad_folders(), std::back_inserter(broad_folders));
    for (std::size_t k = 0; k < scope_.roots.size(); ++k) {
      if (auto done = list_root(k, broad_folders); !done) return done;
    }
    table_->stop_sharing_names();
    table_->drop_unused_records();
    earlier_listing_ = nullptr;
    duplicate_release(earlier_files_);
    earlier_folders_ = {};
    // The walk's workers freed their folder listings in heaps of their own, which the rest of the
    // scan, on this thread, never reuses: returned now, they are not resident beside its grouping.
    platform::host::release_free_heap_memory();
    reporter_->report(ScanProgressStage::analyzing, scope_.roots.back(), true);
    stats_.enumeration_ms = clock_.elapsed_ms(enumeration_started);
    after("enumerated");
    return stop_if_cancelled();
  }

  // A rescan's listing shares the names of the earlier listing of its roots: a file listed again
  // in its folder at its earlier place holds its name once for both, while the kept result of
  // that listing is still shown.
  void share_names_with_earlier_listing() {
    for (const auto& generation : snapshot_.generations()) {
      const auto& roots = generation->roots();
      const bool covered = !roots.empty() && std::all_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return std::any_of(scope_.roots.begin(), scope_.roots.end(),
                           [&](const std::string& mine) { return duplicate_path_within(r, mine); });
      });
      if (!covered || !table_->share_names_with(generation->table())) continue;
      earlier_listing_ = &generation->table();
      break;
    }
    if (earlier_listing_ == nullptr) return;
    table_->prepare_records(earlier_listing_->file_count());
    earlier_files_.assign(earlier_listing_->folder_count(), {DuplicateScanTable::kNoEarlierFile, 0});
    for (std::uint32_t f = 0; f < earlier_listing_->file_count(); ++f) {
      auto& [first, count] = earlier_files_[earlier_listing_->file(f).folder];
      if (first == DuplicateScanTable::kNoEarlierFile) first = f;
      ++count;
    }
    earlier_folders_.reserve(earlier_listing_->folder_count());
    for (std::uint32_t f = 0; f < earlier_listing_->folder_count(); ++f) {
      earlier_folders_.emplace(earlier_listing_->folder(f).path, f);
    }
  }

  DuplicateScanStep list_root(std::size_t k, const std::vector<std::string>& broad_folders) {
    const std::string& root = scope_.roots[k];
    log::info(kDuplicateLogTarget, "duplicate_scan_root_started",
              {{"operation_id", operation_id_},
               {"platform", filesystem::kScanLogPlatform},
               {"root", filesystem::bounded_display_path(root)},
               {"root_index", k},
               {"root_count", scope_.roots.size()},
               {"requested_exclusions", exclusions_[k].requested_count},
               {"active_exclusions", exclusions_[k].root_count},
               {"unavailable_exclusions", exclusions_[k].missing_count},
               {"out_of_scope_exclusions", exclusions_[k].outside_count}});
    if (filesystem::path_matches_any_scan_exclusion(exclusions_[k].roots, root)) {
      log::info(
          kDuplicateLogTarget, "duplicate_scan_root_excluded",
          {{"operation_id", operation_id_}, {"root", filesystem::bounded_display_path(root)}, {"outcome", "pruned"}});
      return {};
    }
    if (is_version_control_store(root)) {
      skipped_ = saturating_add(skipped_, 1);
      skipped_entries_.note(root, filesystem::SkipReason::repository);
      log::info(
          kDuplicateLogTarget, "duplicate_scan_root_excluded",
          {{"operation_id", operation_id_}, {"root", filesystem::bounded_display_path(root)}, {"outcome", "repository"}});
      return {};
    }
    // This platform lists no volume's whole file layout for the scan: every root is walked.
    log::info(kDuplicateLogTarget, "duplicate_candidate_enumeration_fallback",
              {{"operation_id", operation_id_},
               {"platform", filesystem::kScanLogPlatform},
               {"root", filesystem::bounded_display_path(root)},
               {"reason", "unsupported"}});
    DuplicateRootListing listing;
    listing.index = k;
    listing.broad =
        is_broad_duplicate_root(root, {}) || std::ranges::any_of(broad_folders, [&](const std::string& folder) {
          return is_broad_duplicate_root(root, folder);
        });
    filesystem::TraversalRequest walk;
    walk.root = root;
    walk.protection_mode = shared::protected_paths::ProtectionMode::file;
    walk.exclusion_roots = exclusions_[k].roots;
    walk.cancelled = &cancelled_;
    walk.skipped_entries = &skipped_entries_;
    walk.enter_deletion_staging = true;
    walk.enter = [&](std::string_view path) {
      const auto slash = path.rfind('/');
      const bool hidden = is_hidden_entry_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
      if (!hidden && !is_version_control_store(path)) return true;
      listing.hidden_folders.fetch_add(1, std::memory_order_relaxed);
      skipped_entries_.note(path, hidden ? filesystem::SkipReason::hiddenFolder : filesystem::SkipReason::repository);
      return false;
    };
    // The listing is as wide as the processors: on a cached tree more workers
    // only take turns, and each keeps a stack and an allocator arena for the
    // rest of the process. Measured on a solid-state volume too, the narrower
    // walk was no slower and held about 4 MiB less.
    walk.max_width = stats_.plan.listing_workers != 0 ? static_cast<unsigned>(stats_.plan.listing_workers)
                                                      : std::max(1U, std::thread::hardware_concurrency());
    walk.listing = [&](const filesystem::ListedDirectory& listed) { return add_listed_folder(listed, listing); };
    auto walked = filesystem::analyze_by_traversal(std::move(walk));
    if (!walked) {
      if (walked.error().code == CoreErrorCode::OperationCancelled || cancelled_.load()) {
        return std::unexpected(stage_error(std::string(kOperationCancelledText)));
      }
      return std::unexpected(stage_error(listing.failure ? *listing.failure
                                                         : "failed to enumerate the duplicate-file scan root: " +
                                                               walked.error().diagnostic));
    }
    skipped_ = saturating_add(skipped_, walked->root_record.skipped_count);
    skipped_ = saturating_add(skipped_, listing.hidden_folders.load());
    skipped_ = saturating_add(skipped_, listing.named_files);
    return {};
  }

  // One folder's files into the table, on the walk's worker that listed it; a failure stops the walk.
  std::optional<std::string> add_listed_folder(const filesystem::ListedDirectory& listed,
                                               DuplicateRootListing& listing) {
    // What needs only this folder's listing is done before the lock, which every worker takes.
    std::uint64_t listed_bytes = 0;
    for (const auto& file : listed.files) listed_bytes += file.metadata.logical_bytes;
    reporter_->add_items(listed.files.size(), listed_bytes);
    // The earlier listing's files of this folder, in the order they were listed then.
    std::pair<std::uint32_t, std::uint32_t> earlier{DuplicateScanTable::kNoEarlierFile, 0};
    const auto earlier_folder = earlier_folders_.find(listed.path);
    if (earlier_folder != earlier_folders_.end()) earlier = earlier_files_[earlier_folder->second];
    std::unique_lock lock(listing.mutex);
    if (listed.is_root && !listed.complete) {
      // Small files still decide whether their folder is a duplicate, so a
      // root listed only in part would give wrong folder groups.
      listing.failure = "failed to enumerate the duplicate-file scan root: " +
                        (listed.failure ? filesystem::scan_root_enumeration_failure(*listed.failure)
                                        : std::string("scan_root_enumeration_failed"));
      return listing.failure;
    }
    const std::uint32_t folder =
        table_->add_folder(std::string(listed.path), static_cast<std::uint32_t>(listing.index));
    table_->folder_mut(folder).direct_files = listed.files.size();
    stats_.scanned_files = saturating_add(stats_.scanned_files, listed.files.size());
    if (earlier_folder != earlier_folders_.end()) {
      table_->note_earlier_folder(folder, *earlier_listing_, earlier_folder->second);
    }
    std::uint32_t listed_here = 0;
    for (const auto& file : listed.files) {
      const auto& m = file.metadata;
      if (m.logical_bytes < minimum_) continue;
      if (is_skipped_duplicate_file_name(file.name, listing.broad)) {
        listing.named_files = saturating_add(listing.named_files, 1);
        std::string path(listed.path);
        if (!path.ends_with('/')) path.push_back('/');
        skipped_entries_.note(path.append(file.name), filesystem::SkipReason::skippedName);
        continue;
      }
      const std::uint32_t earlier_file =
          listed_here < earlier.second ? earlier.first + listed_here : DuplicateScanTable::kNoEarlierFile;
      ++listed_here;
      auto added = table_->add_file(
          folder, file.name,
          {m.logical_bytes, m.allocated_bytes, filesystem::metadata_modified_ns(m), m.changed_ns, m.device, m.inode},
          earlier_file);
      if (!added) {
        listing.failure = std::move(added.error());
        return listing.failure;
      }
    }
    lock.unlock();
    reporter_->report(ScanProgressStage::analyzing, listed.path, false);
    return std::nullopt;
  }

  DuplicateScanStep group_by_size_and_identity() {
    const auto identity_started = clock_.now();
    candidates_ = group_candidates_by_size(*table_);
    stats_.size_candidates = candidates_.size();
    if (auto done = keep_one_name_per_file(); !done) return done;
    stats_.group_identity_ms = clock_.elapsed_ms(identity_started);
    return {};
  }

  // Of the names that lead to one file (hard links, the same folder reached twice), one stays a
  // candidate; a file whose identity cannot be read is skipped as unreadable.
  DuplicateScanStep keep_one_name_per_file() {
    auto identities = resolve_duplicate_candidate_identities(
        *table_, std::move(candidates_), stats_.plan.identity_workers, cancelled_,
        // Told of every candidate, a million on a large tree, where an event leaves at most every
        // few hundred milliseconds: the clock is asked at every 256th.
        [this, told = std::uint32_t{0}](std::uint32_t position) mutable {
          if (told++ % 256 != 0) return;
          reporter_->report_lazily(ScanProgressStage::validatingFiles, [&] { return table_->file_path(position); });
        },
        [this](std::string_view path) { reporter_->report(ScanProgressStage::validatingFiles, path, false); });
    if (!identities) return std::unexpected(stage_error(std::move(identities.error().diagnostic)));
    candidates_ = std::move(identities->kept);
    stats_.identity_hints = identities->identity_hints;
    stats_.identity_hints_verified = identities->identity_hints_verified;
    stats_.identity_workers = identities->identity_workers;
    stats_.identity_peak_in_flight = identities->identity_peak_in_flight;
    stats_.aliases_filtered = identities->aliases_filtered;
    stats_.identity_unavailable = identities->identity_unavailable;
    skipped_ = saturating_add(skipped_, identities->identity_unavailable);
    for (const auto position : identities->unavailable) {
      skipped_entries_.note(table_->file_path(position), filesystem::SkipReason::unreadable);
    }
    return {};
  }

  DuplicateScanStep hash_candidates() {
    // Once looked up, the generations inside this scan's roots leave the cache: this scan
    // publishes what they held of unchanged files. A scan that fails after this point leaves the
    // cache without them, and the next scan reads those files again.
    const std::function<void()> release_snapshot = [this] {
      // The earlier listing may go now: the folder notes naming it go first.
      table_->forget_earlier_folders();
      cache_.retire_covered(kSamplePlan, scope_.roots);
      // The earlier scan's candidate and digest-number lists are blocks of their own, whose pages
      // go back as they are freed.
      snapshot_ = {};
    };
    auto stages =
        run_duplicate_hash_stages(*table_, candidates_, stats_.plan.hash_workers, have_snapshot_ ? &snapshot_ : nullptr,
                                  release_snapshot, cancelled_, *reporter_, stats_, context_.after_stage, clock_);
    table_->forget_earlier_folders();
    if (!stages) return std::unexpected(stage_error(std::move(stages.error().diagnostic)));
    stages_ = std::move(*stages);
    stages_.sample_failures.log_if_any(operation_id_, "sample");
    stages_.full_failures.log_if_any(operation_id_, "full");
    skipped_ = saturating_add(skipped_, stats_.failed_files);
    for (const auto* failures : {&stages_.sample_failures, &stages_.full_failures}) {
      for (const auto& path : failures->paths) skipped_entries_.note(path, filesystem::SkipReason::unreadable);
    }
    after("hashed");
    return {};
  }

  // File groups, each with its members in path order.
  void build_file_groups() {
    const auto groups_started = clock_.now();
    scan_result().table = table_;
    std::vector<DuplicateGroupRecord>& groups = scan_result().groups;
    // Sized exactly: grown by doubling, the list of groups would keep up to
    // twice its size for the rest of the session. Each run of two or more files
    // makes the group at its place among them, so the groups are built on every
    // processor and stand in the runs' order.
    std::vector<std::uint32_t> group_of_run(stages_.runs.size() + 1, 0);
    for (std::size_t r = 0; r < stages_.runs.size(); ++r) {
      const auto& run = stages_.runs[r];
      group_of_run[r + 1] = group_of_run[r] + (run.end - run.begin >= 2 ? 1 : 0);
    }
    duplicate_reserve_resident(groups, group_of_run.back());
    groups.resize(group_of_run.back());
    tbb::parallel_for(std::size_t{0}, stages_.runs.size(), [&](std::size_t r) {
      const auto& run = stages_.runs[r];
      if (run.end - run.begin < 2) return;
      DuplicateGroupRecord& group = groups[group_of_run[r]];
      group.kind = DuplicateGroupKind::file;
      group.digest = run.digest;
      group.bytes_per_file = run.size;
      group.entries.reserve(run.end - run.begin);
      for (std::uint32_t m = run.begin; m < run.end; ++m) {
        group.entries.push_back({candidates_[stages_.members[m]], DuplicateDeletePolicy::cleanable});
      }
      std::sort(group.entries.begin(), group.entries.end(), [&](const DuplicateItemRef& a, const DuplicateItemRef& b) {
        return table_->compare_file_paths(a.item, b.item) < 0;
      });
    });
    duplicate_release(group_of_run);
    stats_.allocation_measurement_ms = clock_.elapsed_ms(groups_started);
    duplicate_release(stages_.members);
    duplicate_release(stages_.runs);
  }

  // Folders whose files are all duplicates of another folder's become folder groups; then the
  // protected entries are marked and the groups sorted.
  DuplicateScanStep group_folders_and_sort() {
    std::vector<DuplicateGroupRecord>& groups = scan_result().groups;
    const auto aggregation_started = clock_.now();
    std::vector<std::string> kept_folders;
    if (context_.kept_folders) kept_folders = context_.kept_folders();
    auto aggregated = aggregate_duplicate_directories(scope_.roots, *table_, groups, cancelled_, kept_folders);
    if (!aggregated) return std::unexpected(stage_error(std::move(aggregated.error().diagnostic)));
    stats_.directory_aggregation_ms = clock_.elapsed_ms(aggregation_started);
    stats_.directory_candidates = aggregated->directory_candidates;
    stats_.directory_groups = aggregated->directory_groups;
    stats_.aggregated_file_entries = aggregated->aggregated_file_entries;
    apply_duplicate_protected_roots(scan_result(), scope_.protected_roots);
    const auto sort_started = clock_.now();
    sort_duplicate_groups(groups);
    stats_.result_sort_ms = clock_.elapsed_ms(sort_started);
    return stop_if_cancelled();
  }

  // The listing is complete: the digests join it in the cache, also when every one of them came
  // from there, so that the cache holds this listing, which the result shares, instead of an
  // earlier one beside it.
  void publish_digests() {
    const auto write_started = clock_.now();
    auto generation = std::make_shared<const DuplicateDigestGeneration>(
        table_, scope_.roots, std::move(candidates_), std::move(stages_.pool), std::move(stages_.samples),
        std::move(stages_.fulls));
    stats_.cache_write_entries = cache_.publish(kSamplePlan, std::move(generation));
    stats_.cache_write_ms = clock_.elapsed_ms(write_started);
    log::info(kDuplicateLogTarget, "duplicate_hash_cache_published",
              {{"operation_id", operation_id_},
               {"root_count", scope_.roots.size()},
               {"entry_count", stats_.cache_write_entries},
               {"elapsed_ms", stats_.cache_write_ms}});
    stages_ = {};
    duplicate_release(candidates_);
  }

  // The result's roots, counts and totals.
  void sum_up_result() {
    DuplicateScanResult& result = scan_result();
    const std::vector<DuplicateGroupRecord>& groups = result.groups;
    result.scan_id = operation_id_;
    for (const auto& r : scope_.roots) result.roots.push_back(filesystem::display_path_text(r));
    for (const auto& r : scope_.protected_roots) result.protected_roots.push_back(filesystem::display_path_text(r));
    result.native_roots = scope_.roots;
    result.native_protected_roots = scope_.protected_roots;
    result.scanned_file_count = stats_.scanned_files;
    result.skipped_count = skipped_;
    result.skipped_entries = skipped_entries_.take();
    // Each group's bytes on every processor (each asks the listing per file), summed in order.
    std::vector<std::uint64_t> group_bytes(groups.size(), 0);
    tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t g) {
      for (const auto& e : groups[g].entries) {
        group_bytes[g] = saturating_add(group_bytes[g], result.entry_allocated_bytes(groups[g], e));
      }
    });
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const auto& g = groups[k];
      result.duplicate_file_count = saturating_add(result.duplicate_file_count,
                                                   duplicate_saturating_mul(g.entries.size(), g.file_count_per_entry));
      result.total_duplicate_bytes = saturating_add(result.total_duplicate_bytes, group_bytes[k]);
      result.reclaimable_bytes = saturating_add(result.reclaimable_bytes, g.reclaimable_bytes);
    }
    result.total_group_count = groups.size();
    result.returned_group_count = groups.size();
  }

  void stream_preview_and_log_finished() {
    const auto streamed = stream_duplicate_group_preview(scan_result(), preview_started_ms_, context_, clock_);
    stats_.stream_batches = streamed.batches;
    stats_.streamed_groups = streamed.groups;
    stats_.first_stream_group_ms = streamed.first_group_ms;
    reporter_->report(stats_.sample_workers != 0 || stats_.full_workers != 0 ? ScanProgressStage::hashingFiles
                                                                             : ScanProgressStage::analyzing,
                      scope_.roots.front(), true, scan_result().duplicate_file_count, scan_result().reclaimable_bytes);
    log_duplicate_scan_finished(operation_id_, scope_, scan_result(), stats_, clock_.elapsed_ms(clock_start_));
    scan_result().scanned_at_ms = clock_.unix_ms();
  }

  const DuplicateScanRequest& request_;
  const DuplicateScanContext& context_;
  const platform::host::Clock& clock_;
  DuplicateHashCache& cache_;
  shared::operations::OperationGuard guard_;
  const std::uint64_t operation_id_;
  const platform::host::MonotonicTime clock_start_;
  const std::uint64_t preview_started_ms_;
  // Every stage sees one flag; a stop request turns it on.
  std::atomic<bool> cancelled_{false};
  std::stop_callback<RaiseDuplicateCancelFlag> on_cancel_;

  DuplicateScanScope scope_;
  std::vector<filesystem::ResolvedScanExclusions> exclusions_;
  DuplicateScanStatistics stats_;
  std::optional<DuplicateProgressReporter> reporter_;
  DuplicateHashSnapshot snapshot_;
  bool have_snapshot_ = false;

  std::uint64_t minimum_ = 1;
  std::shared_ptr<DuplicateScanTable> table_;
  // The earlier listing whose names this one shares, while the walk runs.
  std::unordered_map<std::string_view, std::uint32_t> earlier_folders_;  // by path
  std::vector<std::pair<std::uint32_t, std::uint32_t>> earlier_files_;   // per folder: first file, count
  const DuplicateScanTable* earlier_listing_ = nullptr;
  std::uint64_t skipped_ = 0;
  filesystem::SkippedEntryLog skipped_entries_;

  std::vector<std::uint32_t> candidates_;
  DuplicateHashStageResult stages_;
  DuplicateScanOutcome outcome_;
};

}  // namespace

std::expected<DuplicateScanOutcome, CoreError> scan_duplicate_files(
    const DuplicateScanRequest& request, shared::operations::OperationCoordinator& coordinator,
    const platform::host::Clock& clock, const DuplicateScanContext& context) {
  // Declared first, so it runs last: what the scan's structures and workers freed goes back to
  // the system once they are gone, instead of holding the process at the scan's peak.
  const platform::host::HeapRelease release_heap_on_return;
  // Without the program's cache a scan hashes every candidate itself and keeps nothing.
  DuplicateHashCache scan_only_cache;
  auto& cache = context.cache != nullptr ? *context.cache : scan_only_cache;
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::duplicate_files);
  if (!guard) return std::unexpected(std::move(guard.error()));
  DuplicateScanRun scan(request, context, clock, cache, std::move(*guard));
  return scan.run();
}

void cancel_duplicate_files_operation(shared::operations::OperationCoordinator& coordinator) {
  coordinator.cancel_operation_of_kind(shared::operations::OperationKind::duplicate_files);
}

}  // namespace quillmere::core::storage::duplicates
