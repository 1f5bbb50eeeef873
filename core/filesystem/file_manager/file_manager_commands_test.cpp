#include "core/filesystem/file_manager/file_manager_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/shared/log/logger.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "core/storage/analysis/session.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::file_manager {
namespace {

namespace fs = std::filesystem;
namespace log = shared::log;
using Argv = std::vector<std::string>;

class FileManagerCommands : public ::testing::Test {
 protected:
  std::vector<std::string> log_lines() const { return logged.messages(); }

  // The levels the process log keeps.
  test_support::LogCapture logged{log::Level::Info};
  test_support::TempFolder folder;
  platform::host::testing::RecordingLauncher launcher;
  FileManagerOpener opener{launcher};
};

TEST_F(FileManagerCommands, AnEntryIsOpenedWithTheDomainAndScanIdInItsLogLines) {
  const fs::path entry = folder.path() / "film.mkv";
  std::ofstream(entry) << "x";
  ASSERT_TRUE(open_storage_entry(entry, kLargeFilesDomain, 42, opener));
  EXPECT_EQ(launcher.spawned, (std::vector<Argv>{{"xdg-open", entry.string()}}));
  const std::string fields = " domain=large_files scan_id=42 path=" + entry.string();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"storage_entry_open_requested" + fields,
                                                   "storage_entry_open_dispatched" + fields}));
}

TEST_F(FileManagerCommands, AnEntryDeletedAfterTheScanIsNotOpened) {
  const fs::path entry = folder.path() / "gone";
  auto failed = open_storage_entry(entry, kAnalysisDomain, 7, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "opener_open_failed error=No such file or directory (os error 2)");
  EXPECT_TRUE(launcher.spawned.empty());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], "storage_entry_open_failed domain=analysis scan_id=7 path=" + entry.string() + " " +
                          failed.error().diagnostic);
}

TEST_F(FileManagerCommands, OnlyAnEntryOfTheCurrentSessionCanBeOpened) {
  storage::analysis::AnalysisResultSessionStore sessions;
  storage::analysis::StorageAnalysisResult result;
  result.root = folder.path().string();
  result.entries.push_back({"a", (folder.path() / "a").string(), 1, 1, false, std::nullopt, std::nullopt, 1});
  const auto stored = sessions.create(result);
  ASSERT_TRUE(stored);

  EXPECT_EQ(resolve_open_analysis_entry(stored->scan_id, (folder.path() / "a").string(), &sessions),
            (folder.path() / "a").string());
  auto outside = resolve_open_analysis_entry(stored->scan_id, "/etc/passwd", &sessions);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().diagnostic, storage::analysis::kAnalysisItemNotInSession);
  auto expired = resolve_open_analysis_entry(stored->scan_id + 1, "/etc/passwd", &sessions);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, shared::error::CoreErrorCode::OperationFailed);
  EXPECT_EQ(expired.error().diagnostic, storage::analysis::kAnalysisSessionExpired);
}

TEST_F(FileManagerCommands, RevealLogsItsRequestAndOutcome) {
  const fs::path item = folder.path() / "item";
  std::ofstream(item) << "x";
  ASSERT_TRUE(reveal_in_file_manager_blocking(item, opener));
  ASSERT_EQ(launcher.ran.size(), 1U);
  EXPECT_EQ(launcher.ran[0][7], "array:string:file://" + item.string());

  launcher.run_answer = 1;
  launcher.spawn_answer = std::unexpected(platform::error::make_platform_error(
      platform::error::PlatformErrorCode::OperationFailed, "xdg-open is not installed"));
  auto failed = reveal_in_file_manager_blocking(item, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "opener_reveal_failed error=xdg-open is not installed");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "file_manager_reveal_requested path=" + item.string(),
                             "file_manager_reveal_finished path=" + item.string(),
                             "file_manager_reveal_requested path=" + item.string(),
                             "file_manager_reveal_failed path=" + item.string() + " " + failed.error().diagnostic,
                         }));
}

TEST_F(FileManagerCommands, RevealOfAMissingItemFailsWithoutAskingTheFileManager) {
  const fs::path missing = folder.path() / "gone" / "item";
  auto failed = reveal_in_file_manager_blocking(missing, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "opener_reveal_failed error=No such file or directory (os error 2)");
  EXPECT_TRUE(launcher.ran.empty());
  EXPECT_TRUE(launcher.spawned.empty());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "file_manager_reveal_requested path=" + missing.string(),
                             "file_manager_reveal_failed path=" + missing.string() + " " + failed.error().diagnostic,
                         }));

  // A link whose target is gone is still an item of its folder.
  const fs::path link = folder.path() / "dangling";
  fs::create_symlink(folder.path() / "nowhere", link);
  EXPECT_TRUE(reveal_in_file_manager_blocking(link, opener));
  EXPECT_EQ(launcher.ran.size(), 1U);
}

TEST_F(FileManagerCommands, TheLogFolderOpensOnceTheStoragePathsAreKnown) {
  auto unconfigured = open_application_log_directory({}, opener);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().diagnostic,
            "application_log_directory_open_failed error=application storage paths are not configured");

  const auto storage = shared::storage_paths::storage_paths_below(folder.path());
  const auto log_directory = storage.log_directory().value();
  ASSERT_TRUE(open_application_log_directory(storage, opener));
  EXPECT_EQ(launcher.spawned, (std::vector<Argv>{{"xdg-open", log_directory.string()}}));
  EXPECT_FALSE(fs::exists(log_directory)) << "the folder is not created";
}

// What a failed open or reveal is put down to, checked in the order that tells the user what to do.
TEST_F(FileManagerCommands, AFailureIsPutDownToTheItemItsRightsOrTheDesktop) {
  const fs::path item = folder.path() / "item";
  std::ofstream(item) << "x";
  const fs::path dangling = folder.path() / "dangling";
  fs::create_symlink(folder.path() / "nowhere", dangling);
  struct Case {
    std::string label;
    fs::path path;
    bool opener_installed;
    OpenFailureReason expected;
  };
  const std::vector<Case> cases = {
      {"gone", folder.path() / "gone" / "item", true, OpenFailureReason::itemNotFound},
      {"gone, no opener either", folder.path() / "gone", false, OpenFailureReason::itemNotFound},
      {"there, no opener", item, false, OpenFailureReason::openerUnavailable},
      {"there, the opener failed", item, true, OpenFailureReason::openerFailed},
      {"a dangling link is an item", dangling, true, OpenFailureReason::openerFailed},
  };
  for (const auto& [label, path, installed, expected] : cases) {
    launcher.programs_installed = installed;
    EXPECT_EQ(open_failure_reason(path, opener), expected) << label;
  }
  EXPECT_EQ(open_failure_reason_name(OpenFailureReason::accessDenied), "accessDenied");

  // A file this process may not read is not handed to a program that would fail on it unseen.
  launcher.programs_installed = true;
  fs::permissions(item, fs::perms::none);
  if (std::ifstream(item).is_open()) GTEST_SKIP() << "the superuser reads every file";
  auto refused = open_storage_entry(item, kLargeFilesDomain, 7, opener);
  fs::permissions(item, fs::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(launcher.spawned.empty());
  fs::permissions(item, fs::perms::none);
  EXPECT_EQ(open_failure_reason(item, opener), OpenFailureReason::accessDenied);
  fs::permissions(item, fs::perms::owner_all);
}

}  // namespace
}  // namespace quillmere::core::filesystem::file_manager
