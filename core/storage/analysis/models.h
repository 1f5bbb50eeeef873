#pragma once

// The JSON form of the records the disk analysis, the disk listing and the
// folder filter answer to the front end, written as they are.

#include "base/json/record.h"
#include "core/storage/records/analysis_records.h"

namespace quillmere::base::json {

template <>
struct Record<core::storage::analysis::AnalysisEntryDeleteResult> {
  using T = core::storage::analysis::AnalysisEntryDeleteResult;
  static constexpr std::string_view name = "AnalysisEntryDeleteResult";
  static constexpr auto fields = field_list(
      field("removedPath", &T::removed_path),
      field("releasedBytes", &T::released_bytes),
      field("removedFileCount", &T::removed_file_count));
};

template <>
struct Record<core::storage::analysis::FilteredDirectory> {
  using T = core::storage::analysis::FilteredDirectory;
  static constexpr std::string_view name = "FilteredDirectory";
  static constexpr auto fields = field_list(
      field("requestedPath", &T::requested_path),
      field("path", &T::path));
};

template <>
struct Record<core::storage::analysis::DirectoryFilterResult> {
  using T = core::storage::analysis::DirectoryFilterResult;
  static constexpr std::string_view name = "DirectoryFilterResult";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("directories", &T::directories),
      field("rejectedCount", &T::rejected_count),
      field("redirectedCount", &T::redirected_count));
};

template <>
struct Record<core::storage::analysis::DiskInfo> {
  using T = core::storage::analysis::DiskInfo;
  static constexpr std::string_view name = "DiskInfo";
  static constexpr auto fields = field_list(
      field("name", &T::name),
      field("mountPoint", &T::mount_point),
      field("totalBytes", &T::total_bytes),
      field("availableBytes", &T::available_bytes),
      field("usedBytes", &T::used_bytes));
};

}  // namespace quillmere::base::json
