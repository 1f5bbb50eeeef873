#pragma once

// Measures a directory tree by plain enumeration, for the cleanup scan and the
// project-artifacts cleaner: the root's own files and each direct
// subdirectory's whole subtree, as file counts, logical sizes and latest
// modification times. Links are never followed and remote placeholders never
// counted.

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

// (directory being enumerated, files counted since the last call, bytes since the last call)
using DirectoryAggregateProgressSink = std::function<void(std::string_view, std::uint64_t, std::uint64_t)>;
using EntryNamePredicate = std::function<bool(std::string_view)>;

inline constexpr std::string_view kAggregateLargeFetchStrategy = "win32-find-large-fetch-resident-files-v2";
inline constexpr std::string_view kAggregateStrategy = "win32-find-resident-files-v2";
inline constexpr std::string_view kPhysicalDirectoriesLargeFetchStrategy =
    "win32-direct-physical-directory-large-fetch-v2";
inline constexpr std::string_view kPhysicalDirectoriesStrategy = "win32-direct-physical-directory-enumeration-v2";

[[nodiscard]] AggregateOutcome<DirectoryAggregate> aggregate_directory_root(
    const std::string& root, DirectoryAggregateMode mode, std::stop_token cancellation,
    const DirectoryAggregateProgressSink& progress, const EntryNamePredicate& predicate);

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
