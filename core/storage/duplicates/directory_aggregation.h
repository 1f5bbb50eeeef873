#pragma once

// Folders whose whole content repeats elsewhere. Two folders are duplicates
// when they hold the same multiset of file contents in the same tree of
// subfolders; names play no part. Every file in such a folder belongs to a
// duplicate file group, no folder of the tree is empty, the tree holds no
// link, special file or other file system, and it is at most 20 levels deep.
//
// The scan pre-selects folders by a signature summed in memory from the file
// groups, then walks only the folders that share a signature, digesting their
// listing (no content is read: the file groups give the digests). Deletion
// walks a folder again and reads every file, so that a folder is deleted only
// while it still holds exactly what was reported.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "core/storage/duplicates/duplicate_scan_table.h"

namespace quillmere::core::storage::duplicates {

inline constexpr std::size_t kDirectoryDepthLimit = 20;
inline constexpr std::string_view kDirectoryDigestDomain = "quillmere-duplicate-directory-v1";
inline constexpr std::string_view kDirectoryHashPrefix = "directory:";
inline constexpr std::string_view kDirectoryContentsChangedText = "the directory contents changed after scanning";
inline constexpr std::string_view kDirectoryUnsupportedItemText =
    "the directory contains an unsupported or inaccessible item";

struct DirectoryFingerprint {
  shared::hash::Blake3Digest digest{};
  std::uint64_t total_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t file_count = 0;
};

// The digest over one child record per entry (a file: 'f', its size, its
// content digest as hex; a folder: 'd', its size, its file count, its digest),
// records in byte order, each after its length.
[[nodiscard]] DirectoryFingerprint digest_directory_children(std::vector<std::string> records,
                                                             std::uint64_t total_bytes, std::uint64_t allocated_bytes,
                                                             std::uint64_t file_count);
[[nodiscard]] std::string directory_file_record(std::uint64_t size, std::string_view content_hex);
[[nodiscard]] std::string directory_folder_record(const DirectoryFingerprint& folder);

struct DirectoryAggregationCounters {
  std::uint64_t directory_candidates = 0;
  std::uint64_t directory_groups = 0;
  std::uint64_t aggregated_file_entries = 0;
};

// Adds the folder groups to `groups` (in claiming order, after the file
// groups) and takes the files inside them out of the file groups; larger and
// shallower groups claim their folders first, so nested duplicates show once.
// Only cancellation fails ("operation cancelled"); anything unreadable keeps
// its folders out. A folder of `kept_folders` (the user's home and own
// folders, canonical), or one holding such a folder, is never a copy: a group
// of it would offer the folder itself for deletion, so its place goes to the
// copies inside it.
[[nodiscard]] std::expected<DirectoryAggregationCounters, shared::error::CoreError> aggregate_duplicate_directories(
    const std::vector<std::string>& roots, DuplicateScanTable& table, std::vector<DuplicateGroupRecord>& groups,
    const std::atomic<bool>& cancelled, const std::vector<std::string>& kept_folders = {});

struct VerifiedDirectory {
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;
};

// The folder still holds what its group was made of: the digest of its
// freshly read content, its byte total and its file count all match.
[[nodiscard]] std::expected<VerifiedDirectory, shared::error::CoreError> verify_duplicate_directory_unchanged(
    const std::string& path, std::string_view expected_hash, std::uint64_t expected_bytes,
    std::uint64_t expected_file_count, const std::atomic<bool>& cancelled);

}  // namespace quillmere::core::storage::duplicates
