#pragma once

// Measures a directory tree on the parallel walk, for the cleanup scan and the
// project-artifacts cleaner: the root's own files and each direct
// subdirectory's whole subtree, as file counts, logical sizes and latest
// modification times. Links are never followed and remote placeholders never
// counted; deletion staging folders are left out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/io_error.h"

namespace quillmere::core::filesystem {

enum class DirectoryAggregateMode { Cleanup, ProjectArtifact };

struct DirectoryAggregateEntry {
  std::string path;
  std::optional<std::uint64_t> modified_at_ms;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
};

struct DirectoryAggregate {
  std::vector<DirectoryAggregateEntry> entries;
  std::optional<std::string> first_matching_name;
  std::string_view strategy;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;
};

struct DirectoryAggregateCancelled {};
struct DirectoryAggregateFailed {
  std::string text;
};
using DirectoryAggregateError = std::variant<DirectoryAggregateCancelled, DirectoryAggregateFailed>;

template <typename T>
using AggregateOutcome = std::variant<T, DirectoryAggregateError>;

// (directory being enumerated, files counted since the last call, bytes since
// the last call), every 4096 entries and once at the end. Called from the
// walk's workers, one call at a time.
using DirectoryAggregateProgressSink = std::function<void(std::string_view, std::uint64_t, std::uint64_t)>;
// Sees every name of the tree once its entry was read (before the next entry
// of its folder is read and before any of its subfolders is opened), from
// several workers at once.
using EntryNamePredicate = std::function<bool(std::string_view)>;

inline constexpr std::string_view kAggregateLargeFetchStrategy = "win32-find-large-fetch-resident-files-v2";
inline constexpr std::string_view kAggregateStrategy = "win32-find-resident-files-v2";
inline constexpr std::string_view kPhysicalDirectoriesLargeFetchStrategy =
    "win32-direct-physical-directory-large-fetch-v2";
inline constexpr std::string_view kPhysicalDirectoriesStrategy = "win32-direct-physical-directory-enumeration-v2";

// `first_matching_name`: of the names the predicate takes, the one nearest the
// root, then first in path order. A subdirectory's entry is listed only when
// it holds files; the root's comes first, the others in path order. At most
// `max_width` walk workers (0: as many as the walk affords).
[[nodiscard]] AggregateOutcome<DirectoryAggregate> aggregate_directory_root(
    const std::string& root, DirectoryAggregateMode mode, std::stop_token cancellation,
    const DirectoryAggregateProgressSink& progress, const EntryNamePredicate& predicate, std::size_t max_width = 0);

struct PhysicalDirectoryListing {
  std::vector<std::string> directories;
  std::string_view strategy;
  std::uint64_t examined_count = 0;
};

[[nodiscard]] AggregateOutcome<PhysicalDirectoryListing> enumerate_direct_physical_directories(
    const std::string& directory, std::uint64_t limit, std::stop_token cancellation);

// "<label>: <kind name>".
[[nodiscard]] std::string labelled_io_error_text(std::string_view label, const platform::error::IoError& error);

}  // namespace quillmere::core::filesystem
