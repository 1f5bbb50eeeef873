#include "core/filesystem/directory_aggregate.h"

#include <limits>
#include <set>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "platform/host/directory_listing.h"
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

// Walks the entries of one directory (without "." and ".."), handing each
// name and its metadata to `visit` (null when the entry's metadata could not
// be read: it vanished or is unreadable). Answers the I/O error that ended the
// listing, if any; stops early (without error) when cancelled. `device` is
// the device of the walk, so that mount points are seen as reparse points.
struct ListingEnd {
  std::optional<perr::IoError> error;
  bool cancelled = false;
  bool opened = false;
  // The process had no descriptor left to open the directory with: a limit of
  // the process, not a property of the directory.
  bool out_of_descriptors = false;
};

template <typename Visit>
ListingEnd list_directory(const std::string& path, std::optional<std::uint64_t> device,
                          const std::stop_token& cancellation, Visit visit) {
  auto opened = host::open_directory(path);
  if (!opened) {
    const bool out_of_descriptors = host::is_out_of_descriptors(opened.error());
    return {std::move(opened.error()), false, false, out_of_descriptors};
  }
  const host::NativeDescriptor fd = opened->get();
  ListingEnd end;
  end.opened = true;
  end.error = host::list_directory_names(fd, [&](std::string_view name) {
    if (cancellation.stop_requested()) {
      end.cancelled = true;
      return false;
    }
    const auto metadata = read_entry_metadata_at(fd, name.data(), device);
    return visit(name, metadata ? &*metadata : nullptr);
  });
  return end;
}

void note_skipped_aggregate_staging_folder(const std::string& path) {
  scan_log(ScanLogLevel::debug, kAggregateLogTarget,
           "directory_aggregate_deletion_staging_folder_skipped path=" + bounded_display_path(path));
}

std::optional<std::uint64_t> unix_millis(const EntryMetadata& m) {
  if (m.modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(m.modified_seconds) * 1000U + m.modified_nanoseconds / 1'000'000U;
}

}  // namespace

std::string labelled_io_error_text(std::string_view label, const perr::IoError& error) {
  return std::string(label) + ": " + std::string(perr::io_error_kind_name(error.kind));
}

AggregateOutcome<DirectoryAggregate> aggregate_directory_root(const std::string& root, DirectoryAggregateMode mode,
                                                              std::stop_token cancellation,
                                                              const DirectoryAggregateProgressSink& progress,
                                                              const EntryNamePredicate& predicate) {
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

  constexpr std::size_t kRootOwner = std::numeric_limits<std::size_t>::max();
  DirectoryAggregateEntry root_entry{root, std::nullopt, 0, 0};
  std::vector<DirectoryAggregateEntry> subdirectories;
  struct Pending {
    std::string path;
    std::size_t owner;
  };
  std::vector<Pending> stack{{root, kRootOwner}};
  // Host enumeration has no large-fetch mode to refuse, so the flag stays set.
  const bool large_fetch = true;
  std::uint64_t seen = 0, batch_files = 0, batch_bytes = 0, skipped = 0, placeholders = 0;
  std::optional<std::string> first_match;
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked_files;

  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
    const bool at_root = current.owner == kRootOwner && current.path == root;
    auto owner = [&]() -> DirectoryAggregateEntry& {
      return current.owner == kRootOwner ? root_entry : subdirectories[current.owner];
    };
    auto batch_check = [&] {
      seen += 1;
      if (seen >= kProgressBatchEntries) {
        if (progress) progress(current.path, batch_files, batch_bytes);
        seen = batch_files = batch_bytes = 0;
      }
    };
    const ListingEnd end = list_directory(
        current.path, root_metadata->device, cancellation, [&](std::string_view name, const EntryMetadata* read) {
          if (predicate && !first_match && predicate(name)) first_match = std::string(name);
          if (read == nullptr) {
            // Seen but not measured: it vanished or cannot be read.
            batch_check();
            skipped = saturating_add(skipped, 1);
            return true;
          }
          const EntryMetadata& m = *read;
          const bool reparse = (m.attributes & kAttributeReparsePoint) != 0 && !m.is_remote_placeholder();
          if (m.is_remote_placeholder()) {
            batch_check();
            skipped = saturating_add(skipped, 1);
            placeholders = saturating_add(placeholders, 1);
            return true;
          }
          if (reparse && mode == DirectoryAggregateMode::Cleanup) {
            batch_check();
            skipped = saturating_add(skipped, 1);
            return true;
          }
          if (!reparse && m.is_directory()) {
            batch_check();
            // A deletion staging folder holds an item being deleted, or one a
            // cut-short deletion left behind: no part of what is measured.
            if (is_deletion_staging_name(name)) {
              note_skipped_aggregate_staging_folder(join(current.path, name));
              return true;
            }
            if (at_root) {
              subdirectories.push_back({join(current.path, name), std::nullopt, 0, 0});
              stack.push_back({subdirectories.back().path, subdirectories.size() - 1});
            } else {
              stack.push_back({join(current.path, name), current.owner});
            }
            return true;
          }
          // A file with several names holds its blocks once: only its first name met counts.
          if (m.link_count > 1 && !linked_files.emplace(m.device, m.inode).second) {
            batch_check();
            return true;
          }
          DirectoryAggregateEntry& into = owner();
          into.bytes = saturating_add(into.bytes, m.logical_bytes);
          into.file_count = saturating_add(into.file_count, 1);
          if (const auto ms = unix_millis(m); ms && (!into.modified_at_ms || *ms > *into.modified_at_ms)) {
            into.modified_at_ms = ms;
          }
          batch_files = saturating_add(batch_files, 1);
          batch_bytes = saturating_add(batch_bytes, m.logical_bytes);
          batch_check();
          return true;
        });
    if (end.error || end.cancelled) {
      if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
      if (at_root) {
        return DirectoryAggregateError{
            DirectoryAggregateFailed{labelled_io_error_text("enumerate directory aggregate root", *end.error)}};
      }
      // Counting the directory as skipped would under-count silently.
      if (end.out_of_descriptors) {
        return DirectoryAggregateError{DirectoryAggregateFailed{
            labelled_io_error_text("directory aggregate ran out of file descriptors", *end.error)}};
      }
      skipped = saturating_add(skipped, 1);
      const std::string os_error = end.error->os_code ? "Some(" + std::to_string(*end.error->os_code) + ")" : "None";
      scan_log(ScanLogLevel::debug, kAggregateLogTarget,
               "directory_aggregate_directory_skipped platform=" + std::string(kScanLogPlatform) +
                   " error_kind=" + std::string(perr::io_error_kind_name(end.error->kind)) + " os_error=" + os_error);
    }
  }
  if ((seen != 0 || batch_files != 0 || batch_bytes != 0) && progress) progress(root, batch_files, batch_bytes);

  DirectoryAggregate result;
  if (root_entry.file_count != 0) result.entries.push_back(std::move(root_entry));
  for (auto& e : subdirectories) {
    if (e.file_count != 0) result.entries.push_back(std::move(e));
  }
  for (const auto& e : result.entries) {
    result.bytes = saturating_add(result.bytes, e.bytes);
    result.file_count = saturating_add(result.file_count, e.file_count);
  }
  result.skipped_count = skipped;
  result.first_matching_name = std::move(first_match);
  if (placeholders != 0) {
    scan_log(ScanLogLevel::info, kAggregateLogTarget,
             "windows_directory_aggregate_remote_placeholders_skipped count=" + std::to_string(placeholders) +
                 " strategy=win32_directory_enumeration");
  }
  result.strategy = large_fetch ? kAggregateLargeFetchStrategy : kAggregateStrategy;
  return result;
}

AggregateOutcome<PhysicalDirectoryListing> enumerate_direct_physical_directories(const std::string& directory,
                                                                                 std::uint64_t limit,
                                                                                 std::stop_token cancellation) {
  if (cancellation.stop_requested()) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  PhysicalDirectoryListing listing;
  listing.strategy = kPhysicalDirectoriesLargeFetchStrategy;
  const auto own = read_path_metadata(directory);
  const std::optional<std::uint64_t> device = own ? std::optional(own->device) : std::nullopt;
  const ListingEnd end =
      list_directory(directory, device, cancellation, [&](std::string_view name, const EntryMetadata* m) {
        if (listing.examined_count >= limit) return false;
        listing.examined_count += 1;
        if (m != nullptr && m->is_physical_directory() && !is_deletion_staging_name(name)) {
          listing.directories.push_back(join(directory, name));
        }
        return true;
      });
  if (end.cancelled) return DirectoryAggregateError{DirectoryAggregateCancelled{}};
  if (end.error) {
    return DirectoryAggregateError{DirectoryAggregateFailed{labelled_io_error_text(
        end.opened ? "continue direct physical directory enumeration" : "enumerate direct physical directories",
        *end.error)}};
  }
  return listing;
}

}  // namespace quillmere::core::filesystem
