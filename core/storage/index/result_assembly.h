#pragma once

// Turns an index into what the front end sees: the analysed folder's direct
// children, listed from disk and sized from the index, largest first; and the
// large-file rows of a large-file scan.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/error/core_error.h"
#include "core/storage/records/analysis_records.h"

namespace quillmere::core::storage::index {

struct AnalysisChild {
  std::string path;
  std::string name;
  filesystem::EntryMetadata metadata;
};

// The root's children without links, mount points, placeholders and entries
// inside an exclusion root; fails only when the root cannot be listed.
[[nodiscard]] std::expected<std::vector<AnalysisChild>, shared::error::CoreError> read_analysis_root_children(
    const std::string& root, const std::vector<std::string>& exclusion_roots);

// At most 80 entries, by size on disk descending, then by path text.
[[nodiscard]] std::vector<analysis::StorageAnalysisEntry> build_analysis_entries(
    const std::vector<AnalysisChild>& children, const filesystem::PathTable<filesystem::DirectoryRecord>& directories,
    const filesystem::PathTable<filesystem::LargeFileRecord>& large_files);

[[nodiscard]] std::expected<analysis::StorageAnalysisResult, shared::error::CoreError> build_analysis_result(
    const std::string& root, const filesystem::DirectoryRecord& root_record,
    const filesystem::PathTable<filesystem::DirectoryRecord>& directories,
    const filesystem::PathTable<filesystem::LargeFileRecord>& large_files,
    const std::vector<std::string>& exclusion_roots);

// Every large-file record as a row, by size on disk descending, then by path.
// `scan_root` is the parent shown for a path without a parent.
[[nodiscard]] std::vector<analysis::LargeFileEntry> list_large_file_entries(
    const filesystem::PathTable<filesystem::LargeFileRecord>& large_files, std::string_view scan_root);

}  // namespace quillmere::core::storage::index
