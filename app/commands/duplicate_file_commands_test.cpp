#include "app/commands/duplicate_file_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands/command_test_support.h"
#include "app/commands/machine_folders.h"
#include "base/json/codec.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/host/process_launcher_test_support.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/fake_clock.h"
#include "test_support/log_capture.h"
#include "test_support/run_tool.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;

// The device probe as the program runs it, timed on a clock each read of which is a millisecond on.
std::optional<platform::host::DeviceAccessVerdict> probe_on_test_clock(const std::filesystem::path& root) {
  const test_support::FakeSteadyClock clock;
  return platform::host::probe_device_access(root, clock.stepping_function(std::chrono::milliseconds(1)));
}

class DuplicateFileCommands : public ::testing::Test {
 protected:
  DuplicateFileCommands() {
    DuplicateFileCommandServices services;
    services.scan.list_volumes = platform::host::list_local_volumes;
    services.scan.probe_device = probe_on_test_clock;
    register_duplicate_file_commands(harness_.registry(), area_.area(), launcher_, services);
    tree_.write("a/photo.jpg", std::string(4096, 'x'));
    tree_.write("keep/photo.jpg", std::string(4096, 'x'));
  }

  json find(const json& locations) {
    return harness_
        .call("find_duplicate_files", {{"locations", locations}, {"minimumBytes", 0}, {"excludedPaths", json::array()}})
        .value;
  }

  test_support::TempFolder tree_;
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  platform::host::testing::RecordingLauncher launcher_;
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  testing::CommandHarness harness_;
};

// A location given as [path, mode] is the same location as {path, mode}; a
// location that cannot be read is refused before the scan starts, so the
// current result stays readable.
TEST_F(DuplicateFileCommands, LocationsAreReadAsObjectsOrAsPathModePairsAndRefusedBeforeAnyWork) {
  const std::string root = tree_.path().string();
  const std::string keep = (tree_.path() / "keep").string();

  struct Accepted {
    std::string name;
    json locations;
    std::vector<std::string> protected_roots;
  };
  const std::vector<Accepted> accepted = {
      {"object", json::array({{{"path", root}, {"mode", "cleanable"}}}), {}},
      {"pair", json::array({json::array({root, "cleanable"})}), {}},
      {"pair and object mixed",
       json::array({json::array({root, "cleanable"}), {{"path", keep}, {"mode", "protected"}}}),
       {keep}},
      {"protected pair inside a root",
       json::array({{{"path", root}, {"mode", "cleanable"}}, json::array({keep, "protected"})}),
       {keep}},
  };
  std::uint64_t scan_id = 0;
  for (const auto& c : accepted) {
    const json found = find(c.locations);
    ASSERT_TRUE(found.is_object() && found.contains("scanId")) << c.name << ": " << found;
    EXPECT_EQ(found.at("roots"), json::array({root})) << c.name;
    EXPECT_EQ(found.at("protectedRoots"), json(c.protected_roots)) << c.name;
    EXPECT_EQ(found.at("totalGroupCount"), 1) << c.name;
    scan_id = found.at("scanId").get<std::uint64_t>();
  }

  struct Refused {
    std::string name;
    json entry;
    std::vector<std::string> words;  // each appears in the refusal
  };
  const std::vector<Refused> refused = {
      {"object without mode", {{"path", root}}, {"locations", "missing field `mode`"}},
      {"pair without mode", json::array({root}), {"invalid length 1", "struct DuplicateScanLocation with 2 elements"}},
      {"three elements", json::array({root, "cleanable", "protected"}), {"locations", "invalid length 3"}},
      {"mode in other letters", json::array({root, "Protected"}), {"unknown variant", "cleanable", "protected"}},
      {"mode before path", json::array({"cleanable", root}), {"unknown variant"}},
      {"a bare path", root, {"struct DuplicateScanLocation"}},
  };
  for (const auto& c : refused) {
    const json answer = find(json::array({c.entry}));
    ASSERT_TRUE(answer.is_string()) << c.name << ": " << answer;
    const std::string text = answer.get<std::string>();
    EXPECT_NE(text.find("find_duplicate_files"), std::string::npos) << c.name << ": " << text;
    for (const auto& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << c.name << ": " << text;

    const auto page = harness_.call("get_duplicate_file_groups", {{"scanId", scan_id}, {"offset", 0}, {"limit", 40}});
    EXPECT_TRUE(page.ok) << c.name << " replaced the result: " << page.text;
  }

  // The path of a pair goes through the same checks as the path of an object.
  for (const std::string& path : {std::string("relative/folder"), (tree_.path() / "missing").string()}) {
    const json as_object = find(json::array({{{"path", path}, {"mode", "cleanable"}}}));
    const json as_pair = find(json::array({json::array({path, "cleanable"})}));
    EXPECT_FALSE(as_object.contains("scanId")) << as_object;
    EXPECT_EQ(as_pair, as_object) << path;
  }
}

// What a scan skipped is told on demand, with why, under the result's scan id.
// Under the Windows switch a location may be typed as that machine names it: the scan reads the
// host folder that holds the drive's files.
TEST_F(DuplicateFileCommands, ALocationTypedAsAWindowsDriveIsScannedInItsFolder) {
  platform::windows::api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->map_drive("D:", tree_.path()));
  testing::CommandHarness windows;
  DuplicateFileCommandServices services;
  services.scan.list_volumes = platform::host::list_local_volumes;
  services.scan.probe_device = probe_on_test_clock;
  services.machine_folders = machine_folder_resolver(&*machine);
  register_duplicate_file_commands(windows.registry(), area_.area(), launcher_, services);
  const auto found = windows.call("find_duplicate_files", {{"locations", {{{"path", "d:\\"}, {"mode", "cleanable"}}}},
                                                           {"minimumBytes", 0},
                                                           {"excludedPaths", json::array()}});
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value.at("duplicateFileCount"), 2) << found.value;
  // The two folders that hold the copies, by their paths on this host.
  const std::string text = found.value.dump();
  for (const auto& folder : {tree_.path() / "a", tree_.path() / "keep"}) {
    EXPECT_NE(text.find("\"path\":\"" + folder.string() + "\""), std::string::npos) << folder << " " << text;
  }
}

TEST_F(DuplicateFileCommands, TheScansSkipsAreListedWithTheirReasons) {
  const auto link = tree_.path() / "a" / "etc-link";
  std::filesystem::create_directory_symlink("/etc", link);
  const json found = find({{{"path", tree_.path().string()}, {"mode", "cleanable"}}});
  ASSERT_TRUE(found.contains("scanId")) << found;
  EXPECT_EQ(found.at("skippedCount"), 1);
  const auto skipped = harness_.call("get_duplicate_file_skipped_entries", {{"scanId", found.at("scanId")}});
  ASSERT_TRUE(skipped.ok) << skipped.text;
  EXPECT_EQ(skipped.value.at("totalCount"), 1);
  ASSERT_EQ(skipped.value.at("entries").size(), 1U) << skipped.text;
  EXPECT_EQ(skipped.value["entries"][0]["path"], link.string());
  EXPECT_EQ(skipped.value["entries"][0]["reason"], "link");
  const auto expired = harness_.call("get_duplicate_file_skipped_entries", {{"scanId", 999'999}});
  EXPECT_EQ(expired.value, testing::command_error("operationFailed", "get_duplicate_file_skipped_entries", true));
}

// Repositories Git keeps under ordinary names (a bare clone and its copy made with "cp -a", the
// folders two work trees were given with "--separate-git-dir") are left out whole, each counted
// among the skipped with its reason: no group holds anything from inside one, while ordinary
// copies beside them are still found. A scan of a repository itself finds nothing in it.
TEST_F(DuplicateFileCommands, ARepositoryIsKnownByWhatItHoldsAndLeftOutWhole) {
  const auto projects = tree_.path() / "Projects";
  const auto source = tree_.path() / "src";
  tree_.write("src/README", std::string(3000, 'r'));
  tree_.write("src/lib/main.c", std::string(5000, 'm'));
  tree_.write("Projects/notes/plan.txt", std::string(2000, 'p'));
  tree_.write("Projects/notes-copy/plan.txt", std::string(2000, 'p'));
  ASSERT_EQ(test_support::run_git(source, {"init", "-q"}), 0);
  ASSERT_EQ(test_support::run_git(source, {"add", "."}), 0);
  ASSERT_EQ(test_support::run_git(source, {"commit", "-q", "-m", "first"}), 0);
  const char* search = std::getenv("PATH");
  const std::vector<std::string> environment{std::string("PATH=") + (search != nullptr ? search : "/usr/bin:/bin")};
  const auto copy = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    return test_support::run_tool({"cp", "-a", from.string(), to.string()}, environment);
  };
  ASSERT_EQ(test_support::run_git(tree_.path(), {"clone", "-q", "--bare", source.string(), (projects / "site.git").string()}), 0);
  ASSERT_EQ(copy(projects / "site.git", projects / "site-backup.git"), 0);
  // Two work trees of one history, each with its repository under an ordinary name.
  for (const char* name : {"alpha", "beta"}) {
    const auto work = projects / (std::string(name) + "-work");
    ASSERT_EQ(test_support::run_git(tree_.path(), {"init", "-q", "--separate-git-dir",
                                                   (projects / (std::string(name) + "-store")).string(), work.string()}),
              0);
    ASSERT_EQ(copy(source / "README", work / "README"), 0);
    ASSERT_EQ(test_support::run_git(work, {"add", "README"}), 0);
    ASSERT_EQ(test_support::run_git(work, {"commit", "-q", "-m", "same"}), 0);
  }

  const json found = find({{{"path", projects.string()}, {"mode", "cleanable"}}});
  ASSERT_TRUE(found.contains("groups")) << found;
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : found.at("groups")) {
    std::vector<std::string> paths;
    for (const auto& entry : group.at("entries")) paths.push_back(entry.at("path"));
    groups.push_back(paths);
  }
  std::ranges::sort(groups);
  // The work trees' own files are the user's: their copies are offered, their repositories not.
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{
                        {(projects / "alpha-work/README").string(), (projects / "beta-work/README").string()},
                        {(projects / "notes").string(), (projects / "notes-copy").string()}}))
      << found.at("groups");
  const auto skipped = harness_.call("get_duplicate_file_skipped_entries", {{"scanId", found.at("scanId")}});
  ASSERT_TRUE(skipped.ok) << skipped.text;
  std::vector<std::pair<std::string, std::string>> reasons;
  for (const auto& entry : skipped.value.at("entries")) reasons.emplace_back(entry.at("path"), entry.at("reason"));
  std::ranges::sort(reasons);
  EXPECT_EQ(reasons, (std::vector<std::pair<std::string, std::string>>{
                         {(projects / "alpha-store").string(), "repository"},
                         {(projects / "beta-store").string(), "repository"},
                         {(projects / "site-backup.git").string(), "repository"},
                         {(projects / "site.git").string(), "repository"}}));
  EXPECT_EQ(found.at("skippedCount"), 4);

  const json inside = find({{{"path", (projects / "site.git").string()}, {"mode", "cleanable"}}});
  ASSERT_TRUE(inside.contains("groups")) << inside;
  EXPECT_EQ(inside.at("groups"), json::array());
  EXPECT_EQ(inside.at("skippedCount"), 1);
  for (const char* repository : {"site.git", "site-backup.git"}) {
    EXPECT_EQ(test_support::run_git(projects / repository, {"fsck", "--no-progress"}), 0) << repository;
  }
}

// A second name of a file is read again from an open file by the scan's
// identity workers and counts once: the page sees the first name and the copy.
TEST_F(DuplicateFileCommands, ASecondNameOfAFileIsVerifiedAndShownOnce) {
  std::filesystem::create_hard_link(tree_.path() / "a" / "photo.jpg", tree_.path() / "a" / "second-name.jpg");
  test_support::LogCapture log;
  const json found = find({{{"path", tree_.path().string()}, {"mode", "cleanable"}}});
  ASSERT_TRUE(found.contains("groups")) << found;
  ASSERT_EQ(found.at("groups").size(), 1U) << found;
  std::vector<std::string> paths;
  for (const auto& entry : found["groups"][0].at("entries")) paths.push_back(entry.at("path"));
  EXPECT_EQ(paths, (std::vector<std::string>{(tree_.path() / "a" / "photo.jpg").string(),
                                             (tree_.path() / "keep" / "photo.jpg").string()}));
  const auto finished = log.events("duplicate_scan_finished");
  ASSERT_EQ(finished.size(), 1U);
  for (const char* key :
       {" identity_hints=3 ", " identity_hints_verified=2 ", " aliases_filtered=1 ", " identity_unavailable=0 "}) {
    EXPECT_NE(finished[0].find(key), std::string::npos) << key << " in " << finished[0];
  }
}

// The time a copy was modified is optional in a deletion: without it the scan's
// own record of the copy decides; a time that differs from it is refused.
TEST_F(DuplicateFileCommands, ACopyIsDeletedWithoutItsModificationTimeButNotWithAWrongOne) {
  const json found = find(json::array({{{"path", tree_.path().string()}, {"mode", "cleanable"}}}));
  ASSERT_TRUE(found.contains("scanId")) << found;
  const auto scan_id = found.at("scanId").get<std::uint64_t>();
  const json entry = found.at("groups").at(0).at("entries").at(0);
  const std::string path = entry.at("path").get<std::string>();

  json wrong = {{"path", path},
                {"expectedBytes", entry.at("bytes")},
                {"expectedModifiedAtMs", entry.at("modifiedAtMs").get<std::int64_t>() + 1000}};
  const auto refused =
      harness_.call("delete_duplicate_files_permanently", {{"scanId", scan_id}, {"candidates", json::array({wrong})}});
  EXPECT_FALSE(refused.ok) << refused.text;
  EXPECT_TRUE(std::filesystem::exists(path));
  // A time is a count of milliseconds since 1970: never negative, never a fraction.
  for (const auto& [time, refusal] :
       std::vector<std::pair<json, std::string>>{{-1, "invalid value: integer `-1`, expected u64"},
                                                 {10.5, "invalid type: floating point `10.5`, expected u64"}}) {
    wrong["expectedModifiedAtMs"] = time;
    const auto unread = harness_.call("delete_duplicate_files_permanently",
                                      {{"scanId", scan_id}, {"candidates", json::array({wrong})}});
    EXPECT_EQ(unread.text,
              json("invalid args `candidates` for command `delete_duplicate_files_permanently`: " + refusal).dump());
  }
  EXPECT_TRUE(std::filesystem::exists(path));

  const auto deleted = harness_.call(
      "delete_duplicate_files_permanently",
      {{"scanId", scan_id}, {"candidates", json::array({{{"path", path}, {"expectedBytes", entry.at("bytes")}}})}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.value.at("removedPaths"), json::array({path})) << deleted.value;
  EXPECT_EQ(deleted.value.at("historySaved"), true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A history that refuses the run's record (a full disk, say) leaves the copy deleted and the
// answer saying the record was not kept, for the page to warn that the history will not show it.
TEST_F(DuplicateFileCommands, TheAnswerSaysWhenTheDeletionsHistoryCouldNotBeSaved) {
  const json found = find(json::array({{{"path", tree_.path().string()}, {"mode", "cleanable"}}}));
  ASSERT_TRUE(found.contains("scanId")) << found;
  const json entry = found.at("groups").at(0).at("entries").at(0);
  const std::string path = entry.at("path").get<std::string>();
  area_.refuse_history("No space left on device");

  const auto deleted =
      harness_.call("delete_duplicate_files_permanently",
                    {{"scanId", found.at("scanId")},
                     {"candidates", json::array({{{"path", path}, {"expectedBytes", entry.at("bytes")}}})}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.value.at("removedPaths"), json::array({path})) << deleted.value;
  EXPECT_EQ(deleted.value.at("historySaved"), false) << deleted.value;
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The preview sends its first batch at once and a second only when the services' clock shows the
// first 100 ms old; every other group reaches the page through the answer and its pages.
TEST_F(DuplicateFileCommands, ThePreviewIsOneBatchAndASecondOnlyAHundredMillisecondsLater) {
  for (int i = 0; i < 35; ++i) {
    tree_.write("p/" + std::to_string(i) + "a", std::string(100 + static_cast<std::size_t>(i), 'z'));
    tree_.write("p/" + std::to_string(i) + "b", std::string(100 + static_cast<std::size_t>(i), 'z'));
  }
  // The program's clock stands still but for the time that passes once the first batch is out:
  // the second goes only when that is 100 ms or more.
  std::mutex mutex;
  std::vector<json> batches;
  std::atomic<std::uint64_t> gap{0};
  constexpr std::uint64_t kStart = 1'000'000;
  harness_.app().handle().listen_any("duplicate-files-groups", [&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mutex);
    batches.push_back(json::parse(payload));
    if (batches.size() == 1) area_.set_now_ms(kStart + gap.load());
  });
  struct Batch {
    std::uint64_t sequence;
    std::size_t groups;
    std::uint64_t elapsed_ms;
    bool operator==(const Batch&) const = default;
  };
  const struct {
    std::uint64_t gap_ms;
    std::vector<Batch> sent;
  } cases[] = {
      {0, {{1, 16, 0}}},
      {99, {{1, 16, 0}}},
      {100, {{1, 16, 0}, {2, 16, 100}}},
  };
  for (const auto& c : cases) {
    area_.set_now_ms(kStart);
    gap.store(c.gap_ms);
    {
      std::lock_guard lock(mutex);
      batches.clear();
    }
    const json answer = find(json::array({{{"path", tree_.path().string()}, {"mode", "cleanable"}}}));
    ASSERT_GT(answer.at("totalGroupCount").get<std::size_t>(), 32u) << answer.dump();
    std::lock_guard lock(mutex);
    std::vector<Batch> sent;
    for (const auto& batch : batches) {
      EXPECT_EQ(batch.at("foundGroupCount"), answer.at("totalGroupCount"));
      sent.push_back({batch.at("sequence").get<std::uint64_t>(), batch.at("groups").size(),
                      batch.at("elapsedMs").get<std::uint64_t>()});
    }
    EXPECT_EQ(sent, c.sent) << c.gap_ms;
  }
}

// The scan's answer, its preview batches and its pages are written straight
// from the kept result, an entry at a time: each text must be exactly what the
// declared answer records write (key order, nulls, replaced bytes), and the
// three must show the same groups.
TEST_F(DuplicateFileCommands, TheAnswerThePreviewAndThePagesAreTheDeclaredRecordsTexts) {
  tree_.write("d1/notes.txt", std::string(700, 'n'));
  tree_.write("d1/data.bin", std::string(900, 'b'));
  tree_.write("d2/notes.txt", std::string(700, 'n'));
  tree_.write("d2/data.bin", std::string(900, 'b'));
  tree_.write("odd/na\xffme", std::string(333, 'o'));
  tree_.write("odd/copy-of-na\xffme", std::string(333, 'o'));
  std::mutex mutex;
  std::vector<std::string> previews;
  harness_.app().handle().listen_any("duplicate-files-groups", [&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mutex);
    previews.push_back(payload);
  });

  const auto found = harness_.call_text(
      "find_duplicate_files",
      json{{"locations", json::array({{{"path", tree_.path().string()}, {"mode", "cleanable"}},
                                      {{"path", (tree_.path() / "keep").string()}, {"mode", "protected"}}})},
           {"minimumBytes", 0},
           {"excludedPaths", json::array()}}
          .dump());
  ASSERT_TRUE(found.ok) << found.text;
  const auto answer = base::json::read_json<DuplicateFileScanAnswer>(found.text);
  ASSERT_TRUE(answer.has_value()) << found.text;
  EXPECT_EQ(base::json::write_json(*answer).value(), found.text);
  ASSERT_EQ(answer->groups.size(), 3U) << found.text;  // the folders (which hold their files), two file groups
  EXPECT_TRUE(std::ranges::any_of(answer->groups, [](const auto& g) {
    return g.kind == core::storage::duplicates::DuplicateGroupKind::directory;
  })) << found.text;
  EXPECT_NE(found.text.find("\"deletePolicy\":\"protected\""), std::string::npos) << found.text;
  EXPECT_NE(found.text.find("na\xef\xbf\xbdme"), std::string::npos) << "a byte that is not UTF-8 is replaced";

  const json groups = json::parse(found.text).at("groups");
  json previewed = json::array();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(previews.empty());
    for (const auto& text : previews) {
      const auto batch = base::json::read_json<DuplicateFileGroupsAnswer>(text);
      ASSERT_TRUE(batch.has_value()) << text;
      EXPECT_EQ(base::json::write_json(*batch).value(), text);
      const json value = json::parse(text);
      for (const auto& g : value.at("groups")) previewed.push_back(g);
    }
  }
  EXPECT_EQ(previewed, groups);

  const auto scan_id = answer->scan_id;
  struct Page {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  for (const auto& p : {Page{0, 100}, Page{1, 2}, Page{groups.size(), 5}}) {
    const auto text = harness_.call_text("get_duplicate_file_groups",
                                         json{{"scanId", scan_id}, {"offset", p.offset}, {"limit", p.limit}}.dump());
    ASSERT_TRUE(text.ok) << text.text;
    const auto page = base::json::read_json<DuplicateFileGroupPageAnswer>(text.text);
    ASSERT_TRUE(page.has_value()) << text.text;
    EXPECT_EQ(base::json::write_json(*page).value(), text.text);
    const json value = json::parse(text.text);
    const auto end = std::min<std::uint64_t>(groups.size(), p.offset + p.limit);
    EXPECT_EQ(value.at("groups"), json(std::vector<json>(groups.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                                         groups.begin() + static_cast<std::ptrdiff_t>(end))))
        << p.offset;
    EXPECT_EQ(value.at("nextOffset"), end < groups.size() ? json(end) : json(nullptr)) << p.offset;
  }
}

}  // namespace
}  // namespace quillmere::app::commands
