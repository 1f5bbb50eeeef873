#pragma once

// The JSON form of the records the disk analysis, the disk listing and the
// folder filter answer to the front end.

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "core/storage/records/analysis_records.h"

namespace quillmere::core::storage::analysis {

[[nodiscard]] nlohmann::ordered_json serialize_storage_analysis_result(const StorageAnalysisResult& result);
[[nodiscard]] nlohmann::ordered_json serialize_analysis_entry_delete_result(const AnalysisEntryDeleteResult& result);
[[nodiscard]] nlohmann::ordered_json serialize_directory_filter_result(const DirectoryFilterResult& result);
[[nodiscard]] nlohmann::ordered_json serialize_disk_info(const DiskInfo& disk);
[[nodiscard]] nlohmann::ordered_json encode_disk_info_list(const std::vector<DiskInfo>& disks);

}  // namespace quillmere::core::storage::analysis
