#pragma once

// Lists the files of a tree that reach a minimum size, one path at a time, and
// tells whether a file has any data on disk at all. The walk stays on the
// root's file system, follows no link and opens no file: sizes come from the
// entries' metadata, so that a scan of a large tree costs one listing per
// directory and one metadata read per entry.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/entry_metadata.h"

namespace quillmere::platform::host {

inline constexpr std::string_view kLargeFileEnumerationStrategy = "posix_resident_stream_v1";

struct LargeFileCandidateSummary {
  std::string strategy;
  // Directories taken from the stack, including those that could not be read.
  std::uint64_t native_directory_reads = 0;
  std::uint64_t candidate_count = 0;
  // Entries not measured: placeholders, links and mount points, protected
  // directories, subdirectories that could not be read.
  std::uint64_t skipped_count = 0;
  // Time spent inside accepted deliveries; the walk waits on the consumer for exactly that long.
  std::uint64_t consumer_ms = 0;
  std::uint64_t producer_backpressure_ms = 0;
  // At most one candidate is ever in flight: 1 once one was accepted.
  std::uint64_t peak_in_flight_candidates = 0;
  bool operator==(const LargeFileCandidateSummary&) const = default;
};

struct LargeFileCandidatesCancelled {};
// The root itself could not be listed: "scan_root_enumeration_failed error_kind=<kind> os_error=<Some(n)|None>".
struct LargeFileCandidatesFailed {
  std::string text;
};
// The consumer refused a candidate; its text, unchanged.
struct LargeFileCandidateSinkFailed {
  std::string text;
};
using LargeFileCandidateScanError =
    std::variant<LargeFileCandidatesCancelled, LargeFileCandidatesFailed, LargeFileCandidateSinkFailed>;

// Receives one candidate's full path; an error text stops the walk.
using LargeFileCandidateSink = std::function<std::expected<void, std::string>(std::string path)>;

struct LargeFileCandidateRequest {
  std::string root;
  // A file is a candidate when its logical size is at least this.
  std::uint64_t minimum_bytes = 0;
  // Directories at or below these paths are neither listed nor counted.
  std::vector<std::string> excluded_paths;
  std::function<bool()> is_cancelled;
  // Directories the scan must not enter (each one is counted as skipped). Null: none.
  std::function<bool(std::string_view directory)> is_protected_directory;
};

// Blocks the calling thread; the sink is called on it, one candidate at a time.
[[nodiscard]] std::expected<LargeFileCandidateSummary, LargeFileCandidateScanError> scan_large_file_candidates(
    const LargeFileCandidateRequest& request, const LargeFileCandidateSink& sink);

// The same walk, handing over the metadata the walk read for each candidate
// (size, times, identity), so that a consumer needs no second read per file.
// `on_directory` (may be null) is told of every directory the walk enters.
using DetailedCandidateSink =
    std::function<std::expected<void, std::string>(std::string path, const EntryMetadata& metadata)>;
[[nodiscard]] std::expected<LargeFileCandidateSummary, LargeFileCandidateScanError> scan_file_candidates_with_metadata(
    const LargeFileCandidateRequest& request, const DetailedCandidateSink& sink,
    const std::function<void(const std::string& directory)>& on_directory = {});

enum class AllocatedRangeState : std::uint8_t { NoAllocatedData, HasAllocatedData, Indeterminate };

// Whether the open file has any allocated data within its first `length`
// bytes. Length 0 has none; a negative length, or a file system that cannot
// say, is Indeterminate.
[[nodiscard]] std::expected<AllocatedRangeState, error::PlatformError> query_file_allocated_ranges(
    NativeDescriptor file, std::int64_t length);

}  // namespace quillmere::platform::host
