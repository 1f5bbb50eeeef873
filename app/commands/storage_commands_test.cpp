#include "app/commands/storage_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/command_test_support.h"
#include "app/commands/inline_commands.h"
#include "app/commands/large_file_commands.h"
#include "app/commands/machine_folders.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/scan_log.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/session.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/process_launcher_test_support.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/allocated_file.h"
#include "test_support/bind_mount.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::allocated_bytes_of_files;
using testing::command_error;
using testing::CommandAnswer;

void write_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

// A file of `length` bytes of which only the first block holds data.
void write_sparse_file(const fs::path& path, off_t length) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::ftruncate(fd, length), 0);
  ::close(fd);
}

const json* entry_named(const json& result, const std::string& name) {
  for (const auto& entry : result.at("entries")) {
    if (entry.at("name") == name) return &entry;
  }
  return nullptr;
}

class StorageCommands : public ::testing::Test {
 protected:
  StorageCommands() {
    // The scans and deletions of one test share their own coordinator and cache.
    StorageCommandServices services;
    services.analysis.cache = &cache_;
    services.deletion.cache = &cache_;
    services.sessions = sessions_;
    register_storage_commands(harness_.registry(), area_.area(), launcher_, services);
    register_inline_commands(harness_.registry(), coordinator_, {.launcher = launcher_});

    const fs::path& root = root_.path();
    write_file(root / "docs" / "a.txt", 1);
    write_file(root / "docs" / "b.bin", 100'000);
    write_sparse_file(root / "media" / "sparse.img", 8 << 20);
    write_file(root / "media" / "deep" / "c.dat", 4097);
    write_file(root / "empty.txt", 0);
    write_file(root / "a b;c$(x).txt", 5000);
    // A name that is not valid UTF-8 is legal here and must not break the answer or the events.
    write_file(root / std::string("raw\xff") / "d.bin", 2000);
  }

  CommandAnswer analyze(bool refresh = true) {
    return harness_.call("analyze_path",
                         {{"path", root_.path().string()}, {"refresh", refresh}, {"excludedPaths", json::array()}});
  }

  // The deletion of `entry` is refused with `reason` named, not as a failure worth retrying.
  void expect_delete_refused(const json& analysed, const json& entry, std::string_view reason) {
    const auto refused = harness_.call("delete_analysis_entry_permanently",
                                       {{"scanId", analysed.at("scanId")}, {"selectedPath", entry.at("path")}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json({{"code", "operationFailed"},
                                   {"details", {{"operation", "delete_analysis_entry_permanently"}, {"reason", reason}}},
                                   {"retryable", false}}));
  }

  test_support::TempFolder runtime_;
  // The deleter refuses this user's protected locations, read at each deletion as the program's does.
  core::operations::testing::AreaServicesForTests area_{runtime_.path(),
                                                        core::filesystem::permanent_delete::host_deletion_file_system(),
                                                        core::shared::protected_paths::current_host_protection_context};
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  core::storage::index::AnalysisIndexCache cache_;
  std::shared_ptr<core::storage::analysis::AnalysisResultSessionStore> sessions_ =
      std::make_shared<core::storage::analysis::AnalysisResultSessionStore>();
  platform::host::testing::RecordingLauncher launcher_;
  testing::CommandHarness harness_;
  test_support::TempFolder root_;
};

TEST_F(StorageCommands, ArgumentsThatCannotBeReadAreRefusedWithTheReadersText) {
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"analyze_path", {{"path", 5}, {"refresh", true}, {"excludedPaths", json::array()}}, "path"},
      {"analyze_path", {{"path", nullptr}, {"excludedPaths", json::array()}}, "refresh"},
      {"analyze_path", {{"refresh", true}, {"excludedPaths", "/tmp"}}, "excludedPaths"},
      {"filter_directory_paths", {{"paths", "/tmp"}}, "paths"},
      {"delete_analysis_entry_permanently", {{"scanId", -1}, {"selectedPath", "/tmp"}}, "scanId"},
      {"delete_analysis_entry_permanently", {{"scanId", 1.5}, {"selectedPath", "/tmp"}}, "scanId"},
      {"delete_analysis_entry_permanently", {{"scan_id", 1}, {"selectedPath", "/tmp"}}, "scanId"},
      {"open_analysis_entry", {{"scanId", "1"}, {"selectedPath", "/tmp"}}, "scanId"},
      {"open_analysis_entry", {{"scanId", 1}}, "selectedPath"},
      {"reveal_in_file_manager", json::object(), "path"},
      {"reveal_in_file_manager", {{"path", "/tmp"}}, "scanId"},
      // Arguments are an object: an array is not a call that left every argument out.
      {"analyze_path", json::array(), "expected a map"},
      {"list_disks", json::array({"/"}), "expected a map"},
      {"reveal_in_file_manager", {{"path", "/tmp"}, {"scanId", 1}, {"source", "largefiles"}}, "source"},
  };
  for (const auto& c : cases) testing::expect_argument_refused(harness_, c.command, c.args, c.key);
  EXPECT_TRUE(launcher_.spawned.empty());
  EXPECT_TRUE(launcher_.ran.empty());

  // A raw body has no arguments to read: refused where one is needed, accepted where none is.
  const auto bytes = harness_.call_bytes("analyze_path");
  EXPECT_FALSE(bytes.ok);
  EXPECT_TRUE(bytes.value.is_string());
  EXPECT_TRUE(harness_.call_bytes("list_disks").ok);
}

TEST_F(StorageCommands, AnalysisTotalIsTheAllocatedSizeOfTheFilesAndProgressIsThrottled) {
  std::mutex mutex;
  std::vector<json> events;
  harness_.app().handle().listen_any("analysis-progress", [&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mutex);
    events.push_back(json::parse(payload));
  });

  const auto answer = analyze();
  ASSERT_TRUE(answer.ok) << answer.value;
  const json& result = answer.value;
  EXPECT_GT(result.at("scanId").get<std::uint64_t>(), 0u);
  EXPECT_EQ(result.at("root"), root_.path().string());
  EXPECT_EQ(result.at("totalBytes").get<std::uint64_t>(), allocated_bytes_of_files(root_.path()));
  // The sparse file counts with its allocated blocks, not its length.
  EXPECT_LT(result.at("totalBytes").get<std::uint64_t>(), std::uint64_t{8} << 20);
  const json* docs = entry_named(result, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->at("bytes").get<std::uint64_t>(), allocated_bytes_of_files(root_.path() / "docs"));
  EXPECT_EQ(docs->at("fileCount"), 2);
  EXPECT_EQ(docs->at("isDirectory"), true);
  const json* media = entry_named(result, "media");
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->at("fileCount"), 2);

  std::lock_guard lock(mutex);
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("currentStage"), "analyzing");
    EXPECT_EQ(events[i].at("operationId"), events.front().at("operationId"));
    // The walk's first report and the closing report go out at once; every
    // other report comes at least 100 ms after the one before it.
    if (i > 1 && i + 1 < events.size()) {
      EXPECT_GE(events[i].at("elapsedMs").get<std::uint64_t>(),
                events[i - 1].at("elapsedMs").get<std::uint64_t>() + 100);
    }
  }
  // The closing report carries the final counts.
  EXPECT_EQ(events.back().at("itemsScanned"), 7);
  EXPECT_EQ(events.back().at("bytesScanned"), result.at("totalBytes"));
}

// Analysing a home measures its user folders like any other: each equals the
// allocated size of its files.
TEST_F(StorageCommands, AnalysingAHomeMeasuresItsUserFolders) {
  const testing::ScopedUserHome home(root_.path());
  std::size_t size = 3000;
  for (const char* name : testing::ScopedUserHome::kUserFolders) {
    write_file(root_.path() / name / "a.bin", size);
    write_file(root_.path() / name / "inner" / "b.bin", size * 7);
    size += 5000;
  }
  const auto answer = analyze();
  ASSERT_TRUE(answer.ok) << answer.value;
  for (const char* name : testing::ScopedUserHome::kUserFolders) {
    const json* entry = entry_named(answer.value, name);
    ASSERT_NE(entry, nullptr) << name;
    const std::uint64_t expected = testing::find_allocated_bytes(root_.path() / name);
    EXPECT_GT(expected, 0U) << name;
    EXPECT_EQ(entry->at("bytes").get<std::uint64_t>(), expected) << name;
  }
}

// Beside the largest children it lists, an answer counts every child, so the page can say how many
// smaller ones it leaves out; a result built from the kept index of an earlier analysis as well.
TEST_F(StorageCommands, AnAnalysisCountsEveryChildBesideTheLargestItLists) {
  const fs::path many = root_.path() / "many";
  for (int i = 0; i < 85; ++i) write_file(many / ("f" + std::to_string(i)), (i + 1) * 4096);
  const auto whole = analyze();
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_EQ(whole.value.at("childCount"), 6);
  EXPECT_EQ(whole.value.at("entries").size(), 6u);
  for (const bool refresh : {false, true}) {
    const auto answer = harness_.call(
        "analyze_path", {{"path", many.string()}, {"refresh", refresh}, {"excludedPaths", json::array()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.at("childCount"), 85) << refresh;
    ASSERT_EQ(answer.value.at("entries").size(), 80u) << refresh;
    EXPECT_EQ(answer.value.at("entries").back().at("name"), "f5") << refresh;
  }
}

// The page asks for what "Skipped N" was: each entry's shown text, the key
// that names its bytes, and the reason; a scan id no session holds is refused.
TEST_F(StorageCommands, SkippedEntriesAreAnsweredBySessionWithTextKeyAndReason) {
  const std::string link = (root_.path() / std::string("lnk\xfe")).string();
  ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
  const auto analysis = analyze();
  ASSERT_TRUE(analysis.ok) << analysis.value;
  ASSERT_EQ(analysis.value.at("skippedCount"), 1);
  const auto scan_id = analysis.value.at("scanId").get<std::uint64_t>();

  const auto answer = harness_.call("get_analysis_skipped_entries", {{"scanId", scan_id}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.text, R"({"scanId":)" + std::to_string(scan_id) + R"(,"totalCount":1,"entries":[{"path":")" +
                             json(core::filesystem::display_path_text(link)).get<std::string>() + R"(","entryKey":")" +
                             core::shared::paths::encode_entry_key(link) + R"(","reason":"link"}]})");

  const auto expired = harness_.call("get_analysis_skipped_entries", {{"scanId", scan_id + 1000}});
  EXPECT_FALSE(expired.ok);
  EXPECT_EQ(expired.value, command_error("operationFailed", "get_analysis_skipped_entries", true));
}

TEST_F(StorageCommands, AnalysisRefusalsKeepTheirCodeAndReason) {
  // A path that cannot be analysed says why: a file, or nothing there.
  const fs::path file = root_.path() / "docs" / "a.txt";
  struct Case {
    fs::path path;
    std::string code;
    std::string reason;
  };
  for (const auto& [path, code, reason] : std::vector<Case>{{file, "invalidInput", "notAFolder"},
                                                            {root_.path() / "no such folder", "operationFailed", "pathNotFound"}}) {
    const auto refused =
        harness_.call("analyze_path", {{"path", path.string()}, {"refresh", true}, {"excludedPaths", json::array()}});
    EXPECT_FALSE(refused.ok);
    json named = command_error(code, "analyze_path", false);
    named["details"]["reason"] = reason;
    EXPECT_EQ(refused.value, named) << path;
  }

  // Typed text that is no full path would be read from the program's working folder, which the
  // user never chose: it is refused as what it is, whatever stands there.
  for (const std::string typed : {"docs", "~nobody/docs", "$USER", "."}) {
    const auto refused =
        harness_.call("analyze_path", {{"path", typed}, {"refresh", true}, {"excludedPaths", json::array()}});
    EXPECT_FALSE(refused.ok) << typed;
    json named = command_error("invalidInput", "analyze_path", false);
    named["details"]["reason"] = "pathNotAbsolute";
    EXPECT_EQ(refused.value, named) << typed;
  }

  const auto excluded = harness_.call("analyze_path", {{"path", (root_.path() / "docs").string()},
                                                       {"refresh", true},
                                                       {"excludedPaths", json::array({root_.path().string()})}});
  EXPECT_FALSE(excluded.ok);
  json expected = command_error("invalidInput", "analyze_path", false);
  expected["details"]["reason"] = "analysisRootExcluded";
  EXPECT_EQ(excluded.value, expected);
}

TEST_F(StorageCommands, CancelAnalysisStopsTheRunningAnalysis) {
  std::atomic<bool> cancelled{false};
  harness_.app().handle().listen_any("analysis-progress", [&](const std::string&, const std::string&) {
    if (!cancelled.exchange(true)) {
      EXPECT_EQ(harness_.call("cancel_analysis").value, nullptr);
    }
  });
  const auto answer = analyze();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(answer.value, command_error("operationCancelled", "analyze_path", false));

  // Nothing of the cancelled run is kept: the next analysis scans afresh.
  const auto again = analyze(false);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value.at("totalBytes").get<std::uint64_t>(), allocated_bytes_of_files(root_.path()));
}

TEST_F(StorageCommands, ASecondAnalysisWhileOneRunsIsRefusedAsBusy) {
  std::atomic<bool> asked{false};
  harness_.app().handle().listen_any("analysis-progress", [&](const std::string&, const std::string&) {
    if (asked.exchange(true)) return;
    EXPECT_EQ(analyze().value, command_error("operationBusy", "analyze_path", true));
  });
  const auto first = analyze();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(first.ok) << first.value;
}

TEST_F(StorageCommands, DeletingAnAnalysedEntryIsReflectedInTheSessionAndTheNextAnalysis) {
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const std::uint64_t scan_id = analysed.value.at("scanId");
  const json* docs = entry_named(analysed.value, "docs");
  ASSERT_NE(docs, nullptr);
  const std::string docs_path = docs->at("path");
  const std::uint64_t docs_bytes = docs->at("bytes");

  // A scan that has ended deletes nothing, and says so: retrying the same scan id cannot succeed.
  auto refused =
      harness_.call("delete_analysis_entry_permanently", {{"scanId", scan_id + 1000}, {"selectedPath", docs_path}});
  auto ended = command_error("operationFailed", "delete_analysis_entry_permanently", false);
  ended["details"]["reason"] = "analysisResultEnded";
  EXPECT_EQ(refused.value, ended);
  ASSERT_TRUE(fs::exists(docs_path));

  const auto deleted =
      harness_.call("delete_analysis_entry_permanently", {{"scanId", scan_id}, {"selectedPath", docs_path}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value, json({{"removedPath", docs_path}, {"releasedBytes", docs_bytes}, {"removedFileCount", 2}}));
  EXPECT_FALSE(fs::exists(docs_path));
  EXPECT_TRUE(fs::exists(root_.path() / "media" / "sparse.img"));

  const auto session = sessions_->find(scan_id);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->total_bytes, analysed.value.at("totalBytes").get<std::uint64_t>() - docs_bytes);
  for (const auto& entry : session->entries) EXPECT_NE(entry.path, docs_path);

  // The entry is gone for the other commands of this result as well.
  const auto reopened = harness_.call("open_analysis_entry", {{"scanId", scan_id}, {"selectedPath", docs_path}});
  EXPECT_EQ(reopened.value, command_error("invalidInput", "open_analysis_entry", false));

  // An analysis answered from the cache agrees with the disk.
  const auto again = analyze(false);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value.at("totalBytes").get<std::uint64_t>(), allocated_bytes_of_files(root_.path()));
  EXPECT_EQ(entry_named(again.value, "docs"), nullptr);
}

// Another file system mounted inside the folder: the deletion is refused before anything goes,
// and the page is told why in a reason of its own rather than as a failure worth retrying.
TEST_F(StorageCommands, DeletingAFolderThatHoldsAMountIsRefusedWithTheMountNamed) {
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const json* media = entry_named(analysed.value, "media");
  ASSERT_NE(media, nullptr);
  test_support::TempFolder elsewhere{"quillmere-analysis-mounted"};
  write_file(elsewhere.path() / "keep.bin", 10);
  test_support::BindMount mount(elsewhere.path(), root_.path() / "media" / "deep");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();

  expect_delete_refused(analysed.value, *media, "mountedFileSystem");
  EXPECT_TRUE(fs::exists(root_.path() / "media" / "sparse.img"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.bin"));
}

// A pipe listed beside the files holds nothing to release: it is refused, not removed, and the
// log says why in the engine's words.
TEST_F(StorageCommands, DeletingAPipeIsRefusedAndLeavesItInPlace) {
  const fs::path pipe = root_.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const json* listed = entry_named(analysed.value, "pipe");
  if (listed == nullptr) GTEST_SKIP() << "the analysis does not list pipes";

  test_support::LogCapture log;
  const auto refused = harness_.call("delete_analysis_entry_permanently",
                                     {{"scanId", analysed.value.at("scanId")}, {"selectedPath", listed->at("path")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.at("code"), "operationFailed");
  EXPECT_FALSE(refused.value.at("details").contains("mutationState"));
  const auto failed = log.events("command_failed");
  ASSERT_EQ(failed.size(), 1U) << log.text();
  EXPECT_NE(failed[0].find("only regular files and directories can be permanently deleted"), std::string::npos)
      << failed[0];
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
}

// A user folder is the user's own: its contents may go, never the folder itself. The page is
// told which refusal it met, so it can say so in the user's language.
TEST_F(StorageCommands, DeletingAUserFolderIsRefusedAsAProtectedLocation) {
  const test_support::ScopedEnvironmentVariable home("HOME", root_.path().c_str());
  // No user-dirs file: the user folders are the home's usual ones.
  const test_support::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", (root_.path() / "config").c_str());
  write_file(root_.path() / "Documents" / "thesis.odt", 10);
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const json* docs = entry_named(analysed.value, "Documents");
  ASSERT_NE(docs, nullptr);

  expect_delete_refused(analysed.value, *docs, "protectedLocation");
  EXPECT_TRUE(fs::exists(root_.path() / "Documents" / "thesis.odt"));
}

TEST_F(StorageCommands, OpeningAnEntryHandsTheSessionsPathToTheDefaultHandler) {
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const std::uint64_t scan_id = analysed.value.at("scanId");
  const std::string media = (root_.path() / "media").string();

  const auto opened = harness_.call("open_analysis_entry", {{"scanId", scan_id}, {"selectedPath", media}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value, nullptr);
  EXPECT_EQ(launcher_.spawned, (std::vector<std::vector<std::string>>{{"xdg-open", media}}));

  // A path the result does not hold is never handed on, and asking again cannot help.
  launcher_.spawned.clear();
  const auto outside = harness_.call("open_analysis_entry", {{"scanId", scan_id}, {"selectedPath", "/etc"}});
  EXPECT_EQ(outside.value, command_error("invalidInput", "open_analysis_entry", false));
  EXPECT_TRUE(launcher_.spawned.empty());

  // An entry removed behind the application's back fails before the handler is asked.
  fs::remove_all(media);
  const auto vanished = harness_.call("open_analysis_entry", {{"scanId", scan_id}, {"selectedPath", media}});
  json not_found = command_error("operationFailed", "open_analysis_entry", false);
  not_found["details"]["reason"] = "itemNotFound";
  EXPECT_EQ(vanished.value, not_found);
  EXPECT_TRUE(launcher_.spawned.empty());
}

// "photos\xff" and "photos\uFFFD" are both shown as "photos\uFFFD". Each is
// acted on through the key the page was given with it, and the shown text
// alone, which names both, is refused.
// The monitor's panel reveals a program only as the latest reading listed it: a path the page
// makes up is refused before anything is started.
TEST_F(StorageCommands, AMonitoredProgramIsRevealedOnlyWhileTheReadingListsIt) {
  const fs::path program = root_.path() / "bin" / "editor";
  write_file(program, 10);
  std::vector<std::string> listed{program.string()};
  auto app = harness_.app().handle();
  app.manage(std::make_shared<MonitoredProgramFiles>(MonitoredProgramFiles{[&listed] { return listed; }}));
  const auto reveal = [&](const std::string& path) {
    return harness_.call_text("reveal_in_file_manager",
                              json{{"path", path}, {"scanId", 7}, {"source", "monitoring"}}.dump());
  };

  ASSERT_TRUE(reveal(program.string()).ok);
  ASSERT_EQ(launcher_.ran.size(), 1u);
  EXPECT_EQ(launcher_.ran.front().at(7), "array:string:" + platform::host::file_uri(program));

  for (const auto& forged : {std::string("/etc/passwd"), program.string() + "/..", std::string()}) {
    const auto refused = reveal(forged);
    EXPECT_FALSE(refused.ok) << forged;
    EXPECT_EQ(json::parse(refused.text), command_error("operationFailed", "reveal_in_file_manager", true));
  }
  listed.clear();
  EXPECT_FALSE(reveal(program.string()).ok);
  EXPECT_EQ(launcher_.ran.size(), 1u);
}

TEST_F(StorageCommands, TwinNamesAreDeletedOpenedAndRevealedThroughTheirOwnKeys) {
  const fs::path twins = root_.path() / "twins";
  const std::string replacement = "\xef\xbf\xbd";
  const fs::path small = twins / std::string("photos\xff");
  const fs::path large = twins / ("photos" + replacement);
  write_file(small / "s.bin", 1000);
  write_file(large / "l.bin", 200'000);
  const std::uint64_t small_bytes = allocated_bytes_of_files(small);

  const auto analysed = harness_.call_text(
      "analyze_path", json{{"path", twins.string()}, {"refresh", true}, {"excludedPaths", json::array()}}.dump());
  ASSERT_TRUE(analysed.ok) << analysed.text;
  const std::string shown = twins.string() + "/photos" + replacement;
  const std::string small_key = twins.string() + "/photos%FF";
  for (const auto& key : {small_key, shown}) {
    EXPECT_NE(analysed.text.find(R"("path":")" + shown + R"(","bytes")"), std::string::npos);
    EXPECT_NE(analysed.text.find(R"("entryKey":")" + key + R"("})"), std::string::npos) << analysed.text;
  }
  const std::string scan_id = std::to_string(json::parse(analysed.text).at("scanId").get<std::uint64_t>());
  const auto request = [&](const std::string& path_key, const std::string& key) {
    return R"({"scanId":)" + scan_id + R"(,")" + path_key + R"(":")" + shown + R"(","entryKey":")" + key + R"("})";
  };

  const auto ambiguous = harness_.call_text("delete_analysis_entry_permanently",
                                            R"({"scanId":)" + scan_id + R"(,"selectedPath":")" + shown + R"("})");
  EXPECT_FALSE(ambiguous.ok);
  EXPECT_EQ(json::parse(ambiguous.text), command_error("invalidInput", "delete_analysis_entry_permanently", false));
  // A key that does not match the path sent with it names nothing: sent again, it is refused again.
  const auto mismatched = harness_.call_text(
      "delete_analysis_entry_permanently",
      json{{"scanId", std::stoull(scan_id)}, {"selectedPath", (twins / "other").string()}, {"entryKey", small_key}}
          .dump());
  EXPECT_EQ(json::parse(mismatched.text), command_error("invalidInput", "delete_analysis_entry_permanently", false));
  EXPECT_TRUE(fs::exists(small) && fs::exists(large));

  ASSERT_TRUE(harness_.call_text("open_analysis_entry", request("selectedPath", small_key)).ok);
  EXPECT_EQ(launcher_.spawned, (std::vector<std::vector<std::string>>{{"xdg-open", small.string()}}));
  ASSERT_TRUE(harness_.call_text("reveal_in_file_manager", request("path", small_key)).ok);
  ASSERT_EQ(launcher_.ran.size(), 1u);
  EXPECT_EQ(launcher_.ran.front().at(7), "array:string:" + platform::host::file_uri(small));

  const auto deleted = harness_.call_text("delete_analysis_entry_permanently", request("selectedPath", small_key));
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.text, R"({"removedPath":")" + shown + R"(","releasedBytes":)" + std::to_string(small_bytes) +
                              R"(,"removedFileCount":1})");
  EXPECT_FALSE(fs::exists(small));
  EXPECT_EQ(fs::file_size(large / "l.bin"), 200'000u);

  // The text now names one entry, the one left.
  launcher_.spawned.clear();
  ASSERT_TRUE(
      harness_.call_text("open_analysis_entry", R"({"scanId":)" + scan_id + R"(,"selectedPath":")" + shown + R"("})")
          .ok);
  EXPECT_EQ(launcher_.spawned, (std::vector<std::vector<std::string>>{{"xdg-open", large.string()}}));
  // A key without its analysis names nothing to reveal.
  EXPECT_FALSE(harness_.call_text("reveal_in_file_manager", json{{"path", shown}, {"entryKey", shown}}.dump()).ok);
}

// A folder the page reached from a result is analysed by its key: the twins
// "photos\xff" and "photos\uFFFD" share their shown text but each key opens
// its own folder, and a root inside the non-UTF-8 folder goes up by a key cut
// at '/'.
TEST_F(StorageCommands, FoldersAreAnalysedByTheKeyTheirResultGave) {
  const fs::path twins = root_.path() / "twins";
  const std::string replacement = "\xef\xbf\xbd";
  const fs::path small = twins / std::string("photos\xff");
  const fs::path large = twins / ("photos" + replacement);
  write_file(small / "inner" / "s.bin", 1000);
  write_file(large / "l.bin", 200'000);
  const std::string shown = twins.string() + "/photos" + replacement;
  const std::string small_key = twins.string() + "/photos%FF";
  const auto by_key = [&](const std::string& key) {
    return harness_.call_text(
        "analyze_path",
        json{{"path", nullptr}, {"pathKey", key}, {"refresh", true}, {"excludedPaths", json::array()}}.dump());
  };
  const auto summary = [](const std::string& root, const fs::path& folder) {
    return std::pair{R"("root":")" + root + R"(","scannedAtMs":)",
                     R"(,"totalBytes":)" + std::to_string(allocated_bytes_of_files(folder)) + R"(,"skippedCount":0,)"};
  };

  const auto listed = by_key(twins.string());
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_TRUE(listed.text.ends_with(R"(,"rootKey":")" + twins.string() + R"("})")) << listed.text;

  struct Case {
    std::string key;
    fs::path folder;
    std::string root;
  };
  const Case cases[] = {
      {small_key, small, shown},
      {shown, large, shown},
      {small_key + "/inner", small / "inner", shown + "/inner"},
      // The parent of the root inside the non-UTF-8 folder: its key cut at the last '/'.
      {(small_key + "/inner").substr(0, (small_key + "/inner").rfind('/')), small, shown},
  };
  for (const auto& c : cases) {
    const auto answer = by_key(c.key);
    ASSERT_TRUE(answer.ok) << c.key << " " << answer.text;
    const auto [root, totals] = summary(c.root, c.folder);
    EXPECT_NE(answer.text.find(root), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find(totals), std::string::npos) << c.key << " " << answer.text;
    EXPECT_TRUE(answer.text.ends_with(R"(,"rootKey":")" + c.key + R"("})")) << answer.text;
  }

  // A shown text beside its own key is the same folder; beside another, refused.
  const auto agreeing = harness_.call_text(
      "analyze_path",
      json{{"path", shown}, {"pathKey", small_key}, {"refresh", false}, {"excludedPaths", json::array()}}.dump());
  ASSERT_TRUE(agreeing.ok) << agreeing.text;
  EXPECT_TRUE(agreeing.text.ends_with(R"("rootKey":")" + small_key + R"("})"));
}

TEST_F(StorageCommands, APathKeyThatNamesNoPathIsRefusedAsInvalidInput) {
  const std::string root = root_.path().string();
  struct Case {
    json path;
    std::string key;
  };
  const Case cases[] = {
      {nullptr, root + "/raw%ff"},        // lower-case hex is not the written form
      {nullptr, root + "/raw%GG"},        // not hex
      {nullptr, root + "/raw%F"},         // cut escape
      {nullptr, root + "/%64ocs"},        // "d" is never escaped
      {nullptr, ""},                      // names nothing (not the system disk)
      {nullptr, "  "},                    // blank: a path would mean the system disk, a key never
      {root + "/media", root + "/docs"},  // two folders
  };
  for (const auto& c : cases) {
    const json args = {{"path", c.path}, {"pathKey", c.key}, {"refresh", true}, {"excludedPaths", json::array()}};
    const auto answer = harness_.call("analyze_path", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_EQ(answer.value, command_error("invalidInput", "analyze_path", false)) << args;
  }
}

// A NUL would cut a path short where it meets the system ("/tmp\0/etc" names
// /tmp); the page's text is refused before any command looks at it.
TEST_F(StorageCommands, ATextWithANulCharacterIsRefusedBeforeTheCommandRuns) {
  const std::string root = root_.path().string();
  struct Case {
    std::string command;
    std::string args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"analyze_path", R"({"path":")" + root + R"(\u0000/etc","refresh":true,"excludedPaths":[]})", "path"},
      {"analyze_path", R"({"path":null,"refresh":true,"excludedPaths":["/a","/b\u0000"]})", "excludedPaths"},
      {"filter_directory_paths", R"({"paths":[")" + root + R"(\u0000x"]})", "paths"},
      {"delete_analysis_entry_permanently", R"({"scanId":1,"selectedPath":")" + root + R"(/docs\u0000x"})",
       "selectedPath"},
      {"delete_analysis_entry_permanently", R"({"scanId":1,"selectedPath":"/a","entryKey":"/a\u0000"})", "entryKey"},
      {"open_analysis_entry", R"({"scanId":1,"selectedPath":")" + root + R"(/docs\u0000"})", "selectedPath"},
      {"reveal_in_file_manager", R"({"path":")" + root + R"(/docs\u0000/x"})", "path"},
      {"reveal_in_file_manager", R"({"path":"/a","nested":{"k\u0000":1}})", "nested"},
  };
  for (const auto& c : cases) {
    const auto answer = harness_.call_text(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(
        answer.text,
        json("invalid args `" + c.key + "` for command `" + c.command + "`: text contains a NUL character").dump())
        << c.args;
  }
  EXPECT_TRUE(launcher_.spawned.empty());
  EXPECT_TRUE(launcher_.ran.empty());
  EXPECT_TRUE(fs::exists(root_.path() / "docs"));
}

TEST_F(StorageCommands, RevealShowsOnlyAnEntryOfTheAnalysisAndPassesItAsOneArgument) {
  const fs::path item = root_.path() / "a b;c$(x).txt";
  const auto analysed = analyze();
  ASSERT_TRUE(analysed.ok) << analysed.value;
  const auto scan_id = analysed.value.at("scanId").get<std::uint64_t>();
  const json* entry = entry_named(analysed.value, "a b;c$(x).txt");
  ASSERT_NE(entry, nullptr);
  const json reveal = {{"path", entry->at("path")}, {"entryKey", entry->at("entryKey")}, {"scanId", scan_id}};
  const auto revealed = harness_.call("reveal_in_file_manager", reveal);
  ASSERT_TRUE(revealed.ok) << revealed.value;
  EXPECT_EQ(revealed.value, nullptr);
  ASSERT_EQ(launcher_.ran.size(), 1u);
  EXPECT_EQ(launcher_.ran.front(),
            (std::vector<std::string>{"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                      "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1.ShowItems",
                                      "array:string:" + platform::host::file_uri(item), "string:"}));
  EXPECT_TRUE(launcher_.spawned.empty());

  // What is not an entry of the current analysis is refused before any program runs: a path
  // outside it, an entry under another scan id, or the same entry named as a large-file result.
  // A path the analysis does not hold can never be revealed as sent: invalid, not to be retried.
  // An analysis that has ended says so, as retrying it cannot help.
  launcher_.ran.clear();
  const json not_held = command_error("invalidInput", "reveal_in_file_manager", false);
  const json failed_here = command_error("operationFailed", "reveal_in_file_manager", true);
  json ended = command_error("operationFailed", "reveal_in_file_manager", false);
  ended["details"]["reason"] = "analysisResultEnded";
  const std::vector<std::tuple<std::string, json, json>> refused = {
      {"outside the analysis", {{"path", "/etc/passwd"}, {"scanId", scan_id}}, not_held},
      {"another scan id",
       {{"path", entry->at("path")}, {"entryKey", entry->at("entryKey")}, {"scanId", scan_id + 1}},
       ended},
      {"another result", {{"path", entry->at("path")}, {"scanId", scan_id}, {"source", "largeFiles"}}, failed_here},
  };
  for (const auto& [label, args, expected] : refused) {
    const auto answer = harness_.call("reveal_in_file_manager", args);
    EXPECT_FALSE(answer.ok) << label;
    EXPECT_EQ(answer.value, expected) << label;
  }
  EXPECT_TRUE(launcher_.ran.empty());
  EXPECT_TRUE(launcher_.spawned.empty());

  launcher_.run_answer = std::unexpected(platform::error::make_platform_error(
      platform::error::PlatformErrorCode::OperationFailed, "dbus-send is not installed"));
  launcher_.spawn_answer = std::unexpected(platform::error::make_platform_error(
      platform::error::PlatformErrorCode::OperationFailed, "xdg-open is not installed"));
  const auto failed = harness_.call("reveal_in_file_manager", reveal);
  EXPECT_FALSE(failed.ok);
  json opener_failed = command_error("operationFailed", "reveal_in_file_manager", true);
  opener_failed["details"]["reason"] = "openerFailed";
  EXPECT_EQ(failed.value, opener_failed);
  // A desktop without the program that opens and shows items says so, and another try will not help.
  launcher_.programs_installed = false;
  const auto no_opener = harness_.call("reveal_in_file_manager", reveal);
  json unavailable = command_error("operationFailed", "reveal_in_file_manager", false);
  unavailable["details"]["reason"] = "openerUnavailable";
  EXPECT_EQ(no_opener.value, unavailable);
  launcher_.programs_installed = true;

  // An entry gone since the scan is refused before the file manager is asked, and said to be gone.
  launcher_.ran.clear();
  launcher_.spawned.clear();
  fs::remove(item);
  const auto missing = harness_.call("reveal_in_file_manager", reveal);
  EXPECT_FALSE(missing.ok);
  json not_found = command_error("operationFailed", "reveal_in_file_manager", false);
  not_found["details"]["reason"] = "itemNotFound";
  EXPECT_EQ(missing.value, not_found);
  EXPECT_TRUE(launcher_.ran.empty());
  EXPECT_TRUE(launcher_.spawned.empty());
}

TEST_F(StorageCommands, FolderFilterAnswersTheDirectoriesAndLogsItsSummary) {
  std::optional<test_support::LogCapture> capture;
  capture.emplace();
  const fs::path file = root_.path() / "quo\"te.txt";
  write_file(file, 1);

  const auto filtered =
      harness_.call("filter_directory_paths", {{"paths", {(root_.path() / "docs").string(), file.string(), "   "}}});
  const auto empty = harness_.call("filter_directory_paths", {{"paths", json::array()}});
  std::vector<std::string> lines;
  for (const auto& line : capture->lines()) {
    if (line.target == "quillmere_lib::commands::folder_selection") lines.push_back(line.message);
  }
  capture.reset();

  ASSERT_TRUE(filtered.ok) << filtered.value;
  EXPECT_EQ(filtered.value.at("schemaVersion"), 1);
  ASSERT_EQ(filtered.value.at("directories").size(), 1u);
  EXPECT_EQ(filtered.value.at("directories")[0].at("path"), (root_.path() / "docs").string());
  EXPECT_EQ(filtered.value.at("rejectedCount"), 2);
  EXPECT_EQ(empty.value,
            json({{"schemaVersion", 1}, {"directories", json::array()}, {"rejectedCount", 0}, {"redirectedCount", 0}}));

  // Reasons and details in braces, ascending, each text quoted with its quotes escaped.
  ASSERT_EQ(lines.size(), 2u);
  const std::string quoted_file = "\"path=" + root_.path().string() + "/quo\\\"te.txt error=";
  EXPECT_TRUE(
      lines[0].starts_with("directory_entries_resolved requested_count=3 directory_count=1 rejected_count=2 "
                           "redirected_count=0 rejection_reasons={\"emptyPath\": 1, \"invalidPath\": 1} "
                           "error_details={" +
                           quoted_file))
      << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with("directory_entries_resolved requested_count=0 directory_count=0 rejected_count=0 "
                           "redirected_count=0 rejection_reasons={} error_details={} elapsed_ms="))
      << lines[1];
}

TEST_F(StorageCommands, FolderFilterRefusesMoreThan64Paths) {
  json paths = json::array();
  for (int i = 0; i < 64; ++i) paths.push_back((root_.path() / "docs").string());
  EXPECT_TRUE(harness_.call("filter_directory_paths", {{"paths", paths}}).ok);
  paths.push_back((root_.path() / "docs").string());
  const auto refused = harness_.call("filter_directory_paths", {{"paths", paths}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, command_error("invalidInput", "filter_directory_paths", false));
}

TEST_F(StorageCommands, DisksListTheMountedVolumesWithTheSystemDiskAmongThem) {
  const auto listed = harness_.call("list_disks");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_TRUE(listed.value.is_array());
  const auto system = harness_.call("get_system_disk");
  ASSERT_TRUE(system.ok) << system.value;
  EXPECT_EQ(system.value.at("mountPoint"), "/");
  // Used is what `df` shows: the blocks not free. The super-user's reserve
  // is neither used nor available.
  for (const auto& disk : listed.value) {
    EXPECT_LE(disk.at("usedBytes").get<std::uint64_t>() + disk.at("availableBytes").get<std::uint64_t>(),
              disk.at("totalBytes").get<std::uint64_t>());
  }
  struct statvfs info {};
  ASSERT_EQ(::statvfs("/", &info), 0);
  const std::uint64_t df_used = (info.f_blocks - info.f_bfree) * info.f_frsize;
  const std::uint64_t margin = std::uint64_t{1} << 30;  // other programs write meanwhile
  EXPECT_LE(system.value.at("usedBytes").get<std::uint64_t>(), df_used + margin);
  EXPECT_GE(system.value.at("usedBytes").get<std::uint64_t>() + margin, df_used);
}

// Under the Windows switch the page may type a drive as that machine names it: the scans read the
// host folder that holds the drive's files, whichever way the drive is written.
TEST_F(StorageCommands, AWindowsDriveIsScannedAsTheMachineNamesIt) {
  const fs::path big = root_.path() / "media" / "big.bin";
  ASSERT_TRUE(test_support::write_allocated_file(big, 60 << 20, 60 << 20));
  platform::windows::api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->map_drive("D:", root_.path()));
  testing::CommandHarness windows;
  StorageCommandServices services;
  services.sessions = sessions_;
  services.machine_folders = machine_folder_resolver(&*machine);
  register_storage_commands(windows.registry(), area_.area(), launcher_, services);
  LargeFileCommandServices large_files;
  large_files.machine_folders = services.machine_folders;
  register_large_file_commands(windows.registry(), area_.area(), launcher_, std::move(large_files));
  const auto analyse = [&](const std::string& path) {
    return windows.call("analyze_path", {{"path", path}, {"refresh", true}, {"excludedPaths", json::array()}});
  };

  const auto expected = analyze();
  ASSERT_TRUE(expected.ok) << expected.value;
  for (const std::string typed : {"D:\\", "D:", "d:\\", "D:/", "D:\\docs\\.."}) {
    const auto answer = analyse(typed);
    ASSERT_TRUE(answer.ok) << typed << " " << answer.value;
    EXPECT_EQ(answer.value.at("root"), root_.path().string()) << typed;
    EXPECT_EQ(answer.value.at("totalBytes"), expected.value.at("totalBytes")) << typed;
  }
  const auto folder = analyse("D:\\DOCS");
  ASSERT_TRUE(folder.ok) << folder.value;
  EXPECT_EQ(folder.value.at("root"), (root_.path() / "docs").string());

  // A drive the machine lacks, or a folder its drive lacks, is a path with nothing there.
  for (const std::string typed : {"E:\\", "D:\\no such folder"}) {
    const auto refused = analyse(typed);
    EXPECT_FALSE(refused.ok) << typed;
    EXPECT_EQ(refused.value.at("details").value("reason", ""), "pathNotFound") << typed << " " << refused.value;
  }

  const auto large = windows.call(
      "find_large_files",
      {{"roots", {"d:"}}, {"minimumBytes", 0}, {"scanMode", "complete"}, {"excludedPaths", json::array()}});
  ASSERT_TRUE(large.ok) << large.value;
  ASSERT_EQ(large.value.at("entries").size(), 1u) << large.value;
  EXPECT_EQ(large.value.at("entries")[0].at("path"), big.string());
}

}  // namespace
}  // namespace quillmere::app::commands
