#pragma once

// The code editor's local history: a "History" folder of its user data
// folder holds one folder per edited file, each with the saved versions and an
// "entries.json" manifest naming the file and listing the versions. Listed as
// resources with their version counts and a revision; cleared by removing the
// whole folder.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/document.h"
#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"

namespace quillmere::core::privacy {

struct HistoryManifest {
  std::string resource;
  std::vector<nlohmann::json> entries;

  HistoryManifest();
  ~HistoryManifest();
  HistoryManifest(HistoryManifest&&) noexcept;
  HistoryManifest& operator=(HistoryManifest&&) noexcept;
};

// The manifest of one whole "entries.json", or where and why the reader stopped.
[[nodiscard]] std::expected<HistoryManifest, base::json::ReadError> parse_vscode_history_manifest(
    std::string_view bytes);

struct VsCodeHistoryResource {
  std::string path;
  std::uint64_t entry_count = 0;

  friend bool operator==(const VsCodeHistoryResource&, const VsCodeHistoryResource&) = default;
};

struct VsCodeHistoryListing {
  std::vector<VsCodeHistoryResource> resources;
  std::string revision;
};

// `style` says how the edited files are shown: the editor on Windows stores
// Windows file locations, on Linux paths of this host.
[[nodiscard]] std::expected<VsCodeHistoryListing, PlatformError> list_vscode_local_history(
    const Path& history_folder, LocationStyle style = LocationStyle::windows);
[[nodiscard]] std::expected<HistorySummary, PlatformError> summarize_vscode_local_history(
    const Path& history_folder, LocationStyle style = LocationStyle::windows);
[[nodiscard]] std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_vscode_local_history_details(
    const Path& history_folder, std::uint64_t offset, std::uint32_t limit,
    LocationStyle style = LocationStyle::windows);
// True when no entry remains afterwards. The folder goes as one whole tree through the deletion
// engine, noted in its journal: a process stopped in it leaves the folder's staged rest for the
// journal's recovery at the next start, never half a history at its place.
[[nodiscard]] std::expected<bool, PlatformError> clear_vscode_local_history(
    const Path& history_folder, const TraceDeleter& deleter, LocationStyle style = LocationStyle::windows);

}  // namespace quillmere::core::privacy
