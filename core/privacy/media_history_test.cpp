#include "core/privacy/media_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "core/privacy/privacy_test_support.h"
#include "platform/host/third_party_file.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

std::string read_all(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_sql(const Path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message == nullptr ? "" : message;
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

class MediaPlayerDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_sql(database_,
            "CREATE TABLE File(Id INTEGER PRIMARY KEY, Uri TEXT);"
            "CREATE TABLE RecentlyPlayed(Id INTEGER PRIMARY KEY, ItemId INTEGER, ItemType INTEGER, PlayedTime INTEGER);"
            "INSERT INTO File VALUES(1, 'file:///C:/Music/a%20b.mp3'), (2, 'file:///C:/Video/c.mp4');"
            "INSERT INTO RecentlyPlayed VALUES(10, 1, 5, 100), (11, 2, 5, 200), (12, 2, 5, 200),"
            " (13, 99, 5, 300), (14, 1, 3, 400);");
  }
  test_support::TempFolder temp_;
  Path database_ = temp_.path() / "MediaPlayer.db";
};

TEST_F(MediaPlayerDatabaseTest, ListsPlayedFilesMostRecentFirst) {
  auto listing = list_media_player_database(database_);
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(listing->items, (std::vector<std::string>{"C:\\Video\\c.mp4", "C:\\Video\\c.mp4", "C:\\Music\\a b.mp3"}));
  const auto revision = listing->revision;
  run_sql(database_, "UPDATE RecentlyPlayed SET PlayedTime = 101 WHERE Id = 10;");
  EXPECT_NE(list_media_player_database(database_)->revision, revision);
}

TEST_F(MediaPlayerDatabaseTest, ClearDeletesEveryPlayOfTheItemTypeAndKeepsTheRest) {
  test_support::LogCapture log;
  auto cleared = clear_media_player_database(database_);
  ASSERT_TRUE(cleared) << cleared.error().diagnostic;
  EXPECT_TRUE(*cleared);
  // The play without a file of its own is removed too.
  EXPECT_EQ(log.events("windows_media_player_history_cleared"),
            std::vector<std::string>{"windows_media_player_history_cleared removed_count=4 remaining_count=0"});
  EXPECT_TRUE(list_media_player_database(database_)->items.empty());
  run_sql(database_, "CREATE TABLE Check1 AS SELECT COUNT(*) AS n FROM RecentlyPlayed WHERE ItemType = 3;");
  sqlite3* db = nullptr;
  sqlite3_open(database_.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM RecentlyPlayed", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(MediaPlayerDatabaseTest, ANullUriOrAMissingDatabaseAnswerAsTheirRulesSay) {
  run_sql(database_, "INSERT INTO File VALUES(3, NULL); INSERT INTO RecentlyPlayed VALUES(20, 3, 5, 50);");
  auto listing = list_media_player_database(database_);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().diagnostic.starts_with("media history database operation failed: "));
  auto missing = list_media_player_database(temp_.path() / "none.db");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->items.empty());
  EXPECT_TRUE(*clear_media_player_database(temp_.path() / "none.db"));
  EXPECT_FALSE(fs::exists(temp_.path() / "none.db"));
}

// The player holding its database past the wait leaves the history as it was and says why.
TEST_F(MediaPlayerDatabaseTest, AClearWhileThePlayerHoldsTheDatabaseChangesNothing) {
  sqlite3* player = nullptr;
  ASSERT_EQ(sqlite3_open(database_.c_str(), &player), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(player, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto cleared = clear_media_player_database(database_);
  sqlite3_exec(player, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(player);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "media history database operation failed: database is locked");
  EXPECT_EQ(cleared.error().code, PlatformErrorCode::InvalidData);
  EXPECT_EQ(list_media_player_database(database_)->items.size(), 3U);
}

TEST(VlcHistoryTest, ListsTheRecentMediaOfItsSectionOnly) {
  test_support::TempFolder temp;
  const auto ini = temp.write("vlc-qt-interface.ini",
                              "[General]\nlist=file:///C:/not-this.mp4\n"
                              "[recentsmrl]\n\nlist=file:///C:/a.mp4, \"file:///C:/My%20Videos/b.mkv\",,\n"
                              "List=file:///C:/capital.mp4\ntimes=0, 12\n[Other]\nlist=x\n");
  auto listing = list_vlc_history(ini);
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(listing->items, (std::vector<std::string>{"C:\\a.mp4", "C:\\My Videos\\b.mkv"}));
  auto absent = list_vlc_history(temp.path() / "none.ini");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->items.empty());
  const auto bad = temp.write("bad.ini", "[RecentsMRL]\nlist=\xFF\n");
  EXPECT_EQ(list_vlc_history(bad).error().diagnostic, "VLC history is not valid UTF-8");
}

TEST(VlcHistoryTest, ClearEmptiesTheListsAndKeepsTheByteOrderMarkAndLineEnds) {
  test_support::TempFolder temp;
  const std::string original =
      "\xEF\xBB\xBF[General]\r\nfoo=1\r\n[RecentsMRL]\r\nList=file:///C:/a.mp4\r\ntimes=12\r\n  list = "
      "x\r\n[Next]\r\nlist=keep\r\n";
  const auto ini = temp.write("vlc-qt-interface.ini", original);
  test_support::LogCapture log;
  auto cleared = clear_vlc_history(ini);
  ASSERT_TRUE(cleared) << cleared.error().diagnostic;
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(log.events("windows_vlc_history_cleared"),
            std::vector<std::string>{"windows_vlc_history_cleared remaining_count=0"});
  EXPECT_EQ(
      read_all(ini),
      "\xEF\xBB\xBF[General]\r\nfoo=1\r\n[RecentsMRL]\r\nList=\r\ntimes=\r\n  list = x\r\n[Next]\r\nlist=keep\r\n");
  const auto written = fs::last_write_time(ini);
  const auto inode = fs::status(ini).permissions();
  (void)inode;
  EXPECT_TRUE(*clear_vlc_history(ini));
  EXPECT_EQ(fs::last_write_time(ini), written);
}

TEST(VlcHistoryTest, ClearNeverWritesThroughALinkNorOverAFileThatChanged) {
  test_support::TempFolder temp;
  const auto target = temp.write("elsewhere/settings.ini", "[RecentsMRL]\nlist=file:///C:/a.mp4\n");
  fs::create_directories(temp.path() / "vlc");
  fs::create_symlink(target, temp.path() / "vlc/vlc-qt-interface.ini");
  auto linked = clear_vlc_history(temp.path() / "vlc/vlc-qt-interface.ini");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().diagnostic, "media history source is not a safe regular file");
  EXPECT_EQ(read_all(target), "[RecentsMRL]\nlist=file:///C:/a.mp4\n");
}

TEST(ThirdPartyFileReplaceTest, TheFileIsReplacedWholeOnlyWhileItIsStillTheFileThatWasRead) {
  test_support::TempFolder temp;
  const auto file = temp.write("playlist.dpl", "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto read = platform::host::read_third_party_file(file, 1024);
  ASSERT_TRUE(read && *read);
  const auto inode_before = fs::hard_link_count(file);
  (void)inode_before;

  // Rewritten by its program after the read: left alone.
  test_support::write_file(file, "newer by its program");
  auto refused = platform::host::replace_third_party_file(file, (*read)->snapshot, "cleared");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, platform::host::ReplaceFailureStage::changed);
  EXPECT_EQ(read_all(file), "newer by its program");

  auto again = platform::host::read_third_party_file(file, 1024);
  ASSERT_TRUE(platform::host::replace_third_party_file(file, (*again)->snapshot, "cleared"));
  EXPECT_EQ(read_all(file), "cleared");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1U) << "no temporary file is left beside it";

  // A link swapped in at the name is never written through.
  const auto other = temp.write("other.txt", "other");
  auto snapshot = platform::host::read_third_party_file(file, 1024);
  fs::remove(file);
  fs::create_symlink(other, file);
  EXPECT_FALSE(platform::host::replace_third_party_file(file, (*snapshot)->snapshot, "x"));
  EXPECT_EQ(read_all(other), "other");
  EXPECT_FALSE(platform::host::read_third_party_file(file, 1024));
}

TEST(PotPlayerHistoryTest, ListsFileEntriesOfBothPlaylistsAndClearsEveryNumberedLine) {
  test_support::TempFolder temp;
  const auto first = temp.write("PotPlayerMini64.dpl",
                                "\xEF\xBB\xBF"
                                "DAUMPLAYLIST\r\nplayname=C:\\a.mp4\r\nplaytime=5000\r\ntopindex=3\r\n"
                                "1*file*C:\\a.mp4\r\n1*x*A\r\n 2*file*C:\\blank-before.mp4\r\n"
                                "3*FILE*C:\\with*star.mp4\r\n4*file*   \r\nsaveplaypos=1\r\n");
  const auto second = temp.write("PotPlayerMini.dpl", "DAUMPLAYLIST\n1*file*file:///C:/b%20c.mp4\n");
  const std::array<Path, 3> playlists = {first, second, temp.path() / "absent.dpl"};
  auto listing = list_potplayer_history(playlists);
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(listing->items, (std::vector<std::string>{"C:\\a.mp4", "C:\\with*star.mp4", "C:\\b c.mp4"}));

  test_support::LogCapture log;
  auto cleared = clear_potplayer_history(playlists);
  ASSERT_TRUE(cleared) << cleared.error().diagnostic;
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(log.events("windows_potplayer_history_cleared"),
            std::vector<std::string>{"windows_potplayer_history_cleared changed_file_count=2 remaining_count=0"});
  EXPECT_EQ(read_all(first),
            "\xEF\xBB\xBF"
            "DAUMPLAYLIST\r\nplayname=\r\nplaytime=0\r\ntopindex=0\r\nsaveplaypos=1\r\n");
  EXPECT_EQ(read_all(second), "DAUMPLAYLIST\n");
}

TEST(PotPlayerHistoryTest, AClearThatStopsAtTheSecondPlaylistSaysTheFirstChanged) {
  test_support::TempFolder temp;
  const auto first = temp.write("PotPlayerMini64.dpl", "DAUMPLAYLIST\n1*file*C:\\a.mp4\n");
  const auto target = temp.write("elsewhere.dpl", "DAUMPLAYLIST\n1*file*C:\\b.mp4\n");
  const Path second = temp.path() / "PotPlayerMini.dpl";
  fs::create_symlink(target, second);
  const std::array<Path, 2> playlists = {first, second};
  const auto before = list_potplayer_history(std::span<const Path>(playlists.data(), 1))->revision;
  auto cleared = clear_potplayer_history(playlists);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "media history source is not a safe regular file");
  EXPECT_EQ(cleared.error().mutation_state, platform::error::MutationState::MayHaveChanged);
  EXPECT_EQ(read_all(first), "DAUMPLAYLIST\n");
  EXPECT_EQ(read_all(target), "DAUMPLAYLIST\n1*file*C:\\b.mp4\n");
  EXPECT_NE(list_potplayer_history(std::span<const Path>(playlists.data(), 1))->revision, before);
}

TEST(PotPlayerHistoryTest, TheFileAndEntryBoundsHold) {
  test_support::TempFolder temp;
  std::string exact = "DAUMPLAYLIST\n";
  exact.resize(kMediaHistoryFileLimit, ' ');
  const auto at_limit = temp.write("exact.dpl", exact);
  const std::array<Path, 1> exact_list = {at_limit};
  EXPECT_TRUE(list_potplayer_history(exact_list));
  const auto over = temp.write("over.dpl", exact + " ");
  const std::array<Path, 1> over_list = {over};
  EXPECT_EQ(list_potplayer_history(over_list).error().diagnostic, "media history file exceeds the supported size");

  std::string half;
  for (int i = 0; i < 25'000; ++i) half += "1*file*C:\\m.mp4\n";
  const auto a = temp.write("a.dpl", half);
  const auto b = temp.write("b.dpl", half);
  const std::array<Path, 2> both = {a, b};
  EXPECT_EQ(list_potplayer_history(both)->items.size(), 50'000U);
  test_support::write_file(b, half + "1*file*C:\\one-more.mp4\n");
  EXPECT_EQ(list_potplayer_history(both).error().diagnostic, "media history exceeds the supported entry count");
}

TEST(MediaPlayerHistoryKindsTest, TheWindowsPlayersAreFoundBelowTheKnownFolders) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  const auto roaming = machine.host("C:\\Users\\standin\\AppData\\Roaming");
  test_support::write_file((fs::create_directories(roaming / "vlc"), roaming / "vlc/vlc-qt-interface.ini"),
                           "[RecentsMRL]\nlist=file:///C:/a.mp4\n");
  auto summary = inspect_media_player_history(windows, ApplicationTraceKind::VlcPlaybackHistory);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->item_count, 1U);
  EXPECT_FALSE(inspect_media_player_history(windows, ApplicationTraceKind::NotepadOpenTabs));
  auto rows = read_media_player_history_details(windows, ApplicationTraceKind::VlcPlaybackHistory, 0, 10);
  EXPECT_EQ(**rows, (std::vector<PlatformPrivacyDetailRow>{{"C:\\a.mp4", 1}}));
  auto media = inspect_media_player_history(windows, ApplicationTraceKind::MediaPlayerPlaybackHistory);
  ASSERT_TRUE(media && *media);
  EXPECT_EQ((*media)->item_count, 0U);
  EXPECT_TRUE(**clear_media_player_history(windows, ApplicationTraceKind::VlcPlaybackHistory));
}

}  // namespace
}  // namespace quillmere::core::privacy
