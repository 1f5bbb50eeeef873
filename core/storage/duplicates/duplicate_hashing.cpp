#include "core/storage/duplicates/duplicate_hashing.h"

#include <blake3.h>

#include <array>
#include <span>

#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"
#include "platform/host/allocated_ranges.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
using shared::error::CoreError;

std::array<std::uint8_t, 8> duplicate_le64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The open file is the listed one: a regular file of the recorded size and
// modification time and, right after opening, of the recorded identity.
std::expected<void, CoreError> duplicate_check_handle(const DuplicateCandidate& candidate, host::NativeDescriptor file,
                                                      bool check_identity) {
  auto status = host::status_of(file);
  if (!status) return std::unexpected(duplicate_failure(host::content_read_error_text(status.error())));
  if (!status->is_regular_file() || status->size != candidate.size || status->modified_ns != candidate.modified_ns) {
    return std::unexpected(duplicate_failure(kFileChangedText));
  }
  if (check_identity && (status->identity.device != candidate.device || status->identity.inode != candidate.inode)) {
    return std::unexpected(duplicate_failure(kFileChangedText));
  }
  return {};
}

std::expected<host::UniqueDescriptor, CoreError> duplicate_open_unchecked(const DuplicateCandidate& candidate) {
  auto file = candidate.folder != host::kNoDescriptor && candidate.name_at < candidate.path.size()
                  ? host::open_file_for_content_read_at(candidate.folder, candidate.path.c_str() + candidate.name_at)
                  : host::open_file_for_content_read(candidate.path);
  if (!file) return std::unexpected(duplicate_failure(host::content_read_error_text(file.error())));
  return std::move(*file);
}

std::expected<host::UniqueDescriptor, CoreError> duplicate_open_checked(const DuplicateCandidate& candidate) {
  auto file = duplicate_open_unchecked(candidate);
  if (!file) return file;
  if (auto checked = duplicate_check_handle(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*file);
}

}  // namespace

CoreError duplicate_failure(std::string_view text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(text));
}

CoreError duplicate_cancelled() {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationCancelled,
                                        std::string(kOperationCancelledText));
}

namespace {

// The distinct sample offsets, ascending, without an allocation per file.
struct DuplicateWindowOffsets {
  std::array<std::uint64_t, 3> at{};
  std::size_t count = 0;
};

DuplicateWindowOffsets duplicate_window_offsets(std::uint64_t size) {
  const std::uint64_t window = std::min(size, kSampleWindowBytes);
  DuplicateWindowOffsets offsets;
  for (const std::uint64_t offset : {std::uint64_t{0}, (size - window) / 2, size - window}) {
    if (offsets.count == 0 || offsets.at[offsets.count - 1] != offset) offsets.at[offsets.count++] = offset;
  }
  return offsets;
}

}  // namespace

std::vector<std::uint64_t> sample_offsets(std::uint64_t size) {
  const auto offsets = duplicate_window_offsets(size);
  return {offsets.at.begin(), offsets.at.begin() + static_cast<std::ptrdiff_t>(offsets.count)};
}

namespace {

// Reads the sample windows of an open file one after another into `into`.
std::expected<DuplicateSampleRead, CoreError> duplicate_read_windows(host::NativeDescriptor file, std::uint64_t size,
                                                                     const std::atomic<bool>& cancelled,
                                                                     std::span<std::uint8_t> into,
                                                                     std::uint64_t& bytes_read) {
  const std::uint64_t window = std::min(size, kSampleWindowBytes);
  const auto offsets = duplicate_window_offsets(size);
  if (into.size() < offsets.count * window) {
    return std::unexpected(duplicate_failure("the sample buffer is smaller than the sample"));
  }
  DuplicateSampleRead read;
  std::size_t used = 0;
  for (std::size_t w = 0; w < offsets.count; ++w) {
    const std::uint64_t offset = offsets.at[w];
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(duplicate_cancelled());
    std::size_t filled = 0;
    while (filled < window) {
      auto n = host::read_file_at(file, into.subspan(used + filled, window - filled), offset + filled);
      if (!n) return std::unexpected(duplicate_failure(host::content_read_error_text(n.error())));
      if (*n == 0) break;
      filled += *n;
      bytes_read += *n;
    }
    read.offsets[read.windows] = offset;
    read.lengths[read.windows] = filled;
    read.windows += 1;
    used += filled;
  }
  return read;
}

Blake3Digest duplicate_sample_digest(std::uint64_t size, const DuplicateSampleRead& read,
                                     std::span<const std::uint8_t> bytes) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(duplicate_le64(size));
  std::size_t at = 0;
  for (std::size_t w = 0; w < read.windows; ++w) {
    hasher.update(duplicate_le64(read.offsets[w]));
    hasher.update(bytes.subspan(at, read.lengths[w]));
    at += read.lengths[w];
  }
  return hasher.finalize();
}

void duplicate_reserve(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  // Only ever grown: shrinking and growing again would clear the bytes each time.
  if (buffer.size() < bytes) buffer.resize(bytes);
}

}  // namespace

std::expected<DuplicateSampleRead, CoreError> read_candidate_sample(const DuplicateCandidate& candidate,
                                                                    const std::atomic<bool>& cancelled,
                                                                    std::span<std::uint8_t> into,
                                                                    std::uint64_t& bytes_read) {
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(duplicate_cancelled());
  const bool whole = duplicate_sample_is_full(candidate.size);
  // Every read is bounded by the listed size and lands in memory only, so a
  // file that fits one window is read first and checked once afterwards
  // (type, size, time and identity): one status read per file instead of two.
  auto file = whole ? duplicate_open_unchecked(candidate) : duplicate_open_checked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  auto read = duplicate_read_windows(file->get(), candidate.size, cancelled, into, bytes_read);
  if (!read) return read;
  // A file that shrank or grew meanwhile fails the check below; a short read
  // of a file that fits one window is no whole content either.
  if (auto checked = duplicate_check_handle(candidate, file->get(), whole); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (whole && read->bytes() != candidate.size) return std::unexpected(duplicate_failure(kFileChangedText));
  return read;
}

Blake3Digest digest_candidate_sample(std::uint64_t size, const DuplicateSampleRead& read,
                                     std::span<const std::uint8_t> bytes) {
  if (duplicate_sample_is_full(size)) return shared::hash::blake3(bytes.first(read.bytes()));
  return duplicate_sample_digest(size, read, bytes);
}

std::expected<Blake3Digest, CoreError> hash_candidate_sample(const DuplicateCandidate& candidate,
                                                             const std::atomic<bool>& cancelled,
                                                             std::vector<std::uint8_t>& buffer,
                                                             std::uint64_t& bytes_read) {
  auto file = duplicate_open_checked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  duplicate_reserve(buffer, kSampleReadMostBytes);
  auto read = duplicate_read_windows(file->get(), candidate.size, cancelled, buffer, bytes_read);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto checked = duplicate_check_handle(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return duplicate_sample_digest(candidate.size, *read, buffer);
}

std::expected<Blake3Digest, CoreError> hash_small_candidate_content(const DuplicateCandidate& candidate,
                                                                    const std::atomic<bool>& cancelled,
                                                                    std::vector<std::uint8_t>& buffer,
                                                                    std::uint64_t& bytes_read) {
  if (!duplicate_sample_is_full(candidate.size)) return hash_candidate_full(candidate, cancelled, buffer, bytes_read);
  duplicate_reserve(buffer, kSampleReadMostBytes);
  auto read = read_candidate_sample(candidate, cancelled, buffer, bytes_read);
  if (!read) return std::unexpected(std::move(read.error()));
  return digest_candidate_sample(candidate.size, *read, buffer);
}

std::expected<Blake3Digest, CoreError> hash_candidate_full(const DuplicateCandidate& candidate,
                                                           const std::atomic<bool>& cancelled,
                                                           std::vector<std::uint8_t>& buffer,
                                                           std::uint64_t& bytes_read) {
  auto file = duplicate_open_checked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  host::advise_sequential_read(file->get());
  shared::hash::Blake3Hasher hasher;
  duplicate_reserve(buffer, kFullReadBytes);
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(duplicate_cancelled());
    auto n = host::read_file_next(file->get(), buffer);
    if (!n) return std::unexpected(duplicate_failure(host::content_read_error_text(n.error())));
    if (*n == 0) break;
    bytes_read += *n;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  if (auto checked = duplicate_check_handle(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = verify_candidate_path(candidate); !checked) return std::unexpected(std::move(checked.error()));
  return hasher.finalize();
}

std::expected<void, CoreError> verify_candidate_path(const DuplicateCandidate& candidate) {
  auto status = host::symlink_status(candidate.path);
  if (!status) return std::unexpected(duplicate_failure(host::content_read_error_text(status.error())));
  if (!status->is_regular_file() || status->size != candidate.size || status->modified_ns != candidate.modified_ns) {
    return std::unexpected(duplicate_failure(kPathChangedText));
  }
  if (status->identity.device != candidate.device || status->identity.inode != candidate.inode) {
    return std::unexpected(duplicate_failure(kPathOtherObjectText));
  }
  return {};
}

FullySparseAnswer candidate_fully_sparse(const DuplicateCandidate& candidate) {
  // Blocks on disk rule it out at once; only then is the file asked.
  if (candidate.allocated_bytes != 0 || candidate.size == 0) return FullySparseAnswer::notSparse;
  auto file = duplicate_open_checked(candidate);
  if (!file) return FullySparseAnswer::notSparse;
  auto state = host::query_file_allocated_ranges(file->get(), static_cast<std::int64_t>(candidate.size));
  if (!state || *state == host::AllocatedRangeState::Indeterminate) return FullySparseAnswer::cannotTell;
  if (*state != host::AllocatedRangeState::NoAllocatedData) return FullySparseAnswer::notSparse;
  const bool same = duplicate_check_handle(candidate, file->get(), false).has_value() && verify_candidate_path(candidate);
  return same ? FullySparseAnswer::sparse : FullySparseAnswer::notSparse;
}

Blake3Digest fully_sparse_group_id(std::uint64_t size) {
  blake3_hasher hasher;
  blake3_hasher_init_derive_key_raw(&hasher, kFullySparseContext.data(), kFullySparseContext.size());
  const auto bytes = duplicate_le64(size);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace quillmere::core::storage::duplicates
