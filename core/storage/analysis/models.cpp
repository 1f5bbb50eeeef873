#include "core/storage/analysis/models.h"

#include <nlohmann/json.hpp>

#include "core/shared/paths/entry_key.h"

namespace quillmere::core::storage::analysis {
namespace {

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json serialize_storage_analysis_result(const StorageAnalysisResult& result) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : result.entries) {
    nlohmann::ordered_json entry;
    entry["name"] = e.name;
    entry["path"] = e.path;
    entry["bytes"] = e.bytes;
    entry["fileCount"] = e.file_count;
    entry["isDirectory"] = e.is_directory;
    entry["modifiedAtMs"] = optional_value(e.modified_at_ms);
    entry["contentFingerprint"] = optional_value(e.content_fingerprint);
    entry["entryKey"] = shared::paths::encode_entry_key(native_path_of(e));
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["scanId"] = result.scan_id;
  out["root"] = result.root;
  out["scannedAtMs"] = result.scanned_at_ms;
  out["totalBytes"] = result.total_bytes;
  out["skippedCount"] = result.skipped_count;
  out["entries"] = std::move(entries);
  // Written last so the fields before it keep their order; the page opens
  // the root's folders (and their parents) by key, never by display text.
  out["rootKey"] = shared::paths::encode_entry_key(native_root_of(result));
  return out;
}

nlohmann::ordered_json serialize_analysis_entry_delete_result(const AnalysisEntryDeleteResult& result) {
  nlohmann::ordered_json out;
  out["removedPath"] = result.removed_path;
  out["releasedBytes"] = result.released_bytes;
  out["removedFileCount"] = result.removed_file_count;
  return out;
}

nlohmann::ordered_json serialize_directory_filter_result(const DirectoryFilterResult& result) {
  nlohmann::ordered_json directories = nlohmann::ordered_json::array();
  for (const auto& d : result.directories) {
    nlohmann::ordered_json item;
    item["requestedPath"] = d.requested_path;
    item["path"] = d.path;
    directories.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["schemaVersion"] = result.schema_version;
  out["directories"] = std::move(directories);
  out["rejectedCount"] = result.rejected_count;
  out["redirectedCount"] = result.redirected_count;
  return out;
}

nlohmann::ordered_json serialize_disk_info(const DiskInfo& disk) {
  nlohmann::ordered_json out;
  out["name"] = disk.name;
  out["mountPoint"] = disk.mount_point;
  out["totalBytes"] = disk.total_bytes;
  out["availableBytes"] = disk.available_bytes;
  out["usedBytes"] = disk.used_bytes;
  return out;
}

nlohmann::ordered_json encode_disk_info_list(const std::vector<DiskInfo>& disks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : disks) out.push_back(serialize_disk_info(d));
  return out;
}

}  // namespace quillmere::core::storage::analysis
