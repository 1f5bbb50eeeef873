#include "app/commands/large_file_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_test_support.h"
#include "app/commands/inline_commands.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/analysis/service.h"
#include "platform/host/entry_owner.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/allocated_file.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
using testing::command_error;

// Stands in for the host's listing: lists nothing, and when told to hold, waits
// inside the scan until released, so a test can act while the scan is registered.
class HeldCandidateListing {
 public:
  core::storage::large_files::LargeFileCandidateProducer producer() {
    return
        [this](const platform::host::LargeFileCandidateRequest& request, const platform::host::LargeFileCandidateSink&)
            -> std::expected<platform::host::LargeFileCandidateSummary, platform::host::LargeFileCandidateScanError> {
          std::unique_lock lock(mutex_);
          if (hold_) {
            hold_ = false;  // only the first scan waits
            entered_.set_value();
            cv_.wait(lock, [this] { return released_; });
          }
          if (request.is_cancelled && request.is_cancelled())
            return std::unexpected(platform::host::LargeFileCandidatesCancelled{});
          return platform::host::LargeFileCandidateSummary{.strategy = "held"};
        };
  }
  std::future<void> hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    return entered_.get_future();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::promise<void> entered_;
  bool hold_ = false;
  bool released_ = false;
};

class LargeFileCommands : public ::testing::Test {
 protected:
  LargeFileCommands() {
    LargeFileCommandServices services;
    services.scan.producer = listing_.producer();
    register_large_file_commands(harness_.registry(), area_.area(), launcher_, services);
    register_inline_commands(harness_.registry(), coordinator_, {.launcher = launcher_});
  }

  json find_request(const json& mode = "complete") const {
    return {
        {"roots", {root_.path().string()}}, {"minimumBytes", 0}, {"scanMode", mode}, {"excludedPaths", json::array()}};
  }

  test_support::TempFolder root_;
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  platform::host::testing::RecordingLauncher launcher_;
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  HeldCandidateListing listing_;
  testing::CommandHarness harness_;
};

TEST_F(LargeFileCommands, ArgumentsAreReadInOrderAndTheFirstUnreadableOneIsNamed) {
  struct Case {
    std::string command;
    json args;
    std::string key;
    std::string not_named;
  };
  const std::vector<Case> cases = {
      {"find_large_files", {{"roots", json::array()}, {"minimumBytes", 0}, {"scanMode", "quick"}}, "excludedPaths", ""},
      {"find_large_files",
       {{"roots", "/tmp"}, {"minimumBytes", 0}, {"scanMode", "fast"}, {"excludedPaths", json::array()}},
       "roots",
       "scanMode"},
      {"find_large_files",
       {{"roots", json::array()}, {"minimumBytes", 0}, {"scanMode", "Quick"}, {"excludedPaths", json::array()}},
       "scanMode",
       ""},
      {"find_large_files",
       {{"roots", json::array()}, {"minimumBytes", 0}, {"scanMode", 1}, {"excludedPaths", json::array()}},
       "scanMode",
       ""},
      {"find_large_files",
       {{"roots", json::array()},
        {"minimumBytes", 0},
        {"scanMode", {{"complete", json::object()}}},
        {"excludedPaths", json::array()}},
       "scanMode",
       ""},
      {"find_large_files",
       {{"roots", json::array()}, {"minimumBytes", -1}, {"scanMode", "quick"}, {"excludedPaths", json::array()}},
       "minimumBytes",
       ""},
      {"filter_large_files", {{"scanId", 1}, {"minimumBytes", 2.5}}, "minimumBytes", ""},
      {"filter_large_files", {{"minimumBytes", 1}}, "scanId", ""},
      {"delete_files_permanently", {{"scanId", 1}, {"selectedPaths", "/tmp/a"}}, "selectedPaths", ""},
      {"open_large_file_entry", {{"scanId", 1}, {"selectedPath", nullptr}}, "selectedPath", ""},
  };
  for (const auto& c : cases) testing::expect_argument_refused(harness_, c.command, c.args, c.key, c.not_named);
}

TEST_F(LargeFileCommands, ASecondScanIsBusyAndACancelledScanLeavesTheKeptResultsUsable) {
  // Cancelling with nothing running changes nothing.
  EXPECT_EQ(harness_.call("cancel_large_files").value, nullptr);
  const auto kept = harness_.call("find_large_files", find_request());
  ASSERT_TRUE(kept.ok) << kept.text;

  auto entered = listing_.hold();
  auto first = std::async(std::launch::async, [this] { return harness_.call("find_large_files", find_request()); });
  ASSERT_EQ(entered.wait_for(test_support::patience()), std::future_status::ready);

  const auto busy = harness_.call("find_large_files", find_request("quick"));
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.value, command_error("operationBusy", "find_large_files", true)) << busy.text;

  EXPECT_EQ(harness_.call("cancel_large_files").value, nullptr);
  listing_.release();
  const auto cancelled = first.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value.value("code", ""), "operationCancelled") << cancelled.text;
  EXPECT_EQ(cancelled.value.value("retryable", true), false) << cancelled.text;

  const auto narrowed = harness_.call("filter_large_files", {{"scanId", kept.value.at("scanId")}, {"minimumBytes", 1}});
  EXPECT_TRUE(narrowed.ok) << narrowed.text;

  // The coordinator is free again and the next scan is a result of its own.
  const auto found = harness_.call("find_large_files", find_request());
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.value.at("entries"), json::array());
  EXPECT_EQ(found.value.at("scanMode"), "complete");
}

TEST_F(LargeFileCommands, FiltersOfAKeptResultAreNewResultsAndAnUnknownIdIsAFailure) {
  // The mode may also be named as the one key of an object.
  const auto found = harness_.call("find_large_files", find_request(json{{"complete", nullptr}}));
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.value.at("scanMode"), "complete");
  const auto scan_id = found.value.at("scanId").get<std::uint64_t>();

  const auto first = harness_.call("filter_large_files", {{"scanId", scan_id}, {"minimumBytes", 1}});
  const auto second = harness_.call("filter_large_files", {{"scanId", scan_id}, {"minimumBytes", 1}});
  ASSERT_TRUE(first.ok && second.ok) << first.text << second.text;
  const auto first_id = first.value.at("scanId").get<std::uint64_t>();
  const auto second_id = second.value.at("scanId").get<std::uint64_t>();
  EXPECT_NE(first_id, scan_id);
  EXPECT_NE(second_id, scan_id);
  EXPECT_NE(first_id, second_id);

  const auto unknown = harness_.call("filter_large_files", {{"scanId", second_id + 1000}, {"minimumBytes", 1}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.value("code", ""), "operationFailed") << unknown.text;
  EXPECT_EQ(unknown.value.value("retryable", false), true) << unknown.text;
  EXPECT_EQ(unknown.value.at("details"), json({{"operation", "filter_large_files"}})) << unknown.text;
}

// A large-file scan of a home lists the files of its user folders, in both
// modes, through the host's own walk.
TEST(LargeFileCommandsOnAHome, FilesInTheUserFoldersAreFound) {
  test_support::TempFolder home_folder;
  test_support::TempFolder runtime;
  core::operations::testing::AreaServicesForTests area{runtime.path()};
  platform::host::testing::RecordingLauncher launcher;
  testing::CommandHarness harness;
  LargeFileCommandServices services;
  register_large_file_commands(harness.registry(), area.area(), launcher, services);
  const testing::ScopedUserHome home(home_folder.path());
  std::vector<std::string> expected;
  for (const char* name : testing::ScopedUserHome::kUserFolders) {
    const auto file = home_folder.path() / name / "big.bin";
    ASSERT_TRUE(test_support::write_allocated_file(file, 60 << 20, 60 << 20));
    expected.push_back(file.string());
  }
  const auto loose = home_folder.path() / "loose.bin";
  ASSERT_TRUE(test_support::write_allocated_file(loose, 60 << 20, 60 << 20));
  expected.push_back(loose.string());
  std::sort(expected.begin(), expected.end());

  for (const char* mode : {"quick", "complete"}) {
    SCOPED_TRACE(mode);
    const auto found = harness.call("find_large_files", {{"roots", {home_folder.path().string()}},
                                                         {"minimumBytes", 0},
                                                         {"scanMode", mode},
                                                         {"excludedPaths", json::array()}});
    ASSERT_TRUE(found.ok) << found.text;
    std::vector<std::string> paths;
    for (const auto& entry : found.value.at("entries")) paths.push_back(entry.at("path"));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, expected);
  }
}

// Files the user may not delete (another user's, in a folder the user cannot change) are listed
// marked with why; a delete of them fails naming each file and its reason, and the rest goes. The
// superuser may delete them: for it nothing is marked, and the delete takes them.
TEST(LargeFileCommandsForAUser, FilesTheUserMayNotDeleteAreMarkedAndTheirFailuresNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give files to other users";
  constexpr ::uid_t kUser = 1000;
  constexpr ::uid_t kOther = 65534;
  test_support::TempFolder root;
  const auto mine = root.path() / "mine" / "own.bin";
  const auto theirs = root.path() / "theirs" / "shared.bin";
  ASSERT_TRUE(test_support::write_allocated_file(mine, 60 << 20, 60 << 20));
  ASSERT_TRUE(test_support::write_allocated_file(theirs, 60 << 20, 60 << 20));
  ASSERT_EQ(::chown(mine.parent_path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(theirs.parent_path().c_str(), kOther, kOther), 0);
  std::filesystem::permissions(theirs.parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec |
                                                         std::filesystem::perms::others_read |
                                                         std::filesystem::perms::others_exec);

  struct Case {
    const char* name;
    platform::host::ActingUser user;
    json theirs_mark;
    std::vector<std::string> removed;
    json failed;
  };
  const Case cases[] = {
      {"an ordinary user", {kUser, kUser, {}}, "otherUsersFile", {mine.string()},
       json::array({{{"path", theirs.string()},
                     {"message", "the file belongs to another user, and its folder does not let this user remove it"},
                     {"refusal", "otherUsersFile"}}})},
      {"the superuser", {0, 0, {}}, nullptr, {theirs.string()}, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder runtime;
    core::operations::testing::AreaServicesForTests area{runtime.path()};
    platform::host::testing::RecordingLauncher launcher;
    testing::CommandHarness harness;
    LargeFileCommandServices services;
    services.scan.user = c.user;
    services.deletion.user = c.user;
    register_large_file_commands(harness.registry(), area.area(), launcher, services);

    const auto found = harness.call("find_large_files", {{"roots", {root.path().string()}},
                                                         {"minimumBytes", 0},
                                                         {"scanMode", "complete"},
                                                         {"excludedPaths", json::array()}});
    ASSERT_TRUE(found.ok) << found.text;
    std::vector<std::string> listed;
    for (const auto& entry : found.value.at("entries")) {
      listed.push_back(entry.at("path"));
      EXPECT_EQ(entry.at("deleteRefusal"), entry.at("path") == theirs.string() ? c.theirs_mark : json(nullptr))
          << entry;
    }
    std::vector<std::string> selected = listed;
    std::ranges::sort(selected);
    const auto deleted = harness.call(
        "delete_files_permanently", {{"scanId", found.value.at("scanId")}, {"selectedPaths", selected}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(deleted.value.at("removedPaths"), json(c.removed)) << deleted.text;
    EXPECT_EQ(deleted.value.at("failed"), c.failed) << deleted.text;
    EXPECT_EQ(std::filesystem::exists(theirs), !c.failed.empty());
    EXPECT_FALSE(std::filesystem::exists(mine));
  }
}

// A deletion the page asks for goes through the program's deleter: before the file leaves its
// place the program's journal file names it and the staging folder it moves into, so that a run
// the process does not live to end is finished at the next start; once the run ends the journal
// holds nothing and is gone.
TEST(LargeFileCommandsJournal, ADeletionIsInTheJournalFileBeforeTheFileMoves) {
  namespace pd = core::filesystem::permanent_delete;
  test_support::TempFolder root;
  const auto file = root.path() / "big.bin";
  ASSERT_TRUE(test_support::write_allocated_file(file, 60 << 20, 60 << 20));
  test_support::TempFolder runtime;
  pd::testing::FaultInjectingFileSystem watched;
  std::optional<std::expected<std::vector<pd::JournalEntry>, std::string>> noted_at_move;
  std::filesystem::path listed;  // the file as the scan names it
  core::operations::testing::AreaServicesForTests area{runtime.path(), watched};
  watched.hook = [&](pd::testing::Step step, const std::filesystem::path& from,
                     const std::filesystem::path& to) -> std::optional<int> {
    if (step == pd::testing::Step::rename && from == listed && to.filename() == pd::kStagedName) {
      noted_at_move = pd::read_deletion_journal(area.deletion_journal_file());
    }
    return std::nullopt;
  };
  platform::host::testing::RecordingLauncher launcher;
  testing::CommandHarness harness;
  register_large_file_commands(harness.registry(), area.area(), launcher, LargeFileCommandServices{});

  const auto found = harness.call("find_large_files", {{"roots", {root.path().string()}},
                                                       {"minimumBytes", 0},
                                                       {"scanMode", "complete"},
                                                       {"excludedPaths", json::array()}});
  ASSERT_TRUE(found.ok) << found.text;
  ASSERT_EQ(found.value.at("entries").size(), 1U) << found.text;
  listed = found.value.at("entries").at(0).at("path").get<std::string>();
  const auto deleted = harness.call("delete_files_permanently",
                                    {{"scanId", found.value.at("scanId")}, {"selectedPaths", {listed.string()}}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.value.at("removedPaths"), json({listed.string()})) << deleted.text;

  ASSERT_TRUE(noted_at_move.has_value()) << "the file never moved into a staging folder";
  ASSERT_TRUE(noted_at_move->has_value()) << noted_at_move->error();
  const auto& entries = **noted_at_move;
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].run.target, listed);
  EXPECT_EQ(entries[0].run.staging.parent_path(), listed.parent_path());
  EXPECT_TRUE(entries[0].run.staging.filename().string().starts_with(pd::kStagingPrefix)) << entries[0].run.staging;
  EXPECT_TRUE(entries[0].run.staging_identity.has_value());
  EXPECT_EQ(entries[0].action, pd::JournalAction::finish);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(area.deletion_journal_file()));
}

// Where the finder looks while no folder is chosen: an ordinary user's own home, the system disk
// for the superuser and wherever the home is no folder the page could name and send back.
TEST(LargeFileDefaultLocations, AnOrdinaryUsersHomeElseTheSystemDisk) {
  test_support::TempFolder folder;
  const auto home = folder.path() / "home";
  std::filesystem::create_directory(home);
  const auto file = folder.path() / "file";
  ASSERT_TRUE(test_support::write_allocated_file(file, 1, 1));
  const std::string not_text = (folder.path() / "h\xff").string();
  std::filesystem::create_directory(not_text);
  constexpr std::uint32_t kUser = 1000;

  struct Case {
    const char* name;
    std::string home;
    std::uint32_t user;
    std::string disk;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"an ordinary user's home", home.string(), kUser, "/", {home.string()}},
      {"the superuser's", home.string(), 0, "/", {"/"}},
      {"a home that is gone", (folder.path() / "gone").string(), kUser, "/", {"/"}},
      {"a home that is a file", file.string(), kUser, "/", {"/"}},
      {"a home the page cannot name", not_text, kUser, "/", {"/"}},
      {"a relative home", "home", kUser, "/", {"/"}},
      {"no home", "", kUser, "/", {"/"}},
      {"neither home nor disk", "", kUser, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int disk_reads = 0;
    const auto answer = large_file_default_locations(c.home, c.user, [&] {
      ++disk_reads;
      return c.disk;
    });
    EXPECT_EQ(answer.roots, c.roots);
    // The system disk is read only where the home is not the answer.
    EXPECT_EQ(disk_reads, c.roots == std::vector{c.home} ? 0 : 1);
  }

  // The command answers the home the program names and the account its scan marks files for.
  for (const auto& [user, expected] : {std::pair{kUser, json({home.string()})}, std::pair{0U, json(nullptr)}}) {
    test_support::TempFolder runtime;
    core::operations::testing::AreaServicesForTests area{runtime.path()};
    platform::host::testing::RecordingLauncher launcher;
    testing::CommandHarness harness;
    LargeFileCommandServices services;
    services.home = home.string();
    services.scan.user = platform::host::ActingUser{user, user, {}};
    register_large_file_commands(harness.registry(), area.area(), launcher, services);
    const auto answer = harness.call("get_large_file_default_locations");
    ASSERT_TRUE(answer.ok) << answer.text;
    if (expected.is_null()) {
      const auto disk = core::storage::analysis::get_system_disk();
      ASSERT_TRUE(disk.has_value());
      EXPECT_EQ(answer.value.at("roots"), json({disk->mount_point}));
    } else {
      EXPECT_EQ(answer.value.at("roots"), expected);
    }
  }
}

// What a scan skipped is told on demand, with why, under the result's scan id and that of any
// result narrowed from it.
TEST(LargeFileSkippedEntries, TheScansSkipsAreListedWithTheirReasons) {
  test_support::TempFolder root;
  test_support::TempFolder runtime;
  core::operations::testing::AreaServicesForTests area{runtime.path()};
  platform::host::testing::RecordingLauncher launcher;
  testing::CommandHarness harness;
  LargeFileCommandServices services;
  register_large_file_commands(harness.registry(), area.area(), launcher, services);
  const auto link = root.path() / "docs" / "etc-link";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_directory_symlink("/etc", link);

  const auto found = harness.call("find_large_files", {{"roots", {root.path().string()}},
                                                       {"minimumBytes", 52'428'800},
                                                       {"scanMode", "complete"},
                                                       {"excludedPaths", json::array()}});
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.value.at("skippedCount"), 1);
  const auto filtered =
      harness.call("filter_large_files", {{"scanId", found.value.at("scanId")}, {"minimumBytes", 104'857'600}});
  ASSERT_TRUE(filtered.ok) << filtered.text;
  for (const auto& scan_id : {found.value.at("scanId"), filtered.value.at("scanId")}) {
    const auto skipped = harness.call("get_large_file_skipped_entries", {{"scanId", scan_id}});
    ASSERT_TRUE(skipped.ok) << skipped.text;
    EXPECT_EQ(skipped.value.at("scanId"), scan_id);
    EXPECT_EQ(skipped.value.at("totalCount"), 1);
    ASSERT_EQ(skipped.value.at("entries").size(), 1U) << skipped.text;
    EXPECT_EQ(skipped.value["entries"][0]["path"], link.string());
    EXPECT_EQ(skipped.value["entries"][0]["reason"], "link");
  }
  const auto expired = harness.call("get_large_file_skipped_entries", {{"scanId", 999}});
  EXPECT_EQ(expired.value, command_error("operationFailed", "get_large_file_skipped_entries", true));
}

}  // namespace
}  // namespace quillmere::app::commands
