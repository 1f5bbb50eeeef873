#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/privacy/privacy_platform.h"
#include "core/privacy/privacy_test_support.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/world.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
namespace api = platform::windows::api;
using Json = nlohmann::ordered_json;

// Paths are written as the Windows paths they stand for, so the result does not depend on
// where the test machine lives.
class GoldenWriter {
 public:
  explicit GoldenWriter(const api::WindowsPathMapper* mapper, Path home = {})
      : mapper_(mapper), home_(std::move(home)) {}

  [[nodiscard]] Json path(const Path& host) const {
    if (mapper_ != nullptr) {
      if (auto windows = mapper_->to_windows(host)) return *windows;
    }
    const auto relative = host.lexically_relative(home_);
    return relative.empty() || relative.native().starts_with("..") ? host.string() : "~/" + relative.string();
  }
  [[nodiscard]] Json optional(const std::optional<Path>& value) const { return value ? path(*value) : Json(); }
  [[nodiscard]] Json paths(const std::vector<Path>& values) const {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(path(value));
    return out;
  }

  [[nodiscard]] Json inventory(const PrivacySourceInventory& inventory) const {
    Json browsers = Json::array();
    for (const auto& browser : inventory.browsers) {
      Json profiles = Json::array();
      for (const auto& p : browser.profiles) {
        profiles.push_back({{"id", p.id},
                            {"name", p.name},
                            {"directory", path(p.directory)},
                            {"history", optional(p.history_database)},
                            {"cookies", optional(p.cookie_database)},
                            {"passwords", optional(p.password_store)},
                            {"formData", optional(p.form_data_database)},
                            {"permissions", optional(p.permission_store)},
                            {"topSites", optional(p.top_sites_database)},
                            {"shortcuts", optional(p.shortcuts_database)},
                            {"favicons", optional(p.favicon_database)},
                            {"sessions", paths(p.session_paths)},
                            {"siteStorage", paths(p.site_storage_paths)},
                            {"caches", paths(p.cache_paths)}});
      }
      browsers.push_back({{"id", browser.id},
                          {"label", browser.label},
                          {"processNames", browser.process_names},
                          {"executable", optional(browser.executable_path)},
                          {"family", browser_family_name(browser.family)},
                          {"profiles", std::move(profiles)}});
    }
    Json system = Json::array();
    for (const auto& s : inventory.system_sources) {
      system.push_back({{"id", s.id},
                        {"label", s.label},
                        {"kind", system_privacy_source_kind_name(s.kind)},
                        {"paths", paths(s.paths)},
                        {"revision", revision(s.revision)},
                        {"itemCount", s.item_count},
                        {"allTimeOnly", s.all_time_only},
                        {"supported", s.supported}});
    }
    Json applications = Json::array();
    for (const auto& a : inventory.applications) {
      Json sources = Json::array();
      for (const auto& s : a.sources) {
        sources.push_back({{"id", s.id},
                           {"label", s.label},
                           {"paths", paths(s.paths)},
                           {"revision", revision(s.revision)},
                           {"itemCount", s.item_count},
                           {"availability", source_availability_name(s.availability)},
                           {"dataKind", privacy_data_kind_name(s.data_kind)},
                           {"nativeTrace", application_trace_kind_name(s.native_trace)}});
      }
      applications.push_back({{"id", a.id},
                              {"label", a.label},
                              {"executables", a.executables},
                              {"icon", optional(a.icon_path)},
                              {"sources", std::move(sources)}});
    }
    return {{"browsers", std::move(browsers)},
            {"systemSources", std::move(system)},
            {"applications", std::move(applications)}};
  }

 private:
  // Digests are checked by the readers' own tests; here only their form and prefix.
  static Json revision(const std::string& text) {
    const auto colon = text.find(':');
    if (text.size() == 64) return "<digest>";
    if (colon != std::string::npos && text.size() - colon - 1 == 64) return text.substr(0, colon + 1) + "<digest>";
    return text;
  }

  const api::WindowsPathMapper* mapper_;
  Path home_;
};

void compare_with_golden(const Json& actual, const Path& golden_file) {
  if (std::getenv("QUILLMERE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_file) << actual.dump(1) << "\n";
  }
  std::ifstream in(golden_file);
  ASSERT_TRUE(in) << golden_file;
  const Json expected = Json::parse(in);
  EXPECT_EQ(actual, expected) << actual.dump(1);
}

class WindowsPrivacyInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Media Player database is made by its own statements, as the player would.
    const auto database = machine_.host(
        "C:\\Users\\standin\\AppData\\Local\\Packages\\Microsoft.ZuneMusic_8wekyb3d8bbwe"
        "\\LocalState\\MediaPlayer.db");
    fs::create_directories(database.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(
        db,
        "CREATE TABLE File(Id INTEGER PRIMARY KEY, Uri TEXT);"
        "CREATE TABLE RecentlyPlayed(Id INTEGER PRIMARY KEY, ItemId INTEGER, ItemType INTEGER, PlayedTime INTEGER);"
        "INSERT INTO File VALUES(1, 'file:///C:/Music/song.mp3');"
        "INSERT INTO RecentlyPlayed VALUES(1, 1, 5, 1000), (2, 1, 5, 2000);",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  testing::PrivacyMachine machine_{"privacy_machine.json"};
  api::WindowsApi windows = machine_->api();
};

TEST_F(WindowsPrivacyInventoryTest, TheFixtureWorldGivesTheExpectedInventory) {
  auto inventory = scan_windows_privacy_sources(windows, {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  const GoldenWriter writer(&*machine_);
  compare_with_golden(
      writer.inventory(*inventory),
      Path(api::standin::standin_fixture_world("privacy_machine.json")).replace_extension(".golden.json"));
}

TEST_F(WindowsPrivacyInventoryTest, EverySourceOfTheWorldClearsAndIsThenEmpty) {
  const auto sources = windows_privacy_sources(windows);
  auto before = sources->scan_privacy_traces({});
  ASSERT_TRUE(before);
  for (const auto& system : before->system_sources) {
    if (!system.paths.empty() && system.kind != SystemPrivacySourceKind::RecentDocumentHistory) continue;
    auto cleared = sources->clear_system_privacy_traces(system.kind);
    ASSERT_TRUE(cleared) << system.id << ": " << cleared.error().diagnostic;
    EXPECT_TRUE(*cleared) << system.id;
  }
  for (const auto& application : before->applications) {
    for (const auto& source : application.sources) {
      if (source.native_trace == ApplicationTraceKind::None) continue;
      auto cleared = sources->clear_application_traces(
          source.native_trace, filesystem::permanent_delete::testing::shared_deleter_for_tests());
      ASSERT_TRUE(cleared) << source.id << ": " << cleared.error().diagnostic;
      EXPECT_TRUE(*cleared) << source.id;
    }
  }
  auto after = sources->scan_privacy_traces({});
  ASSERT_TRUE(after);
  for (const auto& system : after->system_sources) {
    if (!system.paths.empty()) continue;
    // A pinned clipboard item outlives the history's clear, as it does on Windows.
    const std::uint64_t left = system.kind == SystemPrivacySourceKind::ClipboardHistory ? 1 : 0;
    EXPECT_EQ(system.item_count, left) << system.id;
  }
  for (const auto& application : after->applications) {
    for (const auto& source : application.sources) {
      if (source.native_trace != ApplicationTraceKind::None) {
        EXPECT_EQ(source.item_count, 0U) << source.id;
      }
    }
  }
  // The player's own files keep their byte-order marks and line ends.
  std::ifstream vlc(machine_.host("C:\\Users\\standin\\AppData\\Roaming\\vlc\\vlc-qt-interface.ini"), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(vlc), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "\xEF\xBB\xBF[General]\r\nqt-privacy-ask=false\r\n[RecentsMRL]\r\nlist=\r\ntimes=\r\n");
}

TEST_F(WindowsPrivacyInventoryTest, TheDetailsOfTheWorldAreItsOwnTexts) {
  const auto sources = windows_privacy_sources(windows);
  auto run = sources->read_privacy_registry_details(SystemPrivacySourceKind::RunDialogHistory, 0, 10);
  ASSERT_TRUE(run);
  // The Run dialog's commands as the user typed them, without the marker the list keeps after each.
  EXPECT_EQ(*run, (std::vector<PlatformPrivacyDetailRow>{{"cmd", 1}, {"regedit", 1}}));
  auto paint = sources->read_recent_item_details(ApplicationTraceKind::PaintRecentDocuments, 0, 10);
  ASSERT_TRUE(paint);
  EXPECT_EQ(*paint,
            (std::vector<PlatformPrivacyDetailRow>{{"C:\\Pictures\\CAT.png", 1}, {"C:\\Pictures\\dog.png", 1}}));
  auto notepad = sources->read_recent_item_details(ApplicationTraceKind::NotepadOpenTabs, 0, 10);
  ASSERT_TRUE(notepad);
  EXPECT_EQ(*notepad,
            (std::vector<PlatformPrivacyDetailRow>{{"C:\\notes.txt", 1}, {"Unsaved tab \xC2\xB7 7c9e6679", 1}}));
  auto media = sources->read_recent_item_details(ApplicationTraceKind::MediaPlayerPlaybackHistory, 0, 10);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->size(), 2U);
  auto acrobat = sources->read_recent_item_details(ApplicationTraceKind::AcrobatReaderRecentDocuments, 0, 10);
  EXPECT_EQ(*acrobat, (std::vector<PlatformPrivacyDetailRow>{{"invoice.pdf", 1}}));
}

// The folder-view and clipboard histories list a row for every item their count promises: the
// folders the shell items name, as Windows paths, and the text of each clipboard item, newest
// first. Pages of a few rows continue where the last one stopped.
TEST_F(WindowsPrivacyInventoryTest, FolderViewAndClipboardHistoriesListTheRowsTheirCountPromises) {
  const auto sources = windows_privacy_sources(windows);
  auto inventory = sources->scan_privacy_traces({});
  ASSERT_TRUE(inventory);
  const auto count_of = [&](SystemPrivacySourceKind kind) {
    for (const auto& source : inventory->system_sources) {
      if (source.kind == kind) return source.item_count;
    }
    return std::uint64_t{0};
  };
  const std::vector<PlatformPrivacyDetailRow> folders = {
      {"This PC", 1},
      {"C:\\", 1},
      {"C:\\Users", 1},
      {"C:\\Users\\standin", 1},
      {"C:\\Users\\standin\\Documents", 1},
      {"C:\\Users\\standin\\Documents\\Reports 2026", 1},
  };
  auto all = sources->read_privacy_registry_details(SystemPrivacySourceKind::FolderViewHistory, 0, 50);
  ASSERT_TRUE(all) << all.error().diagnostic;
  EXPECT_EQ(*all, folders);
  EXPECT_EQ(all->size(), count_of(SystemPrivacySourceKind::FolderViewHistory));
  auto middle = sources->read_privacy_registry_details(SystemPrivacySourceKind::FolderViewHistory, 2, 2);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, (std::vector<PlatformPrivacyDetailRow>{folders[2], folders[3]}));

  auto clipboard = sources->read_privacy_registry_details(SystemPrivacySourceKind::ClipboardHistory, 0, 50);
  ASSERT_TRUE(clipboard) << clipboard.error().diagnostic;
  EXPECT_EQ(*clipboard,
            (std::vector<PlatformPrivacyDetailRow>{
                {"", 1}, {"https://contoso.example/wiki/Quarterly", 1}, {"Meeting moved to 10:30, room 4", 1}}));
  EXPECT_EQ(clipboard->size(), count_of(SystemPrivacySourceKind::ClipboardHistory));
}

// Bytes that name no folder still give their row, by their place in the tree, and so do the
// folders below them; a clipboard item's text is shown on one line.
TEST(WindowsPrivacyDetailsTest, MalformedFolderEntriesKeepTheirRowsAndClipboardTextStaysOnOneLine) {
  testing::PrivacyMachine machine;
  const std::string bag = R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\BagMRU)";
  machine.binary(bag, "0", std::string("\x14\x00\x1f\x50", 4));  // cut short
  machine.binary(bag + "\\0", "0",
                 std::string("\x19\x00\x2f"
                             "C:\\\0",
                             7) +
                     std::string(20, '\0'));
  machine.binary(bag, "1", std::string("\x08\x00\x71\x00\x00\x00\x00\x00", 8));  // a form not read
  machine.text(bag, "MRUListEx", "not counted");
  ASSERT_TRUE(machine->extensions().clipboard().add_history_item({"a", false, "first line\r\n\tsecond line"}));
  ASSERT_TRUE(machine->extensions().clipboard().add_history_item({"b", false, ""}));
  const auto sources = windows_privacy_sources(machine->api());
  auto folders = sources->read_privacy_registry_details(SystemPrivacySourceKind::FolderViewHistory, 0, 50);
  ASSERT_TRUE(folders) << folders.error().diagnostic;
  EXPECT_EQ(*folders, (std::vector<PlatformPrivacyDetailRow>{{"BagMRU\\0", 1}, {"BagMRU\\0\\0", 1}, {"BagMRU\\1", 1}}));
  auto clipboard = sources->read_privacy_registry_details(SystemPrivacySourceKind::ClipboardHistory, 0, 50);
  ASSERT_TRUE(clipboard);
  ASSERT_EQ(clipboard->size(), 2U);
  EXPECT_EQ((*clipboard)[0].label, "");
  EXPECT_EQ((*clipboard)[1].label.find_first_of("\r\n\t"), std::string::npos) << (*clipboard)[1].label;
}

TEST(WindowsPrivacyInventoryFailuresTest, MissingFoldersAndACancelledScanEndTheInventory) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  ASSERT_TRUE(
      machine->set_known_folder(api::KnownFolder::Recent, std::nullopt, static_cast<api::HResult>(0x80070005u)));
  auto no_recent = scan_windows_privacy_sources(windows, {});
  ASSERT_FALSE(no_recent);
  EXPECT_EQ(no_recent.error().diagnostic, "Windows Recent Items lookup failed code=-2147024891");

  fs::create_directories(machine.host("C:\\Users\\standin\\AppData\\Local\\Google\\Chrome\\User Data\\Default"));
  auto cancelled = scan_windows_privacy_sources(windows, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, PlatformErrorCode::UserCancelled);

  ASSERT_TRUE(machine->set_known_folder(api::KnownFolder::LocalAppData, std::nullopt));
  auto no_local = scan_windows_privacy_sources(windows, {});
  ASSERT_FALSE(no_local);
  EXPECT_EQ(no_local.error().diagnostic, "local application data directory is unavailable");
  EXPECT_EQ(no_local.error().code, PlatformErrorCode::InvalidPath);
}

TEST(WindowsPrivacyInventoryFailuresTest, AnEmptyMachineStillListsTenBrowsersAndItsAlwaysPresentSources) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  auto inventory = scan_windows_privacy_sources(windows, {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  ASSERT_EQ(inventory->browsers.size(), 10U);
  for (const auto& browser : inventory->browsers) EXPECT_TRUE(browser.profiles.empty()) << browser.id;
  EXPECT_EQ(inventory->system_sources.size(), 11U);
  EXPECT_TRUE(inventory->applications.empty());
}

// The editor's local history that cannot be read leaves the editor listed, its history
// unavailable, and says why in the log.
TEST(WindowsPrivacyInventoryFailuresTest, AnUnreadableEditorHistoryIsUnavailableAndLogged) {
  testing::PrivacyMachine machine;
  const auto code = machine.host("C:\\Users\\standin\\AppData\\Roaming\\Code");
  fs::create_directories(code / "logs");
  fs::create_directories(code / "elsewhere");
  fs::create_directories(code / "User");
  fs::create_directory_symlink(code / "elsewhere", code / "User" / "History");
  test_support::LogCapture log;
  auto inventory = scan_windows_privacy_sources(machine->api(), {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  ASSERT_FALSE(inventory->applications.empty());
  const auto& vscode = inventory->applications.front();
  ASSERT_EQ(vscode.id, "vscode");
  const auto& history = vscode.sources.back();
  EXPECT_EQ(history.id, "vscode:editor_history");
  EXPECT_EQ(history.revision, "unavailable");
  EXPECT_EQ(history.item_count, 0U);
  EXPECT_EQ(history.availability, SourceAvailability::unavailable);
  EXPECT_EQ(log.events("windows_vscode_history_scan_failed"),
            (std::vector<std::string>{"windows_vscode_history_scan_failed code=InvalidPath"}));
}

}  // namespace
}  // namespace quillmere::core::privacy
