#include "platform/host/large_file_candidates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "base/log/log.h"
#include "platform/error/io_error.h"
#include "platform/host/directory_listing.h"
#include "platform/host/entry_metadata.h"

namespace quillmere::platform::host {
namespace {

namespace log = quillmere::base::log;

constexpr std::string_view kLogTarget = "quillmere_platform::linux::large_files";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string os_error_text(const error::IoError& e) {
  return e.os_code ? "Some(" + std::to_string(*e.os_code) + ")" : std::string("None");
}

// Component-wise: "/a/b" holds "/a/b" and "/a/b/c", not "/a/bc".
bool path_is_at_or_below(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::expected<LargeFileCandidateSummary, LargeFileCandidateScanError> scan_large_file_candidates(
    const LargeFileCandidateRequest& request, const LargeFileCandidateSink& sink) {
  return scan_file_candidates_with_metadata(
      request, [&sink](std::string path, const EntryMetadata&) { return sink(std::move(path)); });
}

std::expected<LargeFileCandidateSummary, LargeFileCandidateScanError> scan_file_candidates_with_metadata(
    const LargeFileCandidateRequest& request, const DetailedCandidateSink& sink,
    const std::function<void(const std::string& directory)>& on_directory) {
  const auto cancelled = [&request] { return request.is_cancelled && request.is_cancelled(); };
  LargeFileCandidateSummary summary;
  summary.strategy = std::string(kLargeFileEnumerationStrategy);
  std::uint64_t consumer_ns = 0;
  std::uint64_t placeholders = 0;

  // The root's device bounds the walk: a directory on another device is a mount point.
  std::optional<std::uint64_t> root_device;
  if (const auto root_metadata = read_path_metadata(request.root)) root_device = root_metadata->device;

  std::vector<std::string> stack{request.root};
  while (!stack.empty()) {
    std::string directory = std::move(stack.back());
    stack.pop_back();
    if (cancelled()) return std::unexpected(LargeFileCandidatesCancelled{});
    summary.native_directory_reads = saturating_add(summary.native_directory_reads, 1);
    const bool is_root = summary.native_directory_reads == 1;
    if (on_directory) on_directory(directory);

    std::optional<error::IoError> failure;
    std::optional<std::string> sink_failure;
    bool stopped_by_cancel = false;
    const UniqueDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      failure = error::IoError::from_errno(errno);
    } else {
      failure = list_directory_names(fd.get(), [&](std::string_view name) {
        if (cancelled()) {
          stopped_by_cancel = true;
          return false;
        }
        const auto metadata = read_entry_metadata_at(fd.get(), name.data(), root_device);
        if (!metadata) {
          // Gone or unreadable since it was listed: not measured.
          summary.skipped_count = saturating_add(summary.skipped_count, 1);
          return true;
        }
        if (metadata->is_remote_placeholder()) {
          summary.skipped_count = saturating_add(summary.skipped_count, 1);
          placeholders += 1;
          return true;
        }
        if (metadata->is_link_or_placeholder()) {
          summary.skipped_count = saturating_add(summary.skipped_count, 1);
          return true;
        }
        std::string path = join(directory, name);
        if (metadata->is_directory()) {
          for (const auto& excluded : request.excluded_paths) {
            if (path_is_at_or_below(path, excluded)) return true;
          }
          if (request.is_protected_directory && request.is_protected_directory(path)) {
            summary.skipped_count = saturating_add(summary.skipped_count, 1);
            return true;
          }
          stack.push_back(std::move(path));
          return true;
        }
        // Devices, sockets and pipes report no size, so the minimum leaves them out.
        if (metadata->logical_bytes < request.minimum_bytes) return true;
        const auto started = std::chrono::steady_clock::now();
        if (auto delivered = sink(std::move(path), *metadata); !delivered) {
          sink_failure = std::move(delivered.error());
          return false;
        }
        consumer_ns =
            saturating_add(consumer_ns, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                       std::chrono::steady_clock::now() - started)
                                                                       .count()));
        summary.candidate_count = saturating_add(summary.candidate_count, 1);
        return true;
      });
    }
    if (sink_failure) return std::unexpected(LargeFileCandidateSinkFailed{std::move(*sink_failure)});
    if (failure || stopped_by_cancel) {
      if (cancelled()) return std::unexpected(LargeFileCandidatesCancelled{});
      const error::IoError& e = *failure;
      if (is_root) {
        return std::unexpected(LargeFileCandidatesFailed{
            "scan_root_enumeration_failed error_kind=" + std::string(error::io_error_kind_name(e.kind)) +
            " os_error=" + os_error_text(e)});
      }
      log::debug(kLogTarget, "linux_large_file_directory_skipped",
                 {{"error_kind", error::io_error_kind_name(e.kind)}, {"os_error", os_error_text(e)}});
      summary.skipped_count = saturating_add(summary.skipped_count, 1);
    }
  }
  if (placeholders != 0) {
    log::info(kLogTarget, "linux_large_file_remote_placeholders_skipped",
              {{"count", placeholders}, {"strategy", "posix_directory_enumeration"}});
  }
  summary.consumer_ms = consumer_ns / 1'000'000;
  summary.producer_backpressure_ms = summary.consumer_ms;
  summary.peak_in_flight_candidates = summary.candidate_count != 0 ? 1 : 0;
  return summary;
}

std::expected<AllocatedRangeState, error::PlatformError> query_file_allocated_ranges(NativeDescriptor file,
                                                                                     std::int64_t length) {
  if (length == 0) return AllocatedRangeState::NoAllocatedData;
  if (length < 0) return AllocatedRangeState::Indeterminate;
  const off_t data = ::lseek(file, 0, SEEK_DATA);
  if (data >= 0) return data < length ? AllocatedRangeState::HasAllocatedData : AllocatedRangeState::NoAllocatedData;
  // ENXIO: no data at or after the offset, that is a file of holes only.
  if (errno == ENXIO) return AllocatedRangeState::NoAllocatedData;
  if (errno == EINVAL || errno == EOPNOTSUPP) return AllocatedRangeState::Indeterminate;
  return std::unexpected(error::platform_error_from_errno("query allocated file ranges", errno));
}

}  // namespace quillmere::platform::host
