#include <array>

#include "core/privacy/application_catalog.h"
#include "core/privacy/browser_profiles.h"
#include "core/privacy/privacy_platform.h"
#include "core/privacy/registry_traces.h"
#include "core/privacy/system_sources.h"
#include "core/privacy/windows_folders.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;

namespace {

struct WindowsBrowserRow {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> local_candidates;
  std::vector<std::string_view> program_relative;
  std::vector<std::string> process_names;
};

std::optional<Path> browser_executable(const Path& local, const WindowsBrowserRow& row,
                                       const ProgramFolders& programs) {
  if (row.local_candidates.size() == 1) {
    return find_program_executable(join_relative(local, row.local_candidates.front()), row.program_relative.front(),
                                   programs);
  }
  return find_first_program_file(join_each(local, row.local_candidates), row.program_relative, programs);
}

std::expected<std::optional<Path>, PlatformError> recent_folder(const api::WindowsApi& windows) {
  if (windows.system == nullptr) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::OperationFailed, "Windows Recent Items lookup failed code=-2147467259"));
  }
  const auto path = windows.system->known_folder_path(api::KnownFolder::Recent);
  if (!path) {
    return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed,
                                       "Windows Recent Items lookup failed code=" + std::to_string(path.error())));
  }
  return windows.paths == nullptr ? std::nullopt : windows.paths->to_host(*path);
}

struct RegistryHistoryRow {
  std::string_view id;
  std::string_view label;
  SystemPrivacySourceKind kind;
};

}  // namespace

std::expected<PrivacySourceInventory, PlatformError> scan_windows_privacy_sources(const api::WindowsApi& windows,
                                                                                  const CancellationProbe& probe) {
  const auto local = windows_known_folder(windows, api::KnownFolder::LocalAppData);
  if (!local)
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "local application data directory is unavailable"));
  const auto roaming = windows_known_folder(windows, api::KnownFolder::RoamingAppData);
  if (!roaming) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "roaming application data directory is unavailable"));
  }
  const std::array<Path, 2> opera_dirs = {join_relative(*roaming, "Opera Software/Opera Stable"),
                                          join_relative(*local, "Opera Software/Opera Stable")};
  const std::array<Path, 3> safe_dirs = {join_relative(*local, "360Chrome/Chrome/User Data"),
                                         join_relative(*local, "360ChromeX/Chrome/User Data"),
                                         join_relative(*roaming, "360se6/User Data")};
  const std::array<Path, 3> qq_dirs = {join_relative(*local, "Tencent/QQBrowser/User Data"),
                                       join_relative(*local, "QQBrowser/User Data"),
                                       join_relative(*roaming, "Tencent/QQBrowser/User Data")};
  const ProgramFolders programs = windows_program_folders(windows);
  const std::array<std::pair<WindowsBrowserRow, Path>, 9> chromium_rows = {{
      {{"chrome",
        "Google Chrome",
        {"Google/Chrome/Application/chrome.exe"},
        {"Google/Chrome/Application/chrome.exe"},
        {"chrome.exe"}},
       join_relative(*local, "Google/Chrome/User Data")},
      {{"edge",
        "Microsoft Edge",
        {"Microsoft/Edge/Application/msedge.exe"},
        {"Microsoft/Edge/Application/msedge.exe"},
        {"msedge.exe"}},
       join_relative(*local, "Microsoft/Edge/User Data")},
      {{"brave",
        "Brave",
        {"BraveSoftware/Brave-Browser/Application/brave.exe"},
        {"BraveSoftware/Brave-Browser/Application/brave.exe"},
        {"brave.exe"}},
       join_relative(*local, "BraveSoftware/Brave-Browser/User Data")},
      {{"opera", "Opera", {"Programs/Opera/opera.exe"}, {"Opera/opera.exe"}, {"opera.exe"}},
       choose_browser_directory(opera_dirs)},
      {{"360_safe_browser",
        "360 Safe Browser",
        {"360Chrome/Chrome/Application/360chrome.exe", "360ChromeX/Chrome/Application/360ChromeX.exe"},
        {"360/360Chrome/Chrome/Application/360chrome.exe", "360/360ChromeX/Chrome/Application/360ChromeX.exe"},
        {"360chrome.exe", "360ChromeX.exe"}},
       choose_browser_directory(safe_dirs)},
      {{"qq_browser",
        "QQ Browser",
        {"Tencent/QQBrowser/Application/QQBrowser.exe", "Tencent/QQBrowser/QQBrowser.exe",
         "QQBrowser/Application/QQBrowser.exe"},
        {"Tencent/QQBrowser/QQBrowser.exe", "Tencent/QQBrowser/Application/QQBrowser.exe"},
        {"qqbrowser.exe"}},
       choose_browser_directory(qq_dirs)},
      {{"yandex",
        "Yandex Browser",
        {"Yandex/YandexBrowser/Application/browser.exe"},
        {"Yandex/YandexBrowser/Application/browser.exe"},
        {"browser.exe"}},
       join_relative(*local, "Yandex/YandexBrowser/User Data")},
      {{"vivaldi",
        "Vivaldi",
        {"Vivaldi/Application/vivaldi.exe"},
        {"Vivaldi/Application/vivaldi.exe"},
        {"vivaldi.exe"}},
       join_relative(*local, "Vivaldi/User Data")},
      {{"chromium",
        "Chromium",
        {"Chromium/Application/chrome.exe"},
        {"Chromium/Application/chrome.exe"},
        {"chrome.exe"}},
       join_relative(*local, "Chromium/User Data")},
  }};

  PrivacySourceInventory inventory;
  for (const auto& [row, data_directory] : chromium_rows) {
    ChromiumBrowserLayout layout{std::string(row.id), std::string(row.label),
                                 data_directory,      browser_executable(*local, row, programs),
                                 row.process_names,   std::nullopt};
    auto browser = scan_chromium_browser(layout, probe);
    if (!browser) return std::unexpected(browser.error());
    if (browser->executable_path) browser->program_files = {*browser->executable_path};
    inventory.browsers.push_back(std::move(*browser));
  }
  {
    const WindowsBrowserRow firefox{
        "firefox", "Firefox", {"Mozilla Firefox/firefox.exe"}, {"Mozilla Firefox/firefox.exe"}, {"firefox.exe"}};
    const Path profiles = join_relative(*roaming, "Mozilla/Firefox/Profiles");
    FirefoxBrowserLayout layout{profiles,
                                profiles.parent_path() / "profiles.ini",
                                browser_executable(*local, firefox, programs),
                                firefox.process_names,
                                [windows] {
                                  auto cache_local = windows_known_folder(windows, api::KnownFolder::LocalAppData);
                                  if (!cache_local) return std::optional<Path>{};
                                  return std::optional<Path>(join_relative(*cache_local, "Mozilla/Firefox/Profiles"));
                                },
                                false};
    auto browser = scan_firefox_browser(layout, probe);
    if (!browser) return std::unexpected(browser.error());
    if (browser->executable_path) browser->program_files = {*browser->executable_path};
    inventory.browsers.push_back(std::move(*browser));
  }

  auto recent = recent_folder(windows);
  if (!recent) return std::unexpected(recent.error());

  using enum SystemPrivacySourceKind;
  inventory.system_sources.push_back(scan_current_clipboard_source(windows));
  inventory.system_sources.push_back(scan_clipboard_history_source(windows));
  inventory.system_sources.push_back(scan_recent_document_history(windows, *recent));
  if (auto jump_lists = scan_jump_list_source(*roaming)) inventory.system_sources.push_back(std::move(*jump_lists));
  const auto profile = windows_known_folder(windows, api::KnownFolder::Profile);
  const auto shell_candidates = windows_shell_history_candidates(*roaming, profile);
  if (auto shell = scan_shell_history_source(shell_candidates)) inventory.system_sources.push_back(std::move(*shell));
  constexpr std::array<RegistryHistoryRow, 6> kHistories = {{
      {"run_dialog_history", "Run dialog history", RunDialogHistory},
      {"file_dialog_history", "File dialog history", FileDialogHistory},
      {"explorer_search_history", "File Explorer search history", SystemSearchHistory},
      {"explorer_path_history", "File Explorer path history", ExplorerPathHistory},
      {"application_usage_history", "Application usage history", ApplicationUsageHistory},
      {"network_connection_history", "Network location history", NetworkConnectionHistory},
  }};
  for (const auto& row : kHistories) {
    inventory.system_sources.push_back(scan_registry_history_source(windows, row.id, row.label, row.kind));
  }
  inventory.system_sources.push_back(scan_folder_view_history(windows));
  inventory.system_sources.push_back(
      scan_registry_history_source(windows, "printer_history", "Printer connection history", PrinterHistory));

  inventory.applications = build_application_privacy_catalog(windows, *local, *roaming);
  return inventory;
}

namespace {

class WindowsPrivacySources final : public PrivacySourcePlatform {
 public:
  explicit WindowsPrivacySources(const api::WindowsApi& machine) : windows(machine) {}

  std::expected<PrivacySourceInventory, PlatformError> scan_privacy_traces(
      const CancellationProbe& probe) const override {
    return scan_windows_privacy_sources(windows, probe);
  }
  std::expected<bool, PlatformError> clear_system_privacy_traces(SystemPrivacySourceKind kind) const override {
    return clear_windows_system_privacy_source(windows, kind);
  }
  std::expected<bool, PlatformError> clear_application_traces(ApplicationTraceKind kind,
                                                              const TraceDeleter& deleter) const override {
    return clear_application_privacy_traces(windows, kind, deleter);
  }
  std::expected<std::optional<std::string>, PlatformError> privacy_sources_revision(
      SystemPrivacySourceKind kind) const override {
    return read_recent_documents_registry_revision(windows, kind);
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
      SystemPrivacySourceKind kind, std::uint64_t offset, std::uint32_t limit) const override {
    return privacy::read_privacy_registry_details(windows, kind, offset, limit);
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_recent_item_details(
      ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) const override {
    return read_application_privacy_details(windows, kind, offset, limit);
  }
  std::optional<std::string> shown_path(const Path& host_path) const override {
    return windows.paths == nullptr ? std::nullopt : windows.paths->to_windows(host_path);
  }

 private:
  api::WindowsApi windows;
};

}  // namespace

std::unique_ptr<PrivacySourcePlatform> windows_privacy_sources(const api::WindowsApi& windows) {
  return std::make_unique<WindowsPrivacySources>(windows);
}

}  // namespace quillmere::core::privacy
