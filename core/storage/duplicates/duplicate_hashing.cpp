#include "core/storage/duplicates/duplicate_hashing.h"

#include <blake3.h>

#include <array>
#include <span>

#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"
#include "platform/host/large_file_candidates.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;

std::array<std::uint8_t, 8> duplicate_le64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The open file is the listed one: a regular file of the recorded size and
// modification time and, right after opening, of the recorded identity.
std::expected<void, std::string> duplicate_check_handle(const DuplicateCandidate& candidate,
                                                        host::NativeDescriptor file, bool check_identity) {
  auto status = host::status_of(file);
  if (!status) return std::unexpected(host::content_read_error_text(status.error()));
  if (!status->is_regular_file() || status->size != candidate.size || status->modified_ns != candidate.modified_ns) {
    return std::unexpected(std::string(kFileChangedText));
  }
  if (check_identity && (status->identity.device != candidate.device || status->identity.inode != candidate.inode)) {
    return std::unexpected(std::string(kFileChangedText));
  }
  return {};
}

std::expected<host::UniqueDescriptor, std::string> duplicate_open_unchecked(const DuplicateCandidate& candidate) {
  auto file = candidate.folder != host::kNoDescriptor && candidate.name_at < candidate.path.size()
                  ? host::open_file_for_content_read_at(candidate.folder, candidate.path.c_str() + candidate.name_at)
                  : host::open_file_for_content_read(candidate.path);
  if (!file) return std::unexpected(host::content_read_error_text(file.error()));
  return std::move(*file);
}

std::expected<host::UniqueDescriptor, std::string> duplicate_open_checked(const DuplicateCandidate& candidate) {
  auto file = duplicate_open_unchecked(candidate);
  if (!file) return file;
  if (auto checked = duplicate_check_handle(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*file);
}

}  // namespace

std::vector<std::uint64_t> sample_offsets(std::uint64_t size) {
  const std::uint64_t window = std::min(size, kSampleWindowBytes);
  std::vector<std::uint64_t> offsets;
  for (const std::uint64_t offset : {std::uint64_t{0}, (size - window) / 2, size - window}) {
    if (offsets.empty() || offsets.back() != offset) offsets.push_back(offset);
  }
  return offsets;
}

std::expected<Blake3Digest, std::string> hash_candidate_sample(const DuplicateCandidate& candidate,
                                                               const std::atomic<bool>& cancelled,
                                                               std::vector<std::uint8_t>& buffer,
                                                               std::uint64_t& bytes_read) {
  auto file = duplicate_open_checked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  shared::hash::Blake3Hasher hasher;
  hasher.update(duplicate_le64(candidate.size));
  const std::uint64_t window = std::min(candidate.size, kSampleWindowBytes);
  buffer.resize(window);
  for (const std::uint64_t offset : sample_offsets(candidate.size)) {
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kOperationCancelledText));
    std::size_t filled = 0;
    while (filled < window) {
      auto n = host::read_file_at(file->get(), std::span(buffer).subspan(filled, window - filled), offset + filled);
      if (!n) return std::unexpected(host::content_read_error_text(n.error()));
      if (*n == 0) break;
      filled += *n;
      bytes_read += *n;
    }
    hasher.update(duplicate_le64(offset));
    hasher.update(std::span<const std::uint8_t>(buffer.data(), filled));
  }
  if (auto checked = duplicate_check_handle(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return hasher.finalize();
}

std::expected<Blake3Digest, std::string> hash_small_candidate_content(const DuplicateCandidate& candidate,
                                                                      const std::atomic<bool>& cancelled,
                                                                      std::vector<std::uint8_t>& buffer,
                                                                      std::uint64_t& bytes_read) {
  if (!duplicate_sample_is_full(candidate.size)) return hash_candidate_full(candidate, cancelled, buffer, bytes_read);
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kOperationCancelledText));
  // The read is bounded by the listed size, so nothing is lost by reading
  // first: one status read afterwards proves the bytes came from the listed
  // file (type, size, time and identity) and saves one call per file.
  auto file = duplicate_open_unchecked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  buffer.resize(candidate.size);
  std::size_t filled = 0;
  while (filled < candidate.size) {
    auto n = host::read_file_at(file->get(), std::span(buffer).subspan(filled), filled);
    if (!n) return std::unexpected(host::content_read_error_text(n.error()));
    if (*n == 0) break;
    filled += *n;
    bytes_read += *n;
  }
  // A file that shrank meanwhile fails the check below; one that grew is read
  // only up to its listed size, and fails it too.
  if (auto checked = duplicate_check_handle(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return shared::hash::blake3(std::span<const std::uint8_t>(buffer.data(), candidate.size));
}

std::expected<Blake3Digest, std::string> hash_candidate_full(const DuplicateCandidate& candidate,
                                                             const std::atomic<bool>& cancelled,
                                                             std::vector<std::uint8_t>& buffer,
                                                             std::uint64_t& bytes_read) {
  auto file = duplicate_open_checked(candidate);
  if (!file) return std::unexpected(std::move(file.error()));
  host::advise_sequential_read(file->get());
  shared::hash::Blake3Hasher hasher;
  buffer.resize(kFullReadBytes);
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kOperationCancelledText));
    auto n = host::read_file_next(file->get(), buffer);
    if (!n) return std::unexpected(host::content_read_error_text(n.error()));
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

std::expected<void, std::string> verify_candidate_path(const DuplicateCandidate& candidate) {
  auto status = host::symlink_status(candidate.path);
  if (!status) return std::unexpected(host::content_read_error_text(status.error()));
  if (!status->is_regular_file() || status->size != candidate.size || status->modified_ns != candidate.modified_ns) {
    return std::unexpected(std::string(kPathChangedText));
  }
  if (status->identity.device != candidate.device || status->identity.inode != candidate.inode) {
    return std::unexpected(std::string(kPathOtherObjectText));
  }
  return {};
}

bool candidate_is_fully_sparse(const DuplicateCandidate& candidate) {
  // Blocks on disk rule it out at once; only then is the file asked.
  if (candidate.allocated_bytes != 0 || candidate.size == 0) return false;
  auto file = duplicate_open_checked(candidate);
  if (!file) return false;
  auto state = host::query_file_allocated_ranges(file->get(), static_cast<std::int64_t>(candidate.size));
  if (!state || *state != host::AllocatedRangeState::NoAllocatedData) return false;
  return duplicate_check_handle(candidate, file->get(), false).has_value() && verify_candidate_path(candidate);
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
