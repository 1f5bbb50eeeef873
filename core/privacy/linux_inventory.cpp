#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/privacy/application_catalog.h"
#include "core/privacy/browser_processes.h"
#include "core/privacy/browser_profiles.h"
#include "core/privacy/editor_history.h"
#include "core/privacy/media_history.h"
#include "core/privacy/privacy_platform.h"
#include "core/privacy/recent_files.h"
#include "core/privacy/system_sources.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"

namespace quillmere::core::privacy {

namespace {

// Where the browsers of the Windows table keep their data on Linux: their
// documented configuration and cache folder names. 360 Safe Browser and QQ
// Browser have no Linux build, so they have no data folder here.
struct LinuxBrowserRow {
  std::string_view id;
  std::string_view label;
  std::string_view config_folder;  // below the configuration and cache homes; empty: none on Linux
  std::vector<std::string_view> executables;
  std::vector<std::string> process_names;
  // The browser's own program file below a library folder, where its launcher is a script.
  std::vector<std::string_view> library_files = {};
};

// Every installed copy of the launchers and library files, as the program files their processes run.
std::vector<Path> browser_program_files(const LinuxPrivacyFolders& folders, std::span<const std::string_view> launchers,
                                        std::span<const std::string_view> library_files) {
  std::vector<Path> candidates;
  for (const auto name : launchers) {
    const Path candidate(name);
    if (candidate.is_absolute()) {
      candidates.push_back(candidate);
      continue;
    }
    for (const auto& folder : folders.program_folders) candidates.push_back(folder / candidate);
  }
  for (const auto relative : library_files) {
    for (const auto& folder : folders.library_folders) candidates.push_back(join_relative(folder, relative));
  }
  return resolve_program_files(candidates);
}

std::optional<Path> first_installed(const LinuxPrivacyFolders& folders, std::span<const std::string_view> names) {
  for (const auto name : names) {
    const Path candidate(name);
    if (candidate.is_absolute()) {
      if (is_existing_file(candidate)) return candidate;
      continue;
    }
    for (const auto& folder : folders.program_folders) {
      auto path = folder / candidate;
      if (is_existing_file(path)) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The history file zsh's rc file sets, read as text (a link to the file is followed, as zsh does;
// anything but a regular file of bounded size is not read). Only this account's rc file steers the
// scan, and only to a file of this account.
std::optional<Path> zsh_history_file(const LinuxPrivacyFolders& folders) {
  if (!folders.zsh_folder) return std::nullopt;
  const auto account = platform::host::current_user_id();
  const Path rc = *folders.zsh_folder / ".zshrc";
  const auto status = platform::host::status(rc);
  if (!status || !status->is_regular_file() || status->size > kShellRcLimit || status->owner_uid != account) {
    return std::nullopt;
  }
  const auto text = platform::host::read_file_bounded(rc, kShellRcLimit);
  if (!text || !*text) return std::nullopt;
  auto named = zsh_history_file_from_rc(**text, folders.home);
  if (!named) return std::nullopt;
  const auto file = own_metadata(*named);
  if (file && file->owner_uid != account) return std::nullopt;
  return named;
}

Path code_history(const LinuxPrivacyFolders& folders) {
  return join_relative(folders.config_home, "Code/User/History");
}
Path vlc_settings(const LinuxPrivacyFolders& folders) {
  return join_relative(folders.config_home, "vlc/vlc-qt-interface.conf");
}

std::vector<ApplicationPrivacyEntry> build_linux_catalog(const LinuxPrivacyFolders& folders) {
  using enum ApplicationDataKind;
  std::vector<ApplicationPrivacyEntry> catalog;
  auto append = [&](ApplicationPrivacyEntry entry) {
    if (application_has_evidence(entry)) catalog.push_back(std::move(entry));
  };
  struct EditorRow {
    std::string_view id;
    std::string_view label;
    std::string_view data_folder;
    std::array<std::string_view, 2> executables;
    std::string_view process;
  };
  const std::array<EditorRow, 3> editors = {{
      {"vscode", "Visual Studio Code", "Code", {"code", "/usr/share/code/code"}, "code"},
      {"vscodium", "VSCodium", "VSCodium", {"codium", "/usr/share/codium/codium"}, "codium"},
      {"obsidian", "Obsidian", "obsidian", {"obsidian", "/opt/Obsidian/obsidian"}, "obsidian"},
  }};
  for (const auto& row : editors) {
    ApplicationPrivacyEntry entry{std::string(row.id),
                                  std::string(row.label),
                                  {std::string(row.process)},
                                  first_installed(folders, row.executables),
                                  {}};
    const Path data = folders.config_home / Path(std::string(row.data_folder));
    add_code_editor_data_sources(entry, row.id, data);
    if (row.id == "vscode") {
      entry.sources.push_back(native_source_from(
          row.id, "Editor local history", editor_history, ApplicationTraceKind::CodeEditorLocalHistory,
          summarize_vscode_local_history(code_history(folders), LocationStyle::posix)));
    } else if (row.id == "vscodium") {
      const std::array<Path, 1> history = {join_relative(data, "User/History")};
      entry.sources.push_back(build_path_trace_source(row.id, "Editor local history", editor_history, history));
    }
    append(std::move(entry));
  }
  {
    constexpr std::array<std::string_view, 1> kVlc = {"vlc"};
    ApplicationPrivacyEntry entry{"vlc", "VLC", {"vlc"}, first_installed(folders, kVlc), {}};
    auto listing = list_vlc_history(vlc_settings(folders), LocationStyle::posix);
    std::expected<HistorySummary, PlatformError> summary =
        listing ? std::expected<HistorySummary, PlatformError>(HistorySummary{listing->revision, listing->items.size()})
                : std::unexpected(listing.error());
    entry.sources.push_back(native_source_from("vlc", "Playback history", playback_history,
                                               ApplicationTraceKind::VlcPlaybackHistory, summary));
    append(std::move(entry));
  }
  {
    constexpr std::array<std::string_view, 2> kVim = {"vim", "gvim"};
    ApplicationPrivacyEntry entry{"vim", "Vim", {"vim", "gvim"}, first_installed(folders, kVim), {}};
    const std::array<Path, 1> viminfo = {folders.home / ".viminfo"};
    entry.sources.push_back(build_path_trace_source("vim", "Editor local history", editor_history, viminfo));
    append(std::move(entry));
  }
  return catalog;
}

}  // namespace

std::optional<LinuxPrivacyFolders> linux_privacy_folders_from_environment() {
  const auto home = environment_text("HOME");
  if (!home) return std::nullopt;
  LinuxPrivacyFolders folders;
  folders.home = *home;
  auto xdg = [&](const char* name, std::string_view fallback) {
    const auto value = environment_text(name);
    return value && Path(*value).is_absolute() ? Path(*value) : join_relative(folders.home, fallback);
  };
  folders.config_home = xdg("XDG_CONFIG_HOME", ".config");
  folders.cache_home = xdg("XDG_CACHE_HOME", ".cache");
  folders.data_home = xdg("XDG_DATA_HOME", ".local/share");
  if (const auto histfile = environment_text("HISTFILE"); histfile && Path(*histfile).is_absolute()) {
    folders.history_files.emplace_back(*histfile);
  }
  folders.zsh_folder = folders.home;
  if (const auto zdotdir = environment_text("ZDOTDIR"); zdotdir && Path(*zdotdir).is_absolute()) {
    folders.history_files.push_back(Path(*zdotdir) / ".zsh_history");
    folders.zsh_folder = Path(*zdotdir);
  }
  return folders;
}

std::expected<PrivacySourceInventory, PlatformError> scan_linux_privacy_sources(const LinuxPrivacyFolders& folders,
                                                                                const CancellationProbe& probe) {
  const std::array<LinuxBrowserRow, 9> chromium_rows = {{
      {"chrome", "Google Chrome", "google-chrome", {"google-chrome", "/opt/google/chrome/chrome"}, {"chrome"}},
      {"edge", "Microsoft Edge", "microsoft-edge", {"microsoft-edge", "/opt/microsoft/msedge/msedge"}, {"msedge"}},
      {"brave", "Brave", "BraveSoftware/Brave-Browser", {"brave-browser", "/opt/brave.com/brave/brave"}, {"brave"}},
      {"opera", "Opera", "opera", {"opera"}, {"opera"}},
      {"360_safe_browser", "360 Safe Browser", "", {}, {"360chrome"}},
      {"qq_browser", "QQ Browser", "", {}, {"qqbrowser"}},
      {"yandex", "Yandex Browser", "yandex-browser", {"yandex-browser"}, {"yandex_browser"}},
      {"vivaldi", "Vivaldi", "vivaldi", {"vivaldi"}, {"vivaldi-bin"}},
      {"chromium",
       "Chromium",
       "chromium",
       {"chromium", "chromium-browser"},
       {"chromium"},
       {"chromium/chromium", "chromium-browser/chromium-browser"}},
  }};
  PrivacySourceInventory inventory;
  for (const auto& row : chromium_rows) {
    ChromiumBrowserLayout layout{
        std::string(row.id), std::string(row.label), {}, first_installed(folders, row.executables), row.process_names,
        std::nullopt};
    if (!row.config_folder.empty()) {
      layout.data_directory = join_relative(folders.config_home, row.config_folder);
      layout.cache_root = join_relative(folders.cache_home, row.config_folder);
    }
    auto browser =
        layout.data_directory.empty()
            ? std::expected<BrowserPrivacySource, PlatformError>(BrowserPrivacySource{
                  layout.id, layout.label, layout.process_names, {}, layout.executable, BrowserFamily::Chromium, {}})
            : scan_chromium_browser(layout, probe);
    if (!browser) return std::unexpected(browser.error());
    browser->program_files = browser_program_files(folders, row.executables, row.library_files);
    inventory.browsers.push_back(std::move(*browser));
  }
  {
    constexpr std::array<std::string_view, 2> kFirefox = {"firefox", "firefox-esr"};
    const Path cache_root = join_relative(folders.cache_home, "mozilla/firefox");
    // Newer releases start a new home's first profile below the configuration home; older ones, and
    // every home they made, keep theirs in ~/.mozilla. Both are read, each with its own lists.
    const std::array<Path, 2> roots = {folders.home / ".mozilla" / "firefox",
                                       join_relative(folders.config_home, "mozilla/firefox")};
    std::optional<BrowserPrivacySource> merged;
    for (const auto& profiles : roots) {
      FirefoxBrowserLayout layout{profiles,
                                  profiles / "profiles.ini",
                                  first_installed(folders, kFirefox),
                                  {"firefox", "firefox-esr"},
                                  [cache_root] { return std::optional<Path>(cache_root); },
                                  true};
      auto found = scan_firefox_browser(layout, probe);
      if (!found) return std::unexpected(found.error());
      if (!merged) {
        merged = std::move(*found);
        continue;
      }
      for (auto& profile : found->profiles) {
        std::error_code ec;
        const bool known = std::ranges::any_of(merged->profiles, [&](const BrowserPrivacyProfile& kept) {
          return std::filesystem::equivalent(kept.directory, profile.directory, ec);
        });
        if (known) continue;
        if (std::ranges::any_of(merged->profiles, [&](const auto& kept) { return kept.id == profile.id; })) {
          profile.id = "firefox:config:" + profile.id.substr(std::string_view("firefox:").size());
        }
        merged->profiles.push_back(std::move(profile));
      }
    }
    auto browser = std::move(merged);
    constexpr std::array<std::string_view, 2> kFirefoxLibraryFiles = {"firefox-esr/firefox-esr", "firefox/firefox"};
    browser->program_files = browser_program_files(folders, kFirefox, kFirefoxLibraryFiles);
    inventory.browsers.push_back(std::move(*browser));
  }
  auto named = folders.history_files;
  if (auto zsh = zsh_history_file(folders)) named.push_back(std::move(*zsh));
  const auto candidates = linux_shell_history_candidates(folders.home, folders.data_home, named);
  if (auto shell = scan_shell_history_source(candidates)) inventory.system_sources.push_back(std::move(*shell));
  if (auto recent = scan_recently_used_source(recently_used_file(folders.data_home))) {
    inventory.system_sources.push_back(std::move(*recent));
  }
  inventory.applications = build_linux_catalog(folders);
  return inventory;
}

namespace {

class LinuxPrivacySources final : public PrivacySourcePlatform {
 public:
  explicit LinuxPrivacySources(LinuxPrivacyFolders folders) : folders_(std::move(folders)) {}

  std::expected<PrivacySourceInventory, PlatformError> scan_privacy_traces(
      const CancellationProbe& probe) const override {
    return scan_linux_privacy_sources(folders_, probe);
  }
  std::expected<bool, PlatformError> clear_system_privacy_traces(SystemPrivacySourceKind kind) const override {
    if (kind == SystemPrivacySourceKind::ShellHistory) {
      return std::unexpected(fixed_error(PlatformErrorCode::Unsupported,
                                         "file-backed privacy traces are cleared through the Core safety boundary"));
    }
    if (kind == SystemPrivacySourceKind::RecentDocumentHistory) {
      return clear_recently_used(recently_used_file(folders_.data_home));
    }
    return std::unexpected(fixed_error(PlatformErrorCode::Unsupported, "this privacy source does not exist on Linux"));
  }
  std::expected<bool, PlatformError> clear_application_traces(ApplicationTraceKind kind,
                                                              const TraceDeleter& deleter) const override {
    if (kind == ApplicationTraceKind::CodeEditorLocalHistory) {
      return clear_vscode_local_history(code_history(folders_), deleter, LocationStyle::posix);
    }
    if (kind == ApplicationTraceKind::VlcPlaybackHistory) {
      return clear_vlc_history(vlc_settings(folders_), LocationStyle::posix);
    }
    return true;
  }
  std::expected<std::optional<std::string>, PlatformError> privacy_sources_revision(
      SystemPrivacySourceKind) const override {
    return std::optional<std::string>{};
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
      SystemPrivacySourceKind kind, std::uint64_t offset, std::uint32_t limit) const override {
    if (kind == SystemPrivacySourceKind::RecentDocumentHistory) {
      auto listing = list_recently_used(recently_used_file(folders_.data_home));
      if (!listing) return std::unexpected(listing.error());
      return page_history_detail_rows(listing->items, offset, limit);
    }
    return std::vector<PlatformPrivacyDetailRow>{};
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_recent_item_details(
      ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) const override {
    if (kind == ApplicationTraceKind::CodeEditorLocalHistory) {
      return read_vscode_local_history_details(code_history(folders_), offset, limit, LocationStyle::posix);
    }
    if (kind == ApplicationTraceKind::VlcPlaybackHistory) {
      auto listing = list_vlc_history(vlc_settings(folders_), LocationStyle::posix);
      if (!listing) return std::unexpected(listing.error());
      return page_history_detail_rows(listing->items, offset, limit);
    }
    return std::vector<PlatformPrivacyDetailRow>{};
  }

 private:
  LinuxPrivacyFolders folders_;
};

}  // namespace

std::unique_ptr<PrivacySourcePlatform> linux_privacy_sources(LinuxPrivacyFolders folders) {
  return std::make_unique<LinuxPrivacySources>(std::move(folders));
}

}  // namespace quillmere::core::privacy
