#pragma once

// The records the privacy sources hand to the privacy service, and that the
// readers share among themselves: the inventory of browsers, profiles, system
// sources and applications; the two kind enumerations by which the service
// names a source when it asks for a revision, a page of details or a clear;
// the listing, summary and detail-row records of the history readers; and the
// cancellation probe. They carry data only.
//
// Paths are host paths: the files a Windows source names are reached through
// the stand-in's drive map, those of a Linux source are the user's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deleter.h"

namespace quillmere::core::filesystem::permanent_delete {
class DeletionJournal;
}  // namespace quillmere::core::filesystem::permanent_delete

namespace quillmere::core::privacy {

// The program's deleter, through which every trace is deleted, noted in its journal before its
// entry moves.
using TraceDeleter = filesystem::permanent_delete::Deleter;

// Engine family of a browser's profile databases.
enum class BrowserFamily : std::uint8_t { Chromium = 0, Firefox = 1, Safari = 2 };

struct BrowserPrivacyProfile {
  std::string id;  // browser id, ":", profile folder name
  std::string name;
  std::filesystem::path directory;
  std::optional<std::filesystem::path> history_database;
  std::optional<std::filesystem::path> cookie_database;
  std::optional<std::filesystem::path> password_store;
  std::optional<std::filesystem::path> form_data_database;
  // What the browser keeps of the signed-in account apart from the profile's own (Chromium's
  // "Login Data For Account" and "Account Web Data"): the same data, cleared with it.
  std::optional<std::filesystem::path> account_password_store;
  std::optional<std::filesystem::path> account_form_data_database;
  std::optional<std::filesystem::path> permission_store;
  std::optional<std::filesystem::path> top_sites_database;
  std::optional<std::filesystem::path> shortcuts_database;
  std::optional<std::filesystem::path> favicon_database;
  std::vector<std::filesystem::path> session_paths;
  std::vector<std::filesystem::path> site_storage_paths;
  std::vector<std::filesystem::path> cache_paths;
  // The folder a browser process is started with to work on this profile (Chromium's user data
  // folder, Firefox's profile folder); empty when processes cannot be told apart by profile.
  std::filesystem::path process_folder;

  friend bool operator==(const BrowserPrivacyProfile&, const BrowserPrivacyProfile&) = default;
};

struct BrowserPrivacySource {
  std::string id;
  std::string label;
  // Image names of the browser's processes, letter case as the table writes them.
  std::vector<std::string> process_names;
  std::vector<BrowserPrivacyProfile> profiles;
  std::optional<std::filesystem::path> executable_path;
  BrowserFamily family = BrowserFamily::Chromium;
  // The program files the browser's processes run (links resolved, launcher scripts left out);
  // when empty, they are known by their image names.
  std::vector<std::filesystem::path> program_files;

  friend bool operator==(const BrowserPrivacySource&, const BrowserPrivacySource&) = default;
};

enum class SystemPrivacySourceKind : std::uint8_t {
  CurrentClipboard = 0,
  ClipboardHistory = 1,
  RecentItems = 2,
  RecentApplications = 3,
  RecentDocumentHistory = 4,
  ApplicationUsageHistory = 5,
  NetworkConnectionHistory = 6,
  FolderViewHistory = 7,
  PrinterHistory = 8,
  ShellHistory = 9,
  JumpLists = 10,
  RunDialogHistory = 11,
  FileDialogHistory = 12,
  SystemSearchHistory = 13,
  ExplorerPathHistory = 14,
};

struct SystemPrivacySource {
  std::string id;
  std::string label;
  // Files or folders the service fingerprints, lists and deletes itself; empty
  // for sources kept in the registry or by the clipboard.
  std::vector<std::filesystem::path> paths;
  // "clipboard:", "history:" or "registry:" and the reader's digits,
  // "unavailable", or empty for a path-backed source.
  std::string revision;
  std::uint64_t item_count = 0;
  bool all_time_only = false;
  bool supported = true;
  SystemPrivacySourceKind kind = SystemPrivacySourceKind::CurrentClipboard;

  friend bool operator==(const SystemPrivacySource&, const SystemPrivacySource&) = default;
};

enum class SourceAvailability : std::uint8_t { available = 0, permission_required = 1, unavailable = 2 };

// The suffix of a source id; reported under the data kind that `privacy_data_kind_name` gives.
enum class ApplicationDataKind : std::uint8_t {
  cache = 0,
  logs = 1,
  sessions = 2,
  editor_history = 3,
  recent_documents = 4,
  recent_projects = 5,
  recent_connections = 6,
  playback_history = 7,
  recent_paths = 8,
  recent_searches = 9,
};

// A native application trace. 0 to 16 carry none; `None` (42) marks a path-backed source.
enum class ApplicationTraceKind : std::uint8_t {
  RemoteDesktopConnections = 17,
  SevenZipHistory = 18,
  WordRecentDocuments = 19,
  WordRecentLocations = 20,
  WordRecentSearches = 21,
  ExcelRecentDocuments = 22,
  ExcelRecentLocations = 23,
  ExcelRecentSearches = 24,
  PowerPointRecentDocuments = 25,
  PowerPointRecentLocations = 26,
  PowerPointRecentSearches = 27,
  CodeEditorLocalHistory = 28,
  WpsRecentDocuments = 29,
  WpsRecentFolders = 30,
  MediaPlayerPlaybackHistory = 31,
  VlcPlaybackHistory = 32,
  PotPlayerPlaybackHistory = 33,
  NotepadOpenTabs = 34,
  PaintRecentDocuments = 35,
  WordPadRecentDocuments = 36,
  AcrobatReaderRecentDocuments = 37,
  TeamViewerConnections = 38,
  TortoiseSvnHistory = 39,
  WinRarHistory = 40,
  WinZipHistory = 41,
  None = 42,
};

struct ApplicationTraceSource {
  std::string id;  // application id, ":", data kind name
  std::string label;
  std::vector<std::filesystem::path> paths;  // path-backed sources only
  std::string revision;                      // native sources only; "unavailable" after a failure
  std::uint64_t item_count = 0;              // native sources only
  bool all_time_only = true;
  SourceAvailability availability = SourceAvailability::available;
  ApplicationDataKind data_kind = ApplicationDataKind::cache;
  ApplicationTraceKind native_trace = ApplicationTraceKind::None;

  friend bool operator==(const ApplicationTraceSource&, const ApplicationTraceSource&) = default;
};

struct ApplicationPrivacyEntry {
  std::string id;
  std::string label;
  std::vector<std::string> executables;
  std::optional<std::filesystem::path> icon_path;
  std::vector<ApplicationTraceSource> sources;

  friend bool operator==(const ApplicationPrivacyEntry&, const ApplicationPrivacyEntry&) = default;
};

struct PrivacySourceInventory {
  std::vector<BrowserPrivacySource> browsers;
  std::vector<ApplicationPrivacyEntry> applications;
  std::vector<SystemPrivacySource> system_sources;

  friend bool operator==(const PrivacySourceInventory&, const PrivacySourceInventory&) = default;
};

// What a history reader lists: display texts in the reader's order and a
// revision of 64 lower-case hexadecimal digits.
struct HistoryListing {
  std::vector<std::string> items;
  std::string revision;
};

struct HistorySummary {
  std::string revision;
  std::uint64_t item_count = 0;

  friend bool operator==(const HistorySummary&, const HistorySummary&) = default;
};

struct PlatformPrivacyDetailRow {
  std::string label;
  std::uint64_t item_count = 1;

  friend bool operator==(const PlatformPrivacyDetailRow&, const PlatformPrivacyDetailRow&) = default;
};

// Answers true once the caller wants the work to stop; called on the worker's thread.
using CancellationProbe = std::function<bool()>;

// "CurrentClipboard", ... (the variant names).
[[nodiscard]] std::string_view system_privacy_source_kind_name(SystemPrivacySourceKind kind) noexcept;
// "WordRecentDocuments", ...; "None" for 42 and every value without a variant.
[[nodiscard]] std::string_view application_trace_kind_name(ApplicationTraceKind kind) noexcept;
// "cache", "logs", ... (the id suffixes).
[[nodiscard]] std::string_view application_data_kind_name(ApplicationDataKind kind) noexcept;
// "applicationCache", "applicationLogs", ... (the data kind the scan reports the source under).
[[nodiscard]] std::string_view privacy_data_kind_name(ApplicationDataKind kind) noexcept;
// "available", "permission_required", "unavailable".
[[nodiscard]] std::string_view source_availability_name(SourceAvailability availability) noexcept;
// "Chromium", "Firefox", "Safari".
[[nodiscard]] std::string_view browser_family_name(BrowserFamily family) noexcept;

}  // namespace quillmere::core::privacy
