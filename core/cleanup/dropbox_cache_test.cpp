#include "core/cleanup/dropbox_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::cleaners {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempFolder;

void write_dropbox_fixture_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// A home with the Linux client's settings naming one Dropbox folder whose
// cache holds a folder of two files, a file, an empty file and an empty folder.
class DropboxCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = std::make_shared<DropboxCachePreviewSnapshot>();
    write_info(home_ / ".dropbox" / "info.json", R"({"personal":{"path":")" + dropbox_.string() + R"("}})");
    write_dropbox_fixture_file(cache_ / "folder" / "one", 300);
    write_dropbox_fixture_file(cache_ / "folder" / "two", 200);
    write_dropbox_fixture_file(cache_ / "file.bin", 100);
    write_dropbox_fixture_file(cache_ / "empty.txt", 0);
    fs::create_directories(cache_ / "empty-folder");
  }

  static void write_info(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  DropboxCacheEnvironment environment() {
    DropboxCacheEnvironment environment;
    environment.known_directories = [this] {
      shared::known_folders::KnownUserDirectories known;
      known.user_profile = home_;
      known.application_data_roots = {home_ / ".local" / "share", home_ / ".config"};
      return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(known);
    };
    environment.running_processes = [this]() -> std::optional<std::vector<std::string>> {
      ++process_checks_;
      if (process_list_unavailable_) return std::nullopt;
      if (dropbox_starts_at_check_ != 0 && process_checks_ >= dropbox_starts_at_check_) {
        return std::vector<std::string>{"Dropbox.exe"};
      }
      return running_;
    };
    environment.snapshot = snapshot_;
    return environment;
  }

  CleanupRuleScanResult preview() { return preview_dropbox_cache(environment(), {}, clock_.clock()); }
  // How often one discovery asks whether it is cancelled: the execution's next question is the
  // first one after its rediscovery.
  int discovery_cancellation_checks() {
    int asks = 0;
    DropboxCacheNotices counting;
    counting.is_cancelled = [&] {
      ++asks;
      return false;
    };
    EXPECT_TRUE(discover_dropbox_cache_candidates(environment(), counting).has_value());
    return asks;
  }
  CleanupActionResult execute(const CleanerExecutionContext& context) {
    return execute_dropbox_cache_cleaner(environment(), context);
  }
  static CleanerExecutionContext execution(bool dry_run = false) {
    CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                    .clock = platform::host::testing::ClockForTests{}.clock()};
    context.dry_run = dry_run;
    return context;
  }

  platform::host::testing::ClockForTests clock_;
  TempFolder folder_;
  fs::path home_ = folder_.path() / "home";
  fs::path dropbox_ = home_ / "Dropbox";
  fs::path cache_ = dropbox_ / ".dropbox.cache";
  std::vector<std::string> running_;
  std::shared_ptr<DropboxCachePreviewSnapshot> snapshot_;
  bool process_list_unavailable_ = false;
  int process_checks_ = 0;
  int dropbox_starts_at_check_ = 0;
};

TEST_F(DropboxCacheTest, LooksForTheSettingsInTheLinuxFolderAndEachApplicationDataFolderOnce) {
  shared::known_folders::KnownUserDirectories known;
  known.user_profile = "/home/u";
  known.application_data_roots = {"/home/u/.local/share", "/home/u/.local/share", "/home/u/.config"};
  EXPECT_EQ(dropbox_info_json_locations(known),
            (std::vector<fs::path>{"/home/u/.config/Dropbox/info.json", "/home/u/.dropbox/info.json",
                                   "/home/u/.local/share/Dropbox/info.json"}));
}

TEST_F(DropboxCacheTest, PreviewListsEachCacheEntryLargestFirstAndRemembersThem) {
  std::vector<std::string> measured;
  DropboxCacheNotices notices;
  notices.measured = [&](const fs::path& path, std::uint64_t, std::uint64_t) { measured.push_back(path.string()); };
  const auto record = preview_dropbox_cache(environment(), notices, clock_.clock());
  EXPECT_EQ(record.status, ScanItemStatus::found);
  EXPECT_TRUE(record.available);
  EXPECT_TRUE(record.selectable);
  EXPECT_TRUE(record.recommended_selected);
  EXPECT_TRUE(record.requires_app_close);
  EXPECT_EQ(record.category, CleanupCategory::application);
  EXPECT_EQ(record.bytes, 600U);
  EXPECT_EQ(record.file_count, 4U);
  EXPECT_EQ(record.source_count, 3U);
  ASSERT_EQ(record.sources.size(), 3U);
  EXPECT_EQ(record.sources[0].path, (cache_ / "folder").string());
  EXPECT_EQ(record.sources[0].file_count, 2U);
  EXPECT_EQ(record.sources[1].path, (cache_ / "file.bin").string());
  EXPECT_EQ(record.sources[2].path, (cache_ / "empty.txt").string());  // an empty file is still a source
  EXPECT_EQ(measured.size(), 3U);
  EXPECT_EQ(snapshot_->load().value().size(), 3U);
}

TEST_F(DropboxCacheTest, NoSettingsMeansNotApplicableAndAnExecutionNeedsAPreview) {
  fs::remove_all(home_ / ".dropbox");
  const auto record = preview();
  EXPECT_EQ(record.status, ScanItemStatus::not_applicable);
  EXPECT_FALSE(record.available);
  LogCapture log;
  const auto result = execute(execution());
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(result.failed_item_count, 1U);
  EXPECT_EQ(log.events("dropbox_cache_preflight_failed"),
            std::vector<std::string>{"dropbox_cache_preflight_failed reason=missingPreview"});
}

TEST_F(DropboxCacheTest, SettingsOrCacheFoldersThatCannotBeTrustedLimitThePreview) {
  const auto info = home_ / ".dropbox" / "info.json";
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"neither account", [&] { write_info(info, R"({"other":{}})"); }},
      {"an empty path", [&] { write_info(info, R"({"personal":{"path":""}})"); }},
      {"a relative path", [&] { write_info(info, R"({"personal":{"path":"Dropbox"}})"); }},
      {"an account that is not an object", [&] { write_info(info, R"({"business":"x"})"); }},
      {"not JSON", [&] { write_info(info, "{"); }},
      {"settings reached through a link",
       [&] {
         const auto elsewhere = folder_.path() / "elsewhere.json";
         write_info(elsewhere, R"({"personal":{"path":")" + dropbox_.string() + R"("}})");
         fs::remove(info);
         fs::create_symlink(elsewhere, info);
       }},
      {"a cache folder that is a link",
       [&] {
         fs::rename(cache_, folder_.path() / "real-cache");
         fs::create_directory_symlink(folder_.path() / "real-cache", cache_);
       }},
      {"a link inside a cache entry", [&] { fs::create_symlink("/etc", cache_ / "folder" / "link"); }},
  };
  for (const auto& test_case : cases) {
    TearDown();
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    SetUp();
    test_case.prepare();
    LogCapture log;
    const auto record = preview();
    EXPECT_EQ(record.status, ScanItemStatus::limited) << test_case.name;
    EXPECT_TRUE(record.available) << test_case.name;
    EXPECT_FALSE(record.selectable) << test_case.name;
    EXPECT_TRUE(record.sources.empty()) << test_case.name;
    EXPECT_EQ(log.events("dropbox_cache_preview_limited"),
              std::vector<std::string>{"dropbox_cache_preview_limited reason=incompleteDiscovery"})
        << test_case.name;
    EXPECT_FALSE(snapshot_->load().has_value()) << test_case.name;
  }
}

TEST_F(DropboxCacheTest, TwoSettingsFilesNamingOneFolderGiveOneRootAndAFolderWithoutCacheNone) {
  write_info(home_ / ".config" / "Dropbox" / "info.json", R"({"business":{"path":")" + dropbox_.string() +
                                                              R"("},"personal":{"path":")" +
                                                              (home_ / "Other Dropbox").string() + R"("}})");
  const auto record = preview();
  EXPECT_EQ(record.status, ScanItemStatus::found);
  EXPECT_EQ(record.source_count, 3U);
}

TEST_F(DropboxCacheTest, ListsTheLargest256Of300Entries) {
  fs::remove_all(cache_);
  for (int i = 0; i < 300; ++i)
    write_dropbox_fixture_file(cache_ / ("e" + std::to_string(i)), static_cast<std::size_t>(i + 1));
  const auto record = preview();
  EXPECT_EQ(record.source_count, 300U);
  EXPECT_EQ(record.file_count, 300U);
  EXPECT_EQ(record.bytes, 300U * 301U / 2U);
  EXPECT_EQ(record.sources.size(), 256U);
  EXPECT_TRUE(record.sources_truncated);
  EXPECT_EQ(record.sources.back().bytes, 45U);
}

TEST_F(DropboxCacheTest, ARunningClientAsksForCloseInPreviewAndBlocksTheExecution) {
  running_ = {"Dropbox.exe"};
  const auto record = preview();
  EXPECT_EQ(record.status, ScanItemStatus::requires_close);
  EXPECT_EQ(record.running_processes, std::vector<std::string>{"Dropbox.exe"});

  const auto result = execute(execution());
  EXPECT_EQ(result.status, CleanupActionStatus::blocked);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::runningProcesses);
  EXPECT_EQ(result.failed_item_count, 1U);
  EXPECT_EQ(result.bytes_expected, 600U);
  EXPECT_EQ(result.running_processes, std::vector<std::string>{"Dropbox.exe"});
  EXPECT_TRUE(fs::exists(cache_ / "folder" / "one"));

  // A process list that cannot be read limits the preview.
  running_.clear();
  process_list_unavailable_ = true;
  LogCapture log;
  EXPECT_EQ(preview().status, ScanItemStatus::limited);
  EXPECT_EQ(log.events("dropbox_cache_preview_limited"),
            std::vector<std::string>{"dropbox_cache_preview_limited reason=processSnapshotUnavailable"});
}

TEST_F(DropboxCacheTest, DeletesTheSelectedEntriesAndForgetsThePreview) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  const auto dry = execute(execution(true));
  EXPECT_EQ(dry.status, CleanupActionStatus::previewed);
  EXPECT_EQ(dry.bytes_expected, 600U);
  EXPECT_EQ(dry.affected_item_count, 0U);
  EXPECT_TRUE(snapshot_->load().has_value());

  ValidatedSourceSelection without_file{{(cache_ / "file.bin").string()}, CleanupSourceSelectionMode::exclude};
  auto context = execution();
  context.selection = &without_file;
  LogCapture log;
  const auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.reason_code, std::nullopt);
  EXPECT_EQ(result.bytes_expected, 500U);
  EXPECT_EQ(result.released_bytes, 500U);
  EXPECT_EQ(result.affected_item_count, 3U);
  EXPECT_FALSE(fs::exists(cache_ / "folder"));
  EXPECT_FALSE(fs::exists(cache_ / "empty.txt"));
  EXPECT_TRUE(fs::exists(cache_ / "file.bin"));
  EXPECT_TRUE(fs::exists(cache_ / "empty-folder"));
  EXPECT_EQ(log.events("dropbox_cache_cleanup_finished"),
            std::vector<std::string>{"dropbox_cache_cleanup_finished candidate_count=2 expected_bytes=500 "
                                     "released_bytes=500 affected_items=3 failed_items=0 cancelled=false "
                                     "process_snapshot_unavailable=false running_process_count=0"});
  EXPECT_FALSE(snapshot_->load().has_value());
  EXPECT_EQ(execute(execution()).reason_code, CleanupReasonCode::preflightFailed);
}

TEST_F(DropboxCacheTest, NothingIsDeletedWhenAnyEntryChangedSinceThePreviewOrASelectedOneVanished) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  ValidatedSourceSelection only_file{{(cache_ / "file.bin").string()}, CleanupSourceSelectionMode::include};
  auto context = execution();
  context.selection = &only_file;
  write_dropbox_fixture_file(cache_ / "folder" / "two", 201);  // not selected, still refuses the run
  LogCapture log;
  const auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(result.bytes_expected, 100U);
  EXPECT_TRUE(fs::exists(cache_ / "file.bin"));
  EXPECT_EQ(log.events("dropbox_cache_preflight_failed"),
            std::vector<std::string>{
                "dropbox_cache_preflight_failed reason=candidateSnapshotChanged expected_count=3 actual_count=3"});

  ValidatedSourceSelection gone{{(cache_ / "never-there").string()}, CleanupSourceSelectionMode::include};
  context.selection = &gone;
  EXPECT_EQ(execute(context).reason_code, CleanupReasonCode::preflightFailed);
}

TEST_F(DropboxCacheTest, AnEntryThatChangesAfterTheRediscoveryIsSkippedAndTheRestStillGoes) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  const int discovery_asks = discovery_cancellation_checks();
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"grown", [&] { write_dropbox_fixture_file(cache_ / "file.bin", 101); }},
      {"replaced by a folder holding a link",
       [&] {
         fs::remove(cache_ / "file.bin");
         fs::create_directories(cache_ / "file.bin");
         fs::create_symlink("/etc/hostname", cache_ / "file.bin" / "link");
       }},
  };
  for (const auto& test_case : cases) {
    TearDown();
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    SetUp();
    ASSERT_EQ(preview().status, ScanItemStatus::found) << test_case.name;
    int asked = 0;
    auto context = execution();
    // Just before the first entry goes, the second one changes.
    context.cancelled = [&] {
      if (++asked == discovery_asks + 1) test_case.change();
      return false;
    };
    const auto result = execute(context);
    EXPECT_EQ(result.status, CleanupActionStatus::partial) << test_case.name;
    EXPECT_EQ(result.reason_code, CleanupReasonCode::itemsSkipped) << test_case.name;
    EXPECT_EQ(result.failed_item_count, 1U) << test_case.name;
    EXPECT_EQ(result.affected_item_count, 3U) << test_case.name;
    EXPECT_FALSE(fs::exists(cache_ / "folder")) << test_case.name;
    EXPECT_TRUE(fs::exists(cache_ / "file.bin")) << test_case.name;
  }
}

TEST_F(DropboxCacheTest, AClientStartingMidwayStopsTheRestAndReportsIt) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  process_checks_ = 0;
  dropbox_starts_at_check_ = 3;  // the preflight check and the first entry's pass; the second entry's does not
  LogCapture log;
  const auto result = execute(execution());
  EXPECT_EQ(log.events("dropbox_cache_delete_blocked"),
            std::vector<std::string>{"dropbox_cache_delete_blocked reason=applicationRestarted"});
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::runningProcesses);
  EXPECT_EQ(result.affected_item_count, 2U);
  EXPECT_EQ(result.failed_item_count, 1U);
  EXPECT_EQ(result.running_processes, std::vector<std::string>{"Dropbox.exe"});
  EXPECT_FALSE(fs::exists(cache_ / "folder"));
  EXPECT_TRUE(fs::exists(cache_ / "file.bin"));
}

TEST_F(DropboxCacheTest, CancelledAfterSomeDeletionsIsPartialNeverCompleted) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  bool stop = false;
  auto context = execution();
  context.cancelled = [&] { return stop; };
  context.report_item = [&](std::string_view, std::uint64_t, std::uint64_t) { stop = true; };
  auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cancelled);
  EXPECT_EQ(result.failed_item_count, 0U);
  EXPECT_EQ(result.released_bytes, 500U);
  EXPECT_TRUE(fs::exists(cache_ / "file.bin"));

  ASSERT_EQ(preview().status, ScanItemStatus::found);
  // Cancelled after the rediscovery, before the first entry.
  const int discovery_asks = discovery_cancellation_checks();
  context.report_item = {};
  int asked = 0;
  context.cancelled = [&] { return ++asked > discovery_asks; };
  result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::blocked);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cancelled);
  EXPECT_TRUE(fs::exists(cache_ / "file.bin"));
}

TEST_F(DropboxCacheTest, TheCacheFolderIsCheckedAgainstTheExcludedFoldersBeforeDeleting) {
  ASSERT_EQ(preview().status, ScanItemStatus::found);
  auto context = execution();
  context.exclusions.protected_roots = {dropbox_};
  LogCapture log;
  const auto result = execute(context);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_TRUE(fs::exists(cache_ / "folder" / "one"));
  ASSERT_EQ(log.events("dropbox_cache_preflight_failed").size(), 1U);
  EXPECT_TRUE(
      log.events("dropbox_cache_preflight_failed")[0].starts_with("dropbox_cache_preflight_failed reason=rootRefused"));
}

}  // namespace
}  // namespace quillmere::core::cleanup::cleaners
