#pragma once

// What a listing of a volume's large files (a drive's file layout, read in one pass) is asked and
// answers, one candidate path at a time. Every other tree is read by the program's one walk, which
// keeps its own large files and answers with the same summary.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::platform::host {

struct LargeFileCandidateSummary {
  std::string strategy;
  // Directories read one by one, including those that could not be read (0 for a layout).
  std::uint64_t native_directory_reads = 0;
  std::uint64_t candidate_count = 0;
  // Entries not measured: placeholders, links and mount points, protected
  // directories, subdirectories that could not be read.
  std::uint64_t skipped_count = 0;
  // Time spent inside accepted deliveries; the listing waits on the consumer for exactly that long.
  std::uint64_t consumer_ms = 0;
  std::uint64_t producer_backpressure_ms = 0;
  // The most candidates held at once before their delivery.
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

// Receives one candidate's full path; an error text stops the listing.
using LargeFileCandidateSink = std::function<std::expected<void, std::string>(std::string path)>;

struct LargeFileCandidateRequest {
  std::string root;
  // A file is a candidate when its size on disk is at least this.
  std::uint64_t minimum_bytes = 0;
  // Entries at or below these paths are neither delivered nor counted.
  std::vector<std::string> excluded_paths;
  std::function<bool()> is_cancelled;
  // Paths the scan protects (each one met is counted as skipped, not delivered). Null: none.
  std::function<bool(std::string_view path)> is_protected_directory;
};

}  // namespace quillmere::platform::host
