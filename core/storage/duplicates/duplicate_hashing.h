#pragma once

// Content digests of duplicate candidates, and the checks that prove the file
// read is still the file the scan listed. The sample digest covers the size
// and three windows (head, middle, tail) so that most files of equal size but
// different content part without a full read; the full digest is the plain
// BLAKE3 hash of the whole content.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/descriptor.h"

namespace quillmere::core::storage::duplicates {

using shared::hash::Blake3Digest;

inline constexpr std::uint64_t kSampleWindowBytes = 16'384;
inline constexpr std::size_t kFullReadBytes = 1'048'576;
inline constexpr std::string_view kSamplePlan = "head-middle-tail-16k";
inline constexpr std::string_view kFullySparseContext = "quillmere.duplicates.fully-sparse-group.v1";

inline constexpr std::string_view kFileChangedText = "the file changed during duplicate-content verification";
inline constexpr std::string_view kPathChangedText = "the file path changed during duplicate-content verification";
inline constexpr std::string_view kPathOtherObjectText =
    "the file path now refers to a different object during duplicate-content verification";
inline constexpr std::string_view kOperationCancelledText = "operation cancelled";

// One file that may have a duplicate, as the listing saw it.
struct DuplicateCandidate {
  std::string path;  // native
  std::uint64_t size = 0;
  std::uint64_t allocated_bytes = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t root_index = 0;
  // When open: the listed folder, and where the entry's name starts in `path`;
  // the file is then opened inside it instead of through its whole path.
  platform::host::NativeDescriptor folder = platform::host::kNoDescriptor;
  std::size_t name_at = 0;
};

// The sample offsets of a file of `size` bytes, ascending and distinct.
[[nodiscard]] std::vector<std::uint64_t> sample_offsets(std::uint64_t size);

// The most bytes one sample read holds: three windows.
inline constexpr std::size_t kSampleReadMostBytes = 3 * kSampleWindowBytes;

// A candidate's grouping sample as read, before it is hashed: the windows it
// covers (offset and length), their bytes one after another from the start
// of the span the read was given. A file that fits one window is read whole.
struct DuplicateSampleRead {
  std::size_t windows = 0;
  std::array<std::uint64_t, 3> offsets{};
  std::array<std::size_t, 3> lengths{};
  [[nodiscard]] std::size_t bytes() const { return lengths[0] + lengths[1] + lengths[2]; }
};

// OperationFailed with the text the failure list or the page shows.
[[nodiscard]] shared::error::CoreError duplicate_failure(std::string_view text);
// OperationCancelled with kOperationCancelledText.
[[nodiscard]] shared::error::CoreError duplicate_cancelled();

// Each read and check fails with OperationCancelled and kOperationCancelledText once `cancelled` is
// set, and with OperationFailed and the text the failure list shows otherwise.

// Reads the candidate's grouping sample into `into`, which holds at least
// min(size, kSampleReadMostBytes) bytes, and proves afterwards that the bytes
// came from the listed file. Reading and hashing are apart so that one thread
// can read while another hashes.
[[nodiscard]] std::expected<DuplicateSampleRead, shared::error::CoreError> read_candidate_sample(
    const DuplicateCandidate& candidate, const std::atomic<bool>& cancelled, std::span<std::uint8_t> into,
    std::uint64_t& bytes_read);

// The grouping digest of a sample read: the full digest of a file that fits
// one window, the sample digest of a larger one.
[[nodiscard]] Blake3Digest digest_candidate_sample(std::uint64_t size, const DuplicateSampleRead& read,
                                                   std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<Blake3Digest, shared::error::CoreError> hash_candidate_sample(
    const DuplicateCandidate& candidate, const std::atomic<bool>& cancelled, std::vector<std::uint8_t>& buffer,
    std::uint64_t& bytes_read);

// A file that fits in one sample window, read once: the digest of its whole
// content (its grouping digest and its full digest at once).
[[nodiscard]] std::expected<Blake3Digest, shared::error::CoreError> hash_small_candidate_content(
    const DuplicateCandidate& candidate, const std::atomic<bool>& cancelled, std::vector<std::uint8_t>& buffer,
    std::uint64_t& bytes_read);

[[nodiscard]] std::expected<Blake3Digest, shared::error::CoreError> hash_candidate_full(
    const DuplicateCandidate& candidate, const std::atomic<bool>& cancelled, std::vector<std::uint8_t>& buffer,
    std::uint64_t& bytes_read);

// The path still names the listed file: a regular file of the same size,
// modification time and identity.
[[nodiscard]] std::expected<void, shared::error::CoreError> verify_candidate_path(const DuplicateCandidate& candidate);

// Whether the file has no allocated data at all (a file of holes only); a
// group of such files is equal without reading it. `cannotTell`: its file
// system could not answer the allocated-range query, so the file is read.
enum class FullySparseAnswer : std::uint8_t { sparse, notSparse, cannotTell };
[[nodiscard]] FullySparseAnswer candidate_fully_sparse(const DuplicateCandidate& candidate);

[[nodiscard]] Blake3Digest fully_sparse_group_id(std::uint64_t size);

}  // namespace quillmere::core::storage::duplicates
