#pragma once

// One executed privacy plan: the plan, its time range and one entry per
// source that the execution did not exclude.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::history {

enum class PrivacyTimeRange : std::uint8_t { lastHour, today, lastSevenDays, allTime };

// The kind of data a privacy source holds.
enum class PrivacyDataKind : std::uint8_t {
  browsingHistory,
  downloadHistory,
  cookies,
  siteStorage,
  sitePermissions,
  sessions,
  browserCache,
  searchHistory,
  websiteIcons,
  frequentlyVisitedSites,
  addressBarShortcuts,
  savedPasswords,
  autofillData,
  currentClipboard,
  clipboardHistory,
  recentItems,
  recentApplications,
  applicationUsageHistory,
  networkConnectionHistory,
  folderViewHistory,
  printerHistory,
  shellHistory,
  jumpLists,
  runDialogHistory,
  fileDialogHistory,
  systemSearchHistory,
  explorerPathHistory,
  applicationCache,
  applicationLogs,
  applicationSessions,
  editorLocalHistory,
  recentDocuments,
  recentProjects,
  recentConnections,
  playbackHistory,
  recentPaths,
  recentSearches,
};

// `notReached` and `cutShort` are written only at the start after a run the process was stopped in:
// a source it never changed, and one it had removed part of.
enum class PrivacyClearStatus : std::uint8_t { cleared, unchanged, failed, cancelled, notReached, cutShort };

struct PrivacyCleanupHistoryItem {
  std::string source_id;
  PrivacyDataKind kind = PrivacyDataKind::browsingHistory;
  // Entries removed from the source.
  std::uint64_t affected_item_count = 0;
  PrivacyClearStatus status = PrivacyClearStatus::unchanged;
  // A reason code for sources that were not cleared; any text reads.
  std::optional<std::string> failure_reason;
  // The names the privacy view showed (records written before they were kept have none).
  std::optional<std::string> source_name;
  std::optional<std::string> profile_name;
  // Entries a verified clear left in place by design, and the reason code saying why (records
  // written before these were kept have neither).
  std::uint64_t left_item_count = 0;
  std::optional<std::string> left_reason{};

  friend bool operator==(const PrivacyCleanupHistoryItem&, const PrivacyCleanupHistoryItem&) = default;
};

struct PrivacyCleanupOperationDetails {
  std::string plan_id;
  PrivacyTimeRange time_range = PrivacyTimeRange::allTime;
  std::vector<PrivacyCleanupHistoryItem> items;

  friend bool operator==(const PrivacyCleanupOperationDetails&, const PrivacyCleanupOperationDetails&) = default;
};

}  // namespace quillmere::core::history
