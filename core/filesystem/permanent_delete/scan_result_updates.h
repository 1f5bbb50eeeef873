#pragma once

// What a deletion keeps in step with the disk. The engine sits below the scans whose results it
// corrects, so it knows them only through these small interfaces, handed in by the caller: the
// result sessions the user chose an entry from, and the cache of scanned folder sizes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/shared/error/core_error.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::core::filesystem::permanent_delete {

// An entry of a disk-analysis result, as its session holds it: the analysed folder (`root`), the
// entry's path, its logical and allocated sizes (`bytes`), its file count and whether the scan saw
// a folder. `root` and `path` are the session's own native bytes, to act on; the display text is
// for answers and log lines only.
struct AnalysisEntryDeleteRequest {
  std::string root;
  std::string path;
  std::uint64_t logical_bytes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool is_directory = false;
  std::string display_path{};
  bool operator==(const AnalysisEntryDeleteRequest&) const = default;
};

// What the deletion of an analysis entry answers.
struct AnalysisEntryDeleteResult {
  std::string removed_path;
  std::uint64_t released_bytes = 0;
  std::uint64_t removed_file_count = 0;
};

// The disk-analysis result sessions an entry is chosen from.
class AnalysisEntrySessions {
 public:
  // The one entry the selection names, or why there is none.
  [[nodiscard]] virtual std::expected<AnalysisEntryDeleteRequest, shared::error::CoreError> resolve(
      std::uint64_t scan_id, const shared::paths::EntrySelection& selection) = 0;
  // Corrects the session after a deletion; `deleted_path` is native.
  [[nodiscard]] virtual std::expected<void, shared::error::CoreError> remove_item(std::uint64_t scan_id,
                                                                                  std::string_view deleted_path,
                                                                                  std::uint64_t fallback_bytes) = 0;

 protected:
  ~AnalysisEntrySessions() = default;
};

// A cache of scanned sizes that must forget what a deletion removed.
class DeletedPathsCache {
 public:
  virtual void remove_deleted_paths(std::string_view path, std::uint64_t logical_bytes, std::uint64_t allocated_bytes,
                                    std::uint64_t file_count, bool is_directory) = 0;
  // Forgets everything, for a deletion that stopped part-way and may have changed any of it.
  [[nodiscard]] virtual std::expected<void, shared::error::CoreError> clear() = 0;

 protected:
  ~DeletedPathsCache() = default;
};

}  // namespace quillmere::core::filesystem::permanent_delete
