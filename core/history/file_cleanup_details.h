#pragma once

// One batch of permanent deletions of large files or of duplicate files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::history {

// A record lists at most this many files; the rest are only counted.
inline constexpr std::size_t MAX_FILE_CLEANUP_HISTORY_ITEMS = 200;
// A failed file's reason keeps at most this many bytes (whole characters).
inline constexpr std::size_t kFileCleanupReasonBytes = 1024;

enum class FileCleanupStatus : std::uint8_t {
  deleted,
  // Not confirmed as deleted: the file may still exist.
  failed,
  // Only a batch the program was stopped in records it: the file was never begun, or was begun and
  // is still whole at its path. Nothing of it changed.
  notReached,
};

struct FileCleanupHistoryItem {
  // The path as shown: a name that is not UTF-8 has its ill-formed bytes
  // shown as U+FFFD, and then `key` names the file exactly.
  std::string path;
  FileCleanupStatus status = FileCleanupStatus::deleted;
  // The entry key of the native path, only when `path` could not carry it.
  std::optional<std::string> key{};
  // Why a failed file is still there: the deletion's own text, cut to
  // kFileCleanupReasonBytes; absent for the others.
  std::optional<std::string> reason{};

  friend bool operator==(const FileCleanupHistoryItem&, const FileCleanupHistoryItem&) = default;
};

struct FileCleanupOperationDetails {
  // Failed files first, then those not reached, then deleted ones, each group in selection order.
  std::vector<FileCleanupHistoryItem> items;
  // Files of the batch that `items` leaves out.
  std::uint64_t omitted_item_count = 0;

  friend bool operator==(const FileCleanupOperationDetails&, const FileCleanupOperationDetails&) = default;
};

}  // namespace quillmere::core::history
