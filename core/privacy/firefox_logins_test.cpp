#include "core/privacy/firefox_logins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/host/process.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
using Range = PrivacyTimeRange;
using Family = BrowserDatabaseFamily;
using Kind = PrivacyDataKind;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FirefoxLoginsTest : public ::testing::Test {
 protected:
  fs::path logins(std::string_view text) { return folder_.write("profile/logins.json", text); }
  test_support::TempFolder folder_{"quillmere-firefox-logins"};
};

TEST_F(FirefoxLoginsTest, CleaningEmptiesTheListAndKeepsEveryOtherByteAsItWas) {
  // Numbers a double cannot hold, a float in its own spelling, members out of order, an escaped name.
  const std::string before =
      "{\n  \"nextId\": 12,\n  \"logins\": [{\"id\": 1, \"hostname\": \"https://a.example\", \"timeCreated\": "
      "1699999400000}, {\"hostname\": \"https://b.example\", \"note\": \"]\\\"[\"}, 7 ],\n"
      "  \"big\": 123456789012345678901234567890, \"float\": 1.50e+2, \"neg\": -0.0,\n"
      "  \"\\u0061ttached\": {\"logins\": [1, 2]}, \"version\": 3\n}\n";
  const std::string after =
      "{\n  \"nextId\": 12,\n  \"logins\": [],\n"
      "  \"big\": 123456789012345678901234567890, \"float\": 1.50e+2, \"neg\": -0.0,\n"
      "  \"\\u0061ttached\": {\"logins\": [1, 2]}, \"version\": 3\n}\n";
  const auto path = logins(before);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(scan_browser_privacy_database(path, Family::Firefox, Kind::savedPasswords, Range::allTime, 0), 3U);
  ASSERT_EQ(clean_browser_privacy_database(path, Family::Firefox, Kind::savedPasswords, Range::allTime, 0), 3U);
  EXPECT_EQ(contents(path), after);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// As the browser keeps them today: the logins encrypted with the key in key4.db, what it learned
// of breached passwords beside them, and a backup copy it restores from when the file is lost.
TEST_F(FirefoxLoginsTest, TheCurrentFormIsClearedInTheFileAndItsBackupAndTheKeyStoreIsKept) {
  const std::string current =
      R"({"nextId":4,"logins":[{"id":1,"hostname":"https://a.example","encryptedUsername":"MDIE","encryptedPassword":"MDoE",)"
      R"("encType":1,"timesUsed":2},{"id":3,"hostname":"https://b.example","encryptedUsername":"MDIF",)"
      R"("encryptedPassword":"MDoF","encType":1}],"potentiallyVulnerablePasswords":[{"encryptedPassword":"MDoE"}],)"
      R"("dismissedBreachAlertsByLoginGUID":{"{a1}":{"timeBreachAlertDismissed":1700000000000}},"version":3})";
  const auto path = logins(current);
  // The backup the browser made before the last login was added.
  const auto backup = folder_.write("profile/logins-backup.json",
                                    R"({"nextId":3,"logins":[{"id":1,"hostname":"https://a.example"}],)"
                                    R"("potentiallyVulnerablePasswords":[],"dismissedBreachAlertsByLoginGUID":{},"version":3})");
  const auto key_store = folder_.write("profile/key4.db", "the key and the certificates' keys");

  EXPECT_EQ(count_firefox_saved_logins(path, Range::allTime), 2U);
  EXPECT_TRUE(firefox_saved_logins_cleanable(path));
  ASSERT_EQ(clean_firefox_saved_logins(path, Range::allTime), 2U);
  EXPECT_EQ(contents(path),
            R"({"nextId":4,"logins":[],"potentiallyVulnerablePasswords":[],"dismissedBreachAlertsByLoginGUID":{},"version":3})");
  EXPECT_EQ(contents(backup),
            R"({"nextId":3,"logins":[],"potentiallyVulnerablePasswords":[],"dismissedBreachAlertsByLoginGUID":{},"version":3})");
  EXPECT_EQ(contents(key_store), "the key and the certificates' keys");
  EXPECT_EQ(count_firefox_saved_logins(path, Range::allTime), 0U);
}

TEST_F(FirefoxLoginsTest, ABackupHoldingMoreThanTheFileIsCountedListedAndCleared) {
  const auto path = logins(R"({"logins":[],"version":3})");
  const auto backup = folder_.write("profile/logins-backup.json",
                                    R"({"logins":[{"hostname":"https://kept.example"}],"version":3})");
  EXPECT_EQ(count_firefox_saved_logins(path, Range::allTime), 1U);
  EXPECT_EQ(read_firefox_saved_login_details(path, 0, 10),
            (std::vector<PrivacyDetailEntry>{{"https://kept.example", 1}}));
  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime), 1U);
  EXPECT_EQ(contents(backup), R"({"logins":[],"version":3})");
  EXPECT_EQ(contents(path), R"({"logins":[],"version":3})");

  // A backup in a form the cleaning does not know makes the store one it cannot clear, before anything changes.
  folder_.write("profile/logins-backup.json", R"([[{"hostname":"h"}]])");
  logins(R"({"logins":[{"hostname":"https://a.example"}]})");
  EXPECT_FALSE(firefox_saved_logins_cleanable(path));
  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime).error().diagnostic,
            "Firefox saved-password schema is unsupported");
  EXPECT_EQ(contents(path), R"({"logins":[{"hostname":"https://a.example"}]})");
}

TEST_F(FirefoxLoginsTest, AnEmptyListIsNotRewritten) {
  const auto path = logins(R"({"logins":[ ],"version":3})");
  const auto inode_before = fs::last_write_time(path);
  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime), 0U);
  EXPECT_EQ(fs::last_write_time(path), inode_before);
  EXPECT_EQ(contents(path), R"({"logins":[ ],"version":3})");
}

TEST_F(FirefoxLoginsTest, DocumentsThatAreNotALoginsFileAreRefused) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view count;  // empty: counted
    std::string_view clean;
  };
  const Case cases[] = {
      {"no logins member", R"({"version":3})", "Firefox saved-password schema is unsupported",
       "Firefox saved-password schema is unsupported"},
      {"logins not an array", R"({"logins":{}})", "Firefox saved-password schema is unsupported",
       "Firefox saved-password schema is unsupported"},
      {"logins twice", R"({"logins":[1],"logins":[]})", "Firefox saved-password schema is unsupported",
       "Firefox saved-password schema is unsupported"},
      {"trailing text", R"({"logins":[1]} x)", "Firefox saved-password schema is unsupported",
       "Firefox saved-password schema is unsupported"},
      {"too deep", "{\"logins\":[" + std::string(128, '[') + std::string(128, ']') + "]}",
       "Firefox saved-password schema is unsupported", "Firefox saved-password schema is unsupported"},
      // The sequence form is counted, but only an object is rewritten.
      {"sequence form", R"([[{"hostname":"h"}]])", "", "Firefox saved-password schema is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = logins(c.text);
    auto counted = count_firefox_saved_logins(path, Range::allTime);
    if (c.count.empty()) {
      EXPECT_EQ(counted, 1U);
    } else {
      EXPECT_EQ(counted.error().diagnostic, c.count);
    }
    EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime).error().diagnostic, c.clean);
    EXPECT_EQ(contents(path), c.text);
    // What is counted but cannot be cleaned is known at the review.
    if (c.count.empty()) {
      auto reviewed = review_browser_privacy_database(path, Family::Firefox, Kind::savedPasswords, Range::allTime, 0);
      ASSERT_TRUE(reviewed);
      EXPECT_EQ(reviewed->items, 1U);
      EXPECT_FALSE(reviewed->cleanable);
    }
  }
  EXPECT_EQ(count_firefox_saved_logins(logins(R"({"logins":[1]})"), Range::today).error().diagnostic,
            "Firefox saved-password time range is unsupported");
}

TEST_F(FirefoxLoginsTest, TheRewriteGoesThroughANewNumberedFileBesideTheSource) {
  const std::string text = R"({"logins":[{"hostname":"h"}],"version":3})";
  const auto path = logins(text);
  // The name the cleaning draws next is already taken: it must not write through it.
  const std::string drawn = privacy_temporary_file_name();
  const std::string prefix = ".quillmere-privacy-" + std::to_string(platform::host::current_process_id()) + "-";
  ASSERT_TRUE(drawn.starts_with(prefix) && drawn.ends_with(".tmp")) << drawn;
  const auto number = std::stoull(drawn.substr(prefix.size()));
  const auto taken = path.parent_path() / (prefix + std::to_string(number + 1) + ".tmp");
  fs::create_directory(taken);

  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime).error().diagnostic,
            "privacy source replacement failed kind=AlreadyExists");
  EXPECT_EQ(contents(path), text);
  EXPECT_TRUE(fs::is_directory(taken));

  // The next name is free, and no temporary file is left once the rewrite is in place.
  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime), 1U);
  EXPECT_EQ(contents(path), R"({"logins":[],"version":3})");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(FirefoxLoginsTest, FilesOverTheLimitAreNeitherReadNorCleaned) {
  const auto path = logins(R"({"logins":[1]})");
  fs::resize_file(path, kFirefoxLoginsLimit + 1);
  EXPECT_EQ(count_firefox_saved_logins(path, Range::allTime).error().diagnostic,
            "Firefox saved-password source exceeds the scan limit");
  EXPECT_EQ(clean_firefox_saved_logins(path, Range::allTime).error().diagnostic,
            "Firefox saved-password source exceeds the scan limit");
  EXPECT_EQ(read_firefox_saved_login_details(path, 0, 10).error().diagnostic,
            "Firefox saved-password source exceeds the scan limit");
}

TEST_F(FirefoxLoginsTest, DetailsPageTheLoginsInFileOrder) {
  const auto path =
      logins(R"({"logins":[{"hostname":"one"},{"hostname":"two"},{"hostname":"\tthree\u0007x "},{"hostname":"two"},)"
             R"({"hostname":"five"}]})");
  auto page = read_browser_privacy_details(path, Family::Firefox, Kind::savedPasswords, Range::lastHour, 0, 2, 2);
  ASSERT_TRUE(page) << page.error().diagnostic;
  EXPECT_EQ(*page, (std::vector<PrivacyDetailEntry>{{"three x", 1}, {"two", 1}}));
  EXPECT_TRUE(read_firefox_saved_login_details(path, 5, 2)->empty());
  EXPECT_EQ(read_firefox_saved_login_details(logins(R"({"logins":[{"host":"x"}]})"), 0, 2).error().diagnostic,
            "Firefox saved-password schema is unsupported");
}

}  // namespace
}  // namespace quillmere::core::privacy
