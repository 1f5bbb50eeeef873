#pragma once

// The Office recent-item cache: per signed-in account, the documents and
// places Word, Excel and PowerPoint used through the Office service, kept as
// JSON files under the Office local data folder, and an aggregate cache
// beside it. Listed as sorted unique display texts with a revision; cleared by
// deleting whole files, never by rewriting them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/document.h"
#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

enum class OfficeApplication : std::uint8_t { Word = 0, Excel = 1, PowerPoint = 2 };

// "Word", "Excel", "PowerPoint".
[[nodiscard]] std::string_view office_application_name(OfficeApplication application) noexcept;

// One element of a cache file; absent members are empty.
struct CacheRecord {
  std::string application;
  std::string document_url;
  std::string file_name;
  std::string folder_name;
  std::string path;
  std::string place_url;
};

// The records of one whole cache file, or where and why the reader stopped.
[[nodiscard]] std::expected<std::vector<CacheRecord>, base::json::ReadError> parse_office_cache_records(
    std::string_view bytes);

// The local application data folder joined with "Microsoft/Office/16.0" (no existence check).
[[nodiscard]] std::expected<Path, PlatformError> office_local_data_directory(
    const platform::windows::api::WindowsApi& windows);

[[nodiscard]] std::expected<HistoryListing, PlatformError> list_office_recent_item_cache(const Path& office_folder,
                                                                                         OfficeApplication application,
                                                                                         bool places);
// Deletes the cache files of the application and kind and every aggregate file of the
// application; true when afterwards nothing of either is left.
// Each file goes through `deleter`.
[[nodiscard]] std::expected<bool, PlatformError> clear_office_recent_item_cache(const Path& office_folder,
                                                                                OfficeApplication application,
                                                                                bool places,
                                                                                const TraceDeleter& deleter);

}  // namespace quillmere::core::privacy
