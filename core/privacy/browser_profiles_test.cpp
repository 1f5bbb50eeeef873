#include "core/privacy/browser_profiles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> profile_ids(const BrowserPrivacySource& browser) {
  std::vector<std::string> ids;
  for (const auto& profile : browser.profiles) ids.push_back(profile.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ChromiumProfilesTest, OnlyDefaultAndNumberedProfileFoldersAreProfiles) {
  test_support::TempFolder temp;
  const auto data = temp.path() / "User Data";
  for (const char* folder :
       {"Default", "Profile 1", "Profile 3", "System Profile", "Guest Profile", "Crashpad", "profile 2"}) {
    fs::create_directories(data / folder);
  }
  temp.write("User Data/Profile 4", "a plain file");
  temp.write("User Data/Default/History", "db");
  temp.write("User Data/Default/Cookies", "db");
  temp.write("User Data/Default/Network/Cookies", "db");
  fs::create_directories(data / "Default/Local Storage");
  fs::create_directories(data / "Default/Code Cache");
  fs::create_directories(data / "Profile 1/History");  // a folder is no database
  temp.write("User Data/Profile 1/Cookies", "db");

  const ChromiumBrowserLayout layout{"chrome", "Google Chrome", data, std::nullopt, {"chrome.exe"}, std::nullopt};
  auto browser = scan_chromium_browser(layout, {});
  ASSERT_TRUE(browser) << browser.error().diagnostic;
  EXPECT_EQ(profile_ids(*browser),
            (std::vector<std::string>{"chrome:Default", "chrome:Profile 1", "chrome:Profile 3"}));
  for (const auto& profile : browser->profiles) {
    if (profile.id == "chrome:Default") {
      EXPECT_EQ(profile.history_database, data / "Default/History");
      EXPECT_EQ(profile.cookie_database, data / "Default/Network/Cookies");
      EXPECT_EQ(profile.site_storage_paths, std::vector<Path>{data / "Default/Local Storage"});
      EXPECT_EQ(profile.cache_paths, std::vector<Path>{data / "Default/Code Cache"});
      EXPECT_FALSE(profile.permission_store);
    } else if (profile.id == "chrome:Profile 1") {
      EXPECT_FALSE(profile.history_database);
      EXPECT_EQ(profile.cookie_database, data / "Profile 1/Cookies");
    }
  }
}

TEST(ChromiumProfilesTest, ADataFolderThatIsItselfAProfileComesFirstAsDefault) {
  test_support::TempFolder temp;
  const auto data = temp.path() / "Opera Stable";
  temp.write("Opera Stable/History", "db");
  const ChromiumBrowserLayout layout{"opera", "Opera", data, std::nullopt, {"opera.exe"}, std::nullopt};
  auto browser = scan_chromium_browser(layout, {});
  ASSERT_TRUE(browser);
  ASSERT_EQ(browser->profiles.size(), 1U);
  EXPECT_EQ(browser->profiles[0].id, "opera:Default");
  EXPECT_EQ(browser->profiles[0].directory, data);
  EXPECT_EQ(browser->profiles[0].name, "Default");
}

TEST(ChromiumProfilesTest, TheDisplayNameComesFromPreferencesWhenItIsAUsableName) {
  struct Case {
    std::string preferences;
    std::string name;
  };
  const std::string long_name(129, 'n');
  const Case cases[] = {
      {R"({"profile":{"name":"  Work  "}})", "Work"},
      {R"({"profile":{"name":")" + std::string(128, 'n') + R"("}})", std::string(128, 'n')},
      {R"({"profile":{"name":")" + long_name + R"("}})", "Profile 7"},
      {R"({"profile":{"name":"a\tb"}})", "Profile 7"},
      {R"({"profile":{"name":""}})", "Profile 7"},
      {R"({"profile":{"name":42}})", "Profile 7"},
      {R"({"profile":{}})", "Profile 7"},
      {"not json", "Profile 7"},
      {"{\"profile\":{\"name\":\"\xFF\"}}", "Profile 7"},
      {R"({"profile":{"name":"<img src=x onerror=alert(1)>"}})", "<img src=x onerror=alert(1)>"},
  };
  for (const auto& c : cases) {
    test_support::TempFolder temp;
    temp.write("Profile 7/Preferences", c.preferences);
    EXPECT_EQ(read_chromium_profile_name(temp.path() / "Profile 7", "Profile 7"), c.name) << c.preferences;
  }
}

TEST(ChromiumProfilesTest, TheProbeStopsDiscoveryAtTheFirstEntry) {
  test_support::TempFolder temp;
  fs::create_directories(temp.path() / "User Data/Default");
  const ChromiumBrowserLayout layout{"chrome", "Google Chrome", temp.path() / "User Data", std::nullopt,
                                     {},       std::nullopt};
  auto browser = scan_chromium_browser(layout, [] { return true; });
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().code, PlatformErrorCode::UserCancelled);
  EXPECT_EQ(browser.error().diagnostic, "privacy source discovery cancelled");
}

TEST(ChromiumProfilesTest, AMissingDataFolderGivesNoProfiles) {
  test_support::TempFolder temp;
  const ChromiumBrowserLayout layout{"edge", "Microsoft Edge", temp.path() / "none", std::nullopt, {}, std::nullopt};
  auto browser = scan_chromium_browser(layout, {});
  ASSERT_TRUE(browser);
  EXPECT_TRUE(browser->profiles.empty());
}

TEST(FirefoxProfilesIniTest, SectionsMapTheLastPathComponentToTheirName) {
  test_support::TempFolder temp;
  const auto ini = temp.write("profiles.ini",
                              "[General]\r\nStartWithLastProfile=1\r\n\r\n"
                              "[Profile0]\r\nName= Personal \r\nPath=Profiles/abc.default\r\n"
                              "[Profile1]\r\nName=Second\r\nPath=Other/abc.default\r\n"
                              "[Profile2]\r\nName=Only a name\r\n"
                              "[Profile3]\r\nPath=C:\\Users\\a\\xyz.work\r\nName=Work\r\n"
                              "[Profile4]\r\nPath=//\r\nName=Nothing\r\n"
                              "[Profile5]\r\nName=Last\r\nPath=last.one");
  const auto map = read_firefox_profiles_ini(ini);
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"abc.default", "Personal"}, {"last.one", "Last"}, {"xyz.work", "Work"}}));
  EXPECT_TRUE(read_firefox_profiles_ini(temp.write("bad.ini", "\xFF[P]\nName=a\nPath=b")).empty());
}

TEST(FirefoxProfilesTest, EveryFolderIsAProfileAndTheCachesLiveInTheLocalFolder) {
  test_support::TempFolder temp;
  const auto profiles = temp.path() / "Roaming/Mozilla/Firefox/Profiles";
  temp.write("Roaming/Mozilla/Firefox/profiles.ini", "[Profile0]\nName=Main\nPath=Profiles/a1.default\n");
  temp.write("Roaming/Mozilla/Firefox/Profiles/a1.default/places.sqlite", "db");
  temp.write("Roaming/Mozilla/Firefox/Profiles/a1.default/logins.json", "{}");
  fs::create_directories(profiles / "a1.default/storage/default");
  temp.write("Roaming/Mozilla/Firefox/Profiles/stray.txt", "");
  fs::create_directories(temp.path() / "Local/Mozilla/Firefox/Profiles/a1.default/cache2");
  const FirefoxBrowserLayout layout{profiles,
                                    profiles.parent_path() / "profiles.ini",
                                    std::nullopt,
                                    {"firefox.exe"},
                                    [&] { return std::optional<Path>(temp.path() / "Local/Mozilla/Firefox/Profiles"); },
                                    false};
  auto browser = scan_firefox_browser(layout, {});
  ASSERT_TRUE(browser);
  ASSERT_EQ(browser->profiles.size(), 1U);
  const auto& profile = browser->profiles[0];
  EXPECT_EQ(profile.id, "firefox:a1.default");
  EXPECT_EQ(profile.name, "Main");
  EXPECT_EQ(profile.history_database, profiles / "a1.default/places.sqlite");
  EXPECT_EQ(profile.password_store, profiles / "a1.default/logins.json");
  EXPECT_FALSE(profile.cookie_database);
  EXPECT_EQ(profile.site_storage_paths, std::vector<Path>{profiles / "a1.default/storage/default"});
  EXPECT_EQ(profile.cache_paths, std::vector<Path>{temp.path() / "Local/Mozilla/Firefox/Profiles/a1.default/cache2"});
  EXPECT_EQ(browser->family, BrowserFamily::Firefox);
}

// Today's browsers keep the same data under names beside those of earlier releases: both are found.
TEST(BrowserProfilesTest, TheCurrentNamesOfTheDataAreFoundBesideTheEarlierOnes) {
  test_support::TempFolder temp;
  const auto chromium = temp.path() / "chromium/Default";
  for (const char* file : {"Login Data", "Login Data For Account", "Web Data", "Account Web Data"}) {
    temp.write((std::string("chromium/Default/") + file).c_str(), "db");
  }
  for (const char* cache : {"DawnCache", "DawnGraphiteCache", "DawnWebGPUCache", "GPUCache"}) {
    fs::create_directories(chromium / cache);
  }
  const auto profile = build_chromium_profile("chromium", "Default", chromium);
  EXPECT_EQ(profile.password_store, chromium / "Login Data");
  EXPECT_EQ(profile.account_password_store, chromium / "Login Data For Account");
  EXPECT_EQ(profile.form_data_database, chromium / "Web Data");
  EXPECT_EQ(profile.account_form_data_database, chromium / "Account Web Data");
  EXPECT_EQ(profile.cache_paths, (std::vector<Path>{chromium / "GPUCache", chromium / "DawnCache",
                                                    chromium / "DawnGraphiteCache", chromium / "DawnWebGPUCache"}));

  const auto root = temp.path() / ".mozilla/firefox";
  temp.write(".mozilla/firefox/profiles.ini", "[Profile0]\nName=default\nPath=q.default\n");
  temp.write(".mozilla/firefox/q.default/sessionstore.jsonlz4", "mozLz40");
  fs::create_directories(root / "q.default/sessionstore-backups");
  // Only the backup of the logins is left: the browser restores from it, so it is the store.
  temp.write(".mozilla/firefox/q.default/logins-backup.json", R"({"logins":[]})");
  temp.write(".mozilla/firefox/q.default/key4.db", "key");
  const FirefoxBrowserLayout layout{root, root / "profiles.ini", std::nullopt, {"firefox"}, {}, true};
  auto browser = scan_firefox_browser(layout, {});
  ASSERT_TRUE(browser);
  ASSERT_EQ(browser->profiles.size(), 1U);
  EXPECT_EQ(browser->profiles[0].session_paths,
            (std::vector<Path>{root / "q.default/sessionstore-backups", root / "q.default/sessionstore.jsonlz4"}));
  EXPECT_EQ(browser->profiles[0].password_store, root / "q.default/logins-backup.json");
}

TEST(FirefoxProfilesTest, OnLinuxOnlyKnownProfilesCount) {
  test_support::TempFolder temp;
  const auto root = temp.path() / ".mozilla/firefox";
  temp.write(".mozilla/firefox/profiles.ini",
             "[Profile0]\nName=default-release\nIsRelative=1\nPath=x.default-release\n");
  fs::create_directories(root / "x.default-release");
  temp.write(".mozilla/firefox/y.other/prefs.js", "");
  fs::create_directories(root / "Crash Reports");
  fs::create_directories(root / "Pending Pings");
  const FirefoxBrowserLayout layout{root, root / "profiles.ini", std::nullopt, {"firefox"}, {}, true};
  auto browser = scan_firefox_browser(layout, {});
  ASSERT_TRUE(browser);
  EXPECT_EQ(profile_ids(*browser), (std::vector<std::string>{"firefox:x.default-release", "firefox:y.other"}));
}

}  // namespace
}  // namespace quillmere::core::privacy
