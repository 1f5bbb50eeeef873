#include "core/privacy/privacy_sources.h"

#include <array>

namespace quillmere::core::privacy {

std::string_view system_privacy_source_kind_name(SystemPrivacySourceKind kind) noexcept {
  static constexpr std::array<std::string_view, 15> kNames = {"CurrentClipboard",
                                                              "ClipboardHistory",
                                                              "RecentItems",
                                                              "RecentApplications",
                                                              "RecentDocumentHistory",
                                                              "ApplicationUsageHistory",
                                                              "NetworkConnectionHistory",
                                                              "FolderViewHistory",
                                                              "PrinterHistory",
                                                              "ShellHistory",
                                                              "JumpLists",
                                                              "RunDialogHistory",
                                                              "FileDialogHistory",
                                                              "SystemSearchHistory",
                                                              "ExplorerPathHistory"};
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string_view application_trace_kind_name(ApplicationTraceKind kind) noexcept {
  static constexpr std::array<std::string_view, 25> kNames = {"RemoteDesktopConnections",
                                                              "SevenZipHistory",
                                                              "WordRecentDocuments",
                                                              "WordRecentLocations",
                                                              "WordRecentSearches",
                                                              "ExcelRecentDocuments",
                                                              "ExcelRecentLocations",
                                                              "ExcelRecentSearches",
                                                              "PowerPointRecentDocuments",
                                                              "PowerPointRecentLocations",
                                                              "PowerPointRecentSearches",
                                                              "CodeEditorLocalHistory",
                                                              "WpsRecentDocuments",
                                                              "WpsRecentFolders",
                                                              "MediaPlayerPlaybackHistory",
                                                              "VlcPlaybackHistory",
                                                              "PotPlayerPlaybackHistory",
                                                              "NotepadOpenTabs",
                                                              "PaintRecentDocuments",
                                                              "WordPadRecentDocuments",
                                                              "AcrobatReaderRecentDocuments",
                                                              "TeamViewerConnections",
                                                              "TortoiseSvnHistory",
                                                              "WinRarHistory",
                                                              "WinZipHistory"};
  const auto value = static_cast<std::size_t>(kind);
  if (value < 17 || value - 17 >= kNames.size()) return "None";
  return kNames[value - 17];
}

std::string_view application_data_kind_name(ApplicationDataKind kind) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {"cache",
                                                              "logs",
                                                              "sessions",
                                                              "editor_history",
                                                              "recent_documents",
                                                              "recent_projects",
                                                              "recent_connections",
                                                              "playback_history",
                                                              "recent_paths",
                                                              "recent_searches"};
  return kNames[static_cast<std::size_t>(kind) % kNames.size()];
}

std::string_view privacy_data_kind_name(ApplicationDataKind kind) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "applicationCache", "applicationLogs",   "applicationSessions", "editorLocalHistory", "recentDocuments",
      "recentProjects",   "recentConnections", "playbackHistory",     "recentPaths",        "recentSearches"};
  return kNames[static_cast<std::size_t>(kind) % kNames.size()];
}

std::string_view source_availability_name(SourceAvailability availability) noexcept {
  switch (availability) {
    case SourceAvailability::available:
      return "available";
    case SourceAvailability::permission_required:
      return "permission_required";
    case SourceAvailability::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string_view browser_family_name(BrowserFamily family) noexcept {
  switch (family) {
    case BrowserFamily::Chromium:
      return "Chromium";
    case BrowserFamily::Firefox:
      return "Firefox";
    case BrowserFamily::Safari:
      return "Safari";
  }
  return "Chromium";
}

}  // namespace quillmere::core::privacy
