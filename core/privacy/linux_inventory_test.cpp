#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/privacy/privacy_platform.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

LinuxPrivacyFolders folders_in(const Path& home) {
  LinuxPrivacyFolders folders;
  folders.home = home;
  folders.config_home = home / ".config";
  folders.cache_home = home / ".cache";
  folders.data_home = home / ".local/share";
  folders.program_folders = {home / "bin"};
  return folders;
}

const BrowserPrivacySource& browser(const PrivacySourceInventory& inventory, std::string_view id) {
  for (const auto& b : inventory.browsers) {
    if (b.id == id) return b;
  }
  throw std::runtime_error("no browser " + std::string(id));
}

TEST(LinuxPrivacyInventoryTest, TheUsersOwnProfilesEditorHistoryPlayerAndShellHistoriesAreFound) {
  test_support::TempFolder temp;
  const Path home = temp.path();
  temp.write(".config/google-chrome/Default/History", "db");
  temp.write(".config/google-chrome/Default/Preferences", R"({"profile":{"name":"Ann"}})");
  temp.write(".config/google-chrome/Profile 2/Cookies", "db");
  fs::create_directories(home / ".cache/google-chrome/Default/Cache");
  temp.write(".mozilla/firefox/profiles.ini",
             "[Profile0]\nName=default-release\nIsRelative=1\nPath=q1.default-release\n");
  temp.write(".mozilla/firefox/q1.default-release/places.sqlite", "db");
  fs::create_directories(home / ".mozilla/firefox/Crash Reports");
  fs::create_directories(home / ".cache/mozilla/firefox/q1.default-release/cache2");
  temp.write(".config/Code/User/History/7f1/entries.json",
             R"({"resource":"file:///home/ann/src/main.cpp","entries":[{"id":"a"},{"id":"b"}]})");
  fs::create_directories(home / ".config/Code/logs");
  temp.write(".config/vlc/vlc-qt-interface.conf", "[RecentsMRL]\nlist=file:///home/ann/Videos/a%20b.mp4\ntimes=0\n");
  temp.write(".bash_history", "ls\npwd\n");
  temp.write(".viminfo", "# viminfo");
  temp.write("bin/google-chrome", "");

  const auto folders = folders_in(home);
  auto inventory = scan_linux_privacy_sources(folders, {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  ASSERT_EQ(inventory->browsers.size(), 10U);
  const auto& chrome = browser(*inventory, "chrome");
  EXPECT_EQ(chrome.executable_path, home / "bin/google-chrome");
  ASSERT_EQ(chrome.profiles.size(), 2U);
  for (const auto& profile : chrome.profiles) {
    if (profile.id == "chrome:Default") {
      EXPECT_EQ(profile.name, "Ann");
      EXPECT_EQ(profile.cache_paths, std::vector<Path>{home / ".cache/google-chrome/Default/Cache"});
    }
  }
  const auto& firefox = browser(*inventory, "firefox");
  ASSERT_EQ(firefox.profiles.size(), 1U);
  EXPECT_EQ(firefox.profiles[0].cache_paths,
            std::vector<Path>{home / ".cache/mozilla/firefox/q1.default-release/cache2"});
  EXPECT_TRUE(browser(*inventory, "qq_browser").profiles.empty());

  ASSERT_EQ(inventory->system_sources.size(), 1U);
  EXPECT_EQ(inventory->system_sources[0].id, "shell_history");
  EXPECT_EQ(inventory->system_sources[0].item_count, 2U);

  std::vector<std::string> ids;
  for (const auto& application : inventory->applications) ids.push_back(application.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vscode", "vlc", "vim"}));
  const auto& code = inventory->applications[0];
  ASSERT_EQ(code.sources.size(), 4U);
  EXPECT_EQ(code.sources[1].paths, std::vector<Path>{home / ".config/Code/logs"});
  EXPECT_EQ(code.sources[3].native_trace, ApplicationTraceKind::CodeEditorLocalHistory);
  EXPECT_EQ(code.sources[3].item_count, 2U);
  EXPECT_EQ(inventory->applications[1].sources[0].item_count, 1U);

  const auto sources = linux_privacy_sources(folders);
  auto editor_rows = sources->read_recent_item_details(ApplicationTraceKind::CodeEditorLocalHistory, 0, 10);
  EXPECT_EQ(*editor_rows, (std::vector<PlatformPrivacyDetailRow>{{"/home/ann/src/main.cpp", 2}}));
  auto vlc_rows = sources->read_recent_item_details(ApplicationTraceKind::VlcPlaybackHistory, 0, 10);
  EXPECT_EQ(*vlc_rows, (std::vector<PlatformPrivacyDetailRow>{{"/home/ann/Videos/a b.mp4", 1}}));
  EXPECT_TRUE(*sources->clear_application_traces(ApplicationTraceKind::VlcPlaybackHistory,
                                                 filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_TRUE(*sources->clear_application_traces(ApplicationTraceKind::CodeEditorLocalHistory,
                                                 filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_FALSE(fs::exists(home / ".config/Code/User/History"));
  EXPECT_EQ(sources->clear_system_privacy_traces(SystemPrivacySourceKind::ShellHistory).error().code,
            PlatformErrorCode::Unsupported);
}

TEST(LinuxPrivacyInventoryTest, AConfigurationFolderReachedThroughALinkIsStillRead) {
  test_support::TempFolder temp;
  const Path home = temp.path() / "home";
  temp.write("elsewhere/chromium/Default/History", "db");
  fs::create_directories(home);
  fs::create_directory_symlink(temp.path() / "elsewhere", home / ".config");
  auto inventory = scan_linux_privacy_sources(folders_in(home), {});
  ASSERT_TRUE(inventory);
  EXPECT_EQ(browser(*inventory, "chromium").profiles.size(), 1U);
}

// As Debian installs them: "chromium" a script that runs the program file below /usr/lib,
// "firefox-esr" a link to it. The browsers' processes run those program files, never the launchers.
// Firefox keeps profiles below both ~/.mozilla and the configuration home, each folder with its own
// lists; a profile only an installation's default names is still one.
TEST(LinuxPrivacyInventoryTest, BrowsersAreKnownByTheProgramFilesBehindTheirLaunchersAndFirefoxByBothHomes) {
  test_support::TempFolder temp;
  const Path home = temp.path();
  fs::create_directories(home / "lib/chromium");
  fs::create_directories(home / "lib/firefox-esr");
  fs::copy_file("/bin/sh", home / "lib/chromium/chromium");
  fs::copy_file("/bin/sh", home / "lib/firefox-esr/firefox-esr");
  temp.write("bin/chromium", "#!/bin/sh\nexec " + (home / "lib/chromium/chromium").string() + " \"$@\"\n");
  fs::create_symlink("../lib/firefox-esr/firefox-esr", home / "bin/firefox-esr");
  temp.write(".mozilla/firefox/profiles.ini", "[Profile0]\nName=old\nIsRelative=1\nPath=a.default\n");
  temp.write(".mozilla/firefox/a.default/places.sqlite", "db");
  temp.write(".config/mozilla/firefox/installs.ini", "[4F96D1932A9F858E]\nDefault=b.default-release\nLocked=1\n");
  temp.write(".config/mozilla/firefox/b.default-release/places.sqlite", "db");
  fs::create_directories(home / ".config/mozilla/firefox/Crash Reports");

  auto folders = folders_in(home);
  folders.library_folders = {home / "lib"};
  auto inventory = scan_linux_privacy_sources(folders, {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  EXPECT_EQ(browser(*inventory, "chromium").program_files,
            std::vector<Path>{fs::canonical(home / "lib/chromium/chromium")});
  const auto& firefox = browser(*inventory, "firefox");
  EXPECT_EQ(firefox.program_files, std::vector<Path>{fs::canonical(home / "lib/firefox-esr/firefox-esr")});
  std::vector<std::pair<std::string, Path>> profiles;
  for (const auto& profile : firefox.profiles) profiles.emplace_back(profile.id, profile.process_folder);
  EXPECT_EQ(profiles, (std::vector<std::pair<std::string, Path>>{
                          {"firefox:a.default", home / ".mozilla/firefox/a.default"},
                          {"firefox:b.default-release", home / ".config/mozilla/firefox/b.default-release"}}));
}

// A real profile, made by the browser itself against a local page.
TEST(LinuxPrivacyInventoryTest, ARealChromiumProfileIsFoundAndItsVisitIsInTheHistoryFound) {
  const Path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  test_support::TempFolder temp;
  const Path home = temp.path() / "home";
  fs::create_directories(home / ".config");
  const auto page = temp.write("page.html", "<html><head><title>privacy</title></head><body>local page</body></html>");
  const std::string command = "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                              "' XDG_CACHE_HOME='" + (home / ".cache").string() + "' timeout 120 " + chromium.string() +
                              " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                              (home / ".config/chromium").string() + "' --dump-dom 'file://" + page.string() +
                              "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  auto folders = folders_in(home);
  folders.program_folders = {"/usr/bin"};
  auto inventory = scan_linux_privacy_sources(folders, {});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  const auto& found = browser(*inventory, "chromium");
  EXPECT_EQ(found.executable_path, chromium);
  ASSERT_EQ(found.profiles.size(), 1U);
  const auto& profile = found.profiles[0];
  EXPECT_EQ(profile.id, "chromium:Default");
  ASSERT_TRUE(profile.history_database);
  EXPECT_TRUE(profile.cookie_database);
  EXPECT_FALSE(profile.session_paths.empty());
  EXPECT_FALSE(profile.site_storage_paths.empty());
  EXPECT_FALSE(profile.cache_paths.empty());
  bool disk_cache = false;
  for (const auto& path : profile.cache_paths)
    disk_cache = disk_cache || path == home / ".cache/chromium/Default/Cache";
  EXPECT_TRUE(disk_cache);

  // The history database found is the one the browser wrote the visit to.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(profile.history_database->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM urls WHERE url = ?1", -1, &stmt, nullptr), SQLITE_OK);
  const std::string url = "file://" + page.string();
  sqlite3_bind_text(stmt, 1, url.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace quillmere::core::privacy
