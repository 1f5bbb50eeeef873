#include "core/privacy/application_catalog.h"

#include <algorithm>
#include <array>

#include "base/log/log.h"
#include "core/filesystem/storage_traversal.h"
#include "core/privacy/editor_history.h"
#include "core/privacy/media_history.h"
#include "core/privacy/office_cache.h"
#include "core/privacy/packaged_app_history.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/registry_traces.h"
#include "core/privacy/windows_folders.h"
#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;
using platform::error::MutationState;
using platform::error::platform_error_from_io;
using enum ApplicationDataKind;

namespace {

constexpr std::string_view kCatalogLogTarget = "quillmere_platform::windows::privacy";

struct OfficeKind {
  OfficeApplication application;
  bool places;
};

std::optional<OfficeKind> office_kind(ApplicationTraceKind kind) {
  using enum ApplicationTraceKind;
  switch (kind) {
    case WordRecentDocuments:
      return OfficeKind{OfficeApplication::Word, false};
    case WordRecentLocations:
      return OfficeKind{OfficeApplication::Word, true};
    case ExcelRecentDocuments:
      return OfficeKind{OfficeApplication::Excel, false};
    case ExcelRecentLocations:
      return OfficeKind{OfficeApplication::Excel, true};
    case PowerPointRecentDocuments:
      return OfficeKind{OfficeApplication::PowerPoint, false};
    case PowerPointRecentLocations:
      return OfficeKind{OfficeApplication::PowerPoint, true};
    default:
      return std::nullopt;
  }
}

SourceAvailability availability_of(PlatformErrorCode code) {
  return code == PlatformErrorCode::AccessDenied ? SourceAvailability::permission_required
                                                 : SourceAvailability::unavailable;
}

std::expected<HistorySummary, PlatformError> combined_office_summary(const api::WindowsApi& windows,
                                                                     ApplicationTraceKind kind, OfficeKind office) {
  auto folder = office_local_data_directory(windows);
  if (!folder) return std::unexpected(folder.error());
  auto cache = list_office_recent_item_cache(*folder, office.application, office.places);
  if (!cache) return std::unexpected(cache.error());
  auto registry = compute_registry_trace_revision(windows, registry_trace_table(kind));
  if (!registry) return std::unexpected(platform_error_from_io("scan Office registry MRU", registry.error()));
  shared::hash::Blake3Hasher hasher;
  hasher.update(labels::kCombinedOfficeRevision);
  hasher.update(std::string_view("\0", 1));
  hasher.update(cache->revision);
  hasher.update(registry->digest);
  const std::uint64_t count = cache->items.empty() ? registry->item_count : cache->items.size();
  return HistorySummary{"office:" + hex_digest(hasher.finalize()), count};
}

std::expected<HistorySummary, PlatformError> read_native_summary(const api::WindowsApi& windows,
                                                                 ApplicationTraceKind kind) {
  if (auto packaged = summarize_packaged_app_history(windows, kind)) return std::move(*packaged);
  if (auto media = inspect_media_player_history(windows, kind)) return std::move(*media);
  if (auto office = office_kind(kind)) return combined_office_summary(windows, kind, *office);
  auto registry = compute_registry_trace_revision(windows, registry_trace_table(kind));
  if (!registry) return std::unexpected(platform_error_from_io("scan application registry MRU", registry.error()));
  return HistorySummary{registry->digest, registry->item_count};
}

// The editor family's executable: the installed copy, else the newest "app-" version folder beside it.
std::optional<Path> code_editor_icon(const Path& local, std::string_view local_relative,
                                     std::string_view program_relative, const ProgramFolders& programs) {
  const Path candidate = join_relative(local, local_relative);
  if (auto found = find_program_executable(candidate, program_relative, programs)) return found;
  std::vector<Path> versions;
  auto listed = filesystem::list_folder(candidate.parent_path().native(), filesystem::FinalLink::follow);
  if (!listed) listed.emplace();
  for (const auto& entry : listed->entries) {
    const Path version = candidate.parent_path() / entry.name;
    const std::string name = file_name_text(version);
    if (name.size() < 4 || !name.starts_with("app-")) continue;
    Path executable = version / candidate.filename();
    if (is_existing_file(executable)) versions.push_back(std::move(executable));
  }
  if (versions.empty()) return std::nullopt;
  std::sort(versions.begin(), versions.end());
  return versions.back();
}

std::optional<Path> first_program_file(const ProgramFolders& programs, std::span<const std::string_view> relative) {
  return find_first_program_file({}, relative, programs);
}

std::optional<Path> find_packaged_app_file(const api::WindowsApi& windows, std::string_view prefix,
                                           std::string_view relative) {
  const auto folder = find_packaged_app_install_folder(windows, prefix);
  if (!folder) return std::nullopt;
  auto path = join_relative(*folder, relative);
  if (!is_existing_file(path)) return std::nullopt;
  return path;
}

std::optional<Path> wps_icon(const Path& local, const ProgramFolders& programs) {
  constexpr std::array<std::string_view, 2> kInstalled = {"Kingsoft/WPS Office/office6/wpsoffice.exe",
                                                          "Kingsoft/WPS Office/office6/wps.exe"};
  if (auto found = first_program_file(programs, kInstalled)) return found;
  const Path suite = join_relative(local, "Kingsoft/WPS Office");
  auto listed = filesystem::list_folder(suite.native(), filesystem::FinalLink::follow);
  if (!listed) return std::nullopt;
  // By name, so that the same folder answers every time.
  std::ranges::sort(listed->entries, {}, &filesystem::FolderEntry::name);
  for (const auto& entry : listed->entries) {
    const Path version = suite / entry.name;
    if (!path_is_present_and_not_reparse_point(version) || !is_existing_directory(version)) continue;
    for (const auto relative : {"office6/wpsoffice.exe", "office6/wps.exe"}) {
      auto candidate = join_relative(version, relative);
      if (is_existing_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

struct EditorRow {
  std::string_view id;
  std::string_view label;
  std::string_view executable;
  std::string_view local_relative;
  std::string_view program_relative;
  std::string_view data_folder;
};

constexpr std::array<EditorRow, 4> kEditors = {{
    {"vscode", "Visual Studio Code", "Code.exe", "Programs/Microsoft VS Code/Code.exe", "Microsoft VS Code/Code.exe",
     "Code"},
    {"vscodium", "VSCodium", "VSCodium.exe", "Programs/VSCodium/VSCodium.exe", "VSCodium/VSCodium.exe", "VSCodium"},
    {"notion", "Notion", "Notion.exe", "Programs/Notion/Notion.exe", "Notion/Notion.exe", "Notion"},
    {"obsidian", "Obsidian", "Obsidian.exe", "Programs/Obsidian/Obsidian.exe", "Obsidian/Obsidian.exe", "Obsidian"},
}};

ApplicationPrivacyEntry make_entry(std::string_view id, std::string_view label,
                                   std::initializer_list<std::string_view> executables, std::optional<Path> icon) {
  ApplicationPrivacyEntry entry;
  entry.id = id;
  entry.label = label;
  for (const auto executable : executables) entry.executables.emplace_back(executable);
  entry.icon_path = std::move(icon);
  return entry;
}

void append_if_evident(std::vector<ApplicationPrivacyEntry>& catalog, ApplicationPrivacyEntry entry) {
  if (application_has_evidence(entry)) catalog.push_back(std::move(entry));
}

struct OptionalApplication {
  std::string_view id;
  std::string_view label;
  std::initializer_list<std::string_view> executables;
  std::initializer_list<std::string_view> program_relative;  // empty: the System32 file `system_file`
  std::string_view system_file;
  ApplicationDataKind data_kind;
  std::string_view source_label;
  ApplicationTraceKind trace;
};

}  // namespace

bool application_has_evidence(const ApplicationPrivacyEntry& entry) {
  if (entry.icon_path) return true;
  return std::any_of(entry.sources.begin(), entry.sources.end(), [](const ApplicationTraceSource& source) {
    return !source.paths.empty() || (source.native_trace != ApplicationTraceKind::None && source.item_count > 0);
  });
}

ApplicationTraceSource build_path_trace_source(std::string_view application_id, std::string_view label,
                                               ApplicationDataKind data_kind, std::span<const Path> candidates) {
  ApplicationTraceSource source;
  source.id = std::string(application_id) + ":" + std::string(application_data_kind_name(data_kind));
  source.label = label;
  source.paths =
      keep_candidates(candidates, [](const Path& path) { return path_is_present_and_not_reparse_point(path); });
  source.data_kind = data_kind;
  return source;
}

void add_code_editor_data_sources(ApplicationPrivacyEntry& entry, std::string_view application_id, const Path& data) {
  entry.sources.push_back(
      build_path_trace_source(application_id, "Application cache", cache, join_each(data, kEditorCacheFolders)));
  const std::array<Path, 1> logs_path = {data / "logs"};
  entry.sources.push_back(build_path_trace_source(application_id, "Application logs", logs, logs_path));
  const std::array<Path, 1> sessions_path = {data / "Session Storage"};
  entry.sources.push_back(build_path_trace_source(application_id, "Application sessions", sessions, sessions_path));
}

ApplicationTraceSource native_source_from(std::string_view application_id, std::string_view label,
                                          ApplicationDataKind data_kind, ApplicationTraceKind trace_kind,
                                          const std::expected<HistorySummary, PlatformError>& summary) {
  ApplicationTraceSource source;
  source.id = std::string(application_id) + ":" + std::string(application_data_kind_name(data_kind));
  source.label = label;
  source.data_kind = data_kind;
  source.native_trace = trace_kind;
  if (summary) {
    source.revision = summary->revision;
    source.item_count = summary->item_count;
  } else {
    source.revision = "unavailable";
    source.availability = availability_of(summary.error().code);
  }
  return source;
}

ApplicationTraceSource scan_native_application_source(const api::WindowsApi& windows, std::string_view application_id,
                                                      std::string_view label, ApplicationDataKind data_kind,
                                                      ApplicationTraceKind trace_kind) {
  return native_source_from(application_id, label, data_kind, trace_kind, read_native_summary(windows, trace_kind));
}

namespace {

// One build of the application catalog: the machine, its data and program folders and the entries
// found so far as members, each family of applications added by a method of its own.
class ApplicationPrivacyCatalogBuild {
 public:
  ApplicationPrivacyCatalogBuild(const api::WindowsApi& windows, const Path& local, const Path& roaming)
      : windows_(windows), local_(local), roaming_(roaming), programs_(windows_program_folders(windows)) {}

  std::vector<ApplicationPrivacyEntry> build() {
    add_code_editors();
    add_media_players();
    add_document_applications();
    add_office_applications();
    add_document_readers();
    add_optional_applications();
    add_vim();
    return std::move(catalog_);
  }

 private:
  // An application found by its program file, with one history the platform reads for it.
  ApplicationPrivacyEntry program_with_history(std::string_view id, std::string_view label,
                                               std::initializer_list<std::string_view> executables,
                                               std::span<const std::string_view> program_relative,
                                               std::string_view source_label, ApplicationDataKind kind,
                                               ApplicationTraceKind trace) const {
    auto entry = make_entry(id, label, executables, first_program_file(programs_, program_relative));
    entry.sources.push_back(scan_native_application_source(windows_, id, source_label, kind, trace));
    return entry;
  }

  void add_code_editors() {
    using enum ApplicationTraceKind;
    for (const auto& row : kEditors) {
      auto entry = make_entry(row.id, row.label, {row.executable},
                              code_editor_icon(local_, row.local_relative, row.program_relative, programs_));
      const Path data = roaming_ / Path(std::string(row.data_folder));
      add_code_editor_data_sources(entry, row.id, data);
      const Path history = join_relative(data, "User/History");
      if (row.id == "vscodium") {
        const std::array<Path, 1> history_path = {history};
        entry.sources.push_back(build_path_trace_source(row.id, "Editor local history", editor_history, history_path));
      } else if (row.id == "vscode") {
        auto summary = summarize_vscode_local_history(history);
        if (!summary) {
          base::log::warn(kCatalogLogTarget, "windows_vscode_history_scan_failed",
                          {{"code", platform::error::platform_error_code_name(summary.error().code)}});
        }
        entry.sources.push_back(
            native_source_from(row.id, "Editor local history", editor_history, CodeEditorLocalHistory, summary));
      }
      append_if_evident(catalog_, std::move(entry));
    }
  }

  void add_media_players() {
    using enum ApplicationTraceKind;
    {
      constexpr std::array<std::string_view, 1> kVlc = {"VideoLAN/VLC/vlc.exe"};
      append_if_evident(catalog_, program_with_history("vlc", "VLC", {"vlc.exe"}, kVlc, "Playback history",
                                                       playback_history, VlcPlaybackHistory));
    }
    {
      const Path database =
          join_relative(local_, "Packages/Microsoft.ZuneMusic_8wekyb3d8bbwe/LocalState/MediaPlayer.db");
      std::optional<Path> icon;
      if (const auto folder = find_packaged_app_install_folder(windows_, "Microsoft.ZuneMusic_")) {
        const Path list_icon = join_relative(*folder, "Assets/MediaPlayerAppList.png");
        if (is_existing_directory(list_icon.parent_path())) icon = list_icon;
      }
      if (!icon) icon = find_packaged_app_file(windows_, "Microsoft.ZuneMusic_", "Microsoft.Media.Player.exe");
      auto entry = make_entry("windows_media_player", "Media Player", {"Microsoft.Media.Player.exe", "Music.UI.exe"},
                              std::move(icon));
      entry.sources.push_back(scan_native_application_source(windows_, "windows_media_player", "Playback history",
                                                             playback_history, MediaPlayerPlaybackHistory));
      if (entry.icon_path || is_existing_file(database)) catalog_.push_back(std::move(entry));
    }
    {
      constexpr std::array<std::string_view, 2> kPot = {"DAUM/PotPlayer/PotPlayerMini64.exe",
                                                        "DAUM/PotPlayer/PotPlayerMini.exe"};
      append_if_evident(
          catalog_, program_with_history("potplayer", "PotPlayer", {"PotPlayerMini64.exe", "PotPlayerMini.exe"}, kPot,
                                         "Playback history", playback_history, PotPlayerPlaybackHistory));
    }
  }

  void add_document_applications() {
    using enum ApplicationTraceKind;
    {
      auto entry = make_entry("wps_office", "WPS Office",
                              {"wpsoffice.exe", "wps.exe", "et.exe", "wpp.exe", "wpspdf.exe", "wpscloudsvr.exe",
                               "wpscenter.exe", "promecefpluginhost.exe"},
                              wps_icon(local_, programs_));
      const Path data = join_relative(roaming_, "Kingsoft/office6");
      entry.sources.push_back(scan_native_application_source(windows_, "wps_office", "Recent documents",
                                                             recent_documents, WpsRecentDocuments));
      entry.sources.push_back(
          scan_native_application_source(windows_, "wps_office", "Recent folders", recent_paths, WpsRecentFolders));
      const std::array<Path, 1> cache_path = {data / "cache"};
      entry.sources.push_back(build_path_trace_source("wps_office", "Application cache", cache, cache_path));
      const std::array<Path, 1> log_path = {data / "log"};
      entry.sources.push_back(build_path_trace_source("wps_office", "Application logs", logs, log_path));
      append_if_evident(catalog_, std::move(entry));
    }
    {
      auto icon = find_packaged_app_file(windows_, "Microsoft.WindowsNotepad_", "Notepad/Notepad.exe");
      if (!icon) icon = system_executable_path(windows_, "notepad.exe");
      auto entry = make_entry("notepad", "Notepad", {"Notepad.exe"}, std::move(icon));
      entry.sources.push_back(
          scan_native_application_source(windows_, "notepad", "Open tabs and drafts", editor_history, NotepadOpenTabs));
      append_if_evident(catalog_, std::move(entry));
    }
    {
      auto icon = find_packaged_app_file(windows_, "Microsoft.Paint_", "PaintApp/mspaint.exe");
      if (!icon) icon = system_executable_path(windows_, "mspaint.exe");
      auto entry = make_entry("paint", "Paint", {"mspaint.exe"}, std::move(icon));
      entry.sources.push_back(scan_native_application_source(windows_, "paint", "Recent documents", recent_documents,
                                                             PaintRecentDocuments));
      append_if_evident(catalog_, std::move(entry));
    }
    {
      auto entry = make_entry("wordpad", "WordPad", {"wordpad.exe"}, system_executable_path(windows_, "write.exe"));
      entry.sources.push_back(scan_native_application_source(windows_, "wordpad", "Recent documents", recent_documents,
                                                             WordPadRecentDocuments));
      append_if_evident(catalog_, std::move(entry));
    }
  }

  void add_office_applications() {
    using enum ApplicationTraceKind;
    struct OfficeRow {
      std::string_view id;
      std::string_view label;
      std::string_view executable;
      std::array<std::string_view, 2> program_relative;
      std::array<ApplicationTraceKind, 3> kinds;
    };
    const std::array<OfficeRow, 3> office_rows = {{
        {"word",
         "Microsoft Word",
         "WINWORD.EXE",
         {"Microsoft Office/root/Office16/WINWORD.EXE", "Microsoft Office/Office16/WINWORD.EXE"},
         {WordRecentDocuments, WordRecentLocations, WordRecentSearches}},
        {"excel",
         "Microsoft Excel",
         "EXCEL.EXE",
         {"Microsoft Office/root/Office16/EXCEL.EXE", "Microsoft Office/Office16/EXCEL.EXE"},
         {ExcelRecentDocuments, ExcelRecentLocations, ExcelRecentSearches}},
        {"powerpoint",
         "Microsoft PowerPoint",
         "POWERPNT.EXE",
         {"Microsoft Office/root/Office16/POWERPNT.EXE", "Microsoft Office/Office16/POWERPNT.EXE"},
         {PowerPointRecentDocuments, PowerPointRecentLocations, PowerPointRecentSearches}},
    }};
    for (const auto& row : office_rows) {
      auto entry = make_entry(row.id, row.label, {row.executable}, first_program_file(programs_, row.program_relative));
      entry.sources.push_back(
          scan_native_application_source(windows_, row.id, "Recent documents", recent_documents, row.kinds[0]));
      entry.sources.push_back(
          scan_native_application_source(windows_, row.id, "Recent locations", recent_paths, row.kinds[1]));
      entry.sources.push_back(
          scan_native_application_source(windows_, row.id, "Recent searches", recent_searches, row.kinds[2]));
      append_if_evident(catalog_, std::move(entry));
    }
  }

  void add_document_readers() {
    using enum ApplicationTraceKind;
    {
      constexpr std::array<std::string_view, 2> kAcrobat = {"Adobe/Acrobat DC/Acrobat/Acrobat.exe",
                                                            "Adobe/Acrobat Reader DC/Reader/AcroRd32.exe"};
      auto entry = program_with_history("adobe_reader", "Adobe Acrobat Reader", {"Acrobat.exe", "AcroRd32.exe"},
                                        kAcrobat, "Recent documents", recent_documents, AcrobatReaderRecentDocuments);
      auto candidates = child_paths_with_name(join_relative(local_, "Adobe/Acrobat"), "Cache");
      if (local_.has_parent_path() && local_.parent_path() != local_) {
        for (auto& path :
             child_paths_with_name(join_relative(local_.parent_path(), "LocalLow/Adobe/Acrobat"), "Search")) {
          candidates.push_back(std::move(path));
        }
      }
      entry.sources.push_back(build_path_trace_source("adobe_reader", "Application cache", cache, candidates));
      append_if_evident(catalog_, std::move(entry));
    }
    {
      constexpr std::array<std::string_view, 2> kOpenOffice = {"OpenOffice 4/program/soffice.exe",
                                                               "OpenOffice.org 3/program/soffice.exe"};
      auto entry = make_entry("openoffice", "Apache OpenOffice", {"soffice.exe", "soffice.bin"},
                              first_program_file(programs_, kOpenOffice));
      std::vector<Path> candidates;
      for (const auto version : {"OpenOffice.org/4", "OpenOffice.org/3"}) {
        const Path user = join_relative(join_relative(roaming_, version), "user/registry");
        candidates.push_back(join_relative(user, "data/org/openoffice/Office/Histories.xcu"));
        candidates.push_back(join_relative(user, "cache/org.openoffice.Office.Histories.dat"));
        candidates.push_back(join_relative(user, "cache/org.openoffice.Office.Common.dat"));
      }
      entry.sources.push_back(build_path_trace_source("openoffice", "Recent documents", recent_documents, candidates));
      append_if_evident(catalog_, std::move(entry));
    }
  }

  void add_optional_applications() {
    using enum ApplicationTraceKind;
    // The applications whose registry histories the clears and readers know but
    // that the families above leave out.
    const std::array<OptionalApplication, 6> rows = {{
        {"remote_desktop",
         "Remote Desktop Connection",
         {"mstsc.exe"},
         {},
         "mstsc.exe",
         recent_connections,
         "Recent connections",
         RemoteDesktopConnections},
        {"seven_zip",
         "7-Zip",
         {"7zFM.exe", "7zG.exe"},
         {"7-Zip/7zFM.exe"},
         {},
         recent_paths,
         "Recent archives and folders",
         SevenZipHistory},
        {"teamviewer",
         "TeamViewer",
         {"TeamViewer.exe"},
         {"TeamViewer/TeamViewer.exe"},
         {},
         recent_connections,
         "Recent connections",
         TeamViewerConnections},
        {"tortoisesvn",
         "TortoiseSVN",
         {"TortoiseProc.exe"},
         {"TortoiseSVN/bin/TortoiseProc.exe"},
         {},
         recent_paths,
         "Recent repositories and messages",
         TortoiseSvnHistory},
        {"winrar",
         "WinRAR",
         {"WinRAR.exe"},
         {"WinRAR/WinRAR.exe"},
         {},
         recent_documents,
         "Recent archives",
         WinRarHistory},
        {"winzip",
         "WinZip",
         {"winzip64.exe", "winzip32.exe"},
         {"WinZip/winzip64.exe", "WinZip/winzip32.exe"},
         {},
         recent_documents,
         "Recent archives",
         WinZipHistory},
    }};
    for (const auto& row : rows) add_optional_application(row);
  }

  void add_optional_application(const OptionalApplication& row) {
    std::optional<Path> icon;
    if (row.program_relative.size() == 0) {
      icon = system_executable_path(windows_, row.system_file);
    } else {
      icon = first_program_file(
          programs_, std::span<const std::string_view>(row.program_relative.begin(), row.program_relative.size()));
    }
    auto entry = make_entry(row.id, row.label, row.executables, std::move(icon));
    entry.sources.push_back(
        scan_native_application_source(windows_, row.id, row.source_label, row.data_kind, row.trace));
    append_if_evident(catalog_, std::move(entry));
  }

  void add_vim() {
    if (const auto profile = windows_known_folder(windows_, api::KnownFolder::Profile)) {
      constexpr std::array<std::string_view, 2> kVim = {"Vim/vim91/gvim.exe", "Vim/vim90/gvim.exe"};
      auto entry = make_entry("vim", "Vim", {"vim.exe", "gvim.exe"}, first_program_file(programs_, kVim));
      const std::array<Path, 1> viminfo = {*profile / "_viminfo"};
      entry.sources.push_back(build_path_trace_source("vim", "Editor local history", editor_history, viminfo));
      append_if_evident(catalog_, std::move(entry));
    }
  }

  const api::WindowsApi& windows_;
  const Path& local_;
  const Path& roaming_;
  const ProgramFolders programs_;
  std::vector<ApplicationPrivacyEntry> catalog_;
};

}  // namespace

std::vector<ApplicationPrivacyEntry> build_application_privacy_catalog(const api::WindowsApi& windows,
                                                                       const Path& local, const Path& roaming) {
  return ApplicationPrivacyCatalogBuild(windows, local, roaming).build();
}

std::expected<bool, PlatformError> clear_application_privacy_traces(const api::WindowsApi& windows,
                                                                    ApplicationTraceKind kind,
                                                                    const TraceDeleter& deleter) {
  if (auto packaged = clear_packaged_app_history(windows, kind, deleter)) return std::move(*packaged);
  if (auto media = clear_media_player_history(windows, kind)) return std::move(*media);
  if (kind == ApplicationTraceKind::CodeEditorLocalHistory) {
    const auto roaming = windows_known_folder(windows, api::KnownFolder::RoamingAppData);
    if (!roaming) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidPath, "roaming application data directory is unavailable"));
    }
    return clear_vscode_local_history(join_relative(*roaming, "Code/User/History"), deleter);
  }
  const auto table = registry_trace_table(kind);
  if (auto office = office_kind(kind)) {
    auto registry = clear_application_registry_traces(windows, table);
    if (!registry) return std::unexpected(registry.error());
    auto folder = office_local_data_directory(windows);
    if (!folder) {
      auto error = folder.error();
      error.mutation_state = MutationState::MayHaveChanged;
      return std::unexpected(std::move(error));
    }
    auto cache = clear_office_recent_item_cache(*folder, office->application, office->places, deleter);
    if (!cache) {
      auto error = cache.error();
      error.mutation_state = MutationState::MayHaveChanged;
      return std::unexpected(std::move(error));
    }
    return *registry && *cache;
  }
  if (!table.empty()) return clear_application_registry_traces(windows, table);
  return true;
}

std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_application_privacy_details(
    const api::WindowsApi& windows, ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) {
  if (auto packaged = read_packaged_app_history_details(windows, kind, offset, limit)) return std::move(*packaged);
  if (auto media = read_media_player_history_details(windows, kind, offset, limit)) return std::move(*media);
  if (kind == ApplicationTraceKind::CodeEditorLocalHistory) {
    const auto roaming = windows_known_folder(windows, api::KnownFolder::RoamingAppData);
    if (!roaming) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidPath, "roaming application data directory is unavailable"));
    }
    return read_vscode_local_history_details(join_relative(*roaming, "Code/User/History"), offset, limit);
  }
  if (auto office = office_kind(kind)) {
    auto folder = office_local_data_directory(windows);
    if (!folder) return std::unexpected(folder.error());
    auto cache = list_office_recent_item_cache(*folder, office->application, office->places);
    if (!cache) return std::unexpected(cache.error());
    if (!cache->items.empty()) return page_history_detail_rows(cache->items, offset, limit);
  }
  return read_application_registry_details(windows, registry_trace_table(kind), offset, limit);
}

}  // namespace quillmere::core::privacy
