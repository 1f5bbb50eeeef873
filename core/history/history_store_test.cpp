#include "core/history/history_store.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/history/history_document.h"
#include "core/history/history_test_support.h"
#include "core/history/record_builders.h"
#include "core/shared/log/logger.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/error/io_error.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/lock_file.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::core::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using shared::error::CoreErrorCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_history_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> ids(const std::vector<OperationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.operation_id);
  return out;
}

// A clock whose time stands still and whose pause only yields the thread: a wait for a lock that
// another writer holds lasts until the writer lets go, however long a busy machine makes it.
platform::host::Clock still_clock() {
  const platform::host::testing::ClockForTests frozen;
  return platform::host::Clock(frozen.steady(), [at = frozen.wall_now()] { return at; },
                               [](std::chrono::nanoseconds, std::stop_token stop) {
                                 std::this_thread::yield();
                                 return !stop.stop_requested();
                               });
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  // On the test's clock, which a lock wait's pauses move on at once.
  HistoryStoreOptions options() const { return options_on(time_.clock()); }
  HistoryStoreOptions options_on(platform::host::Clock clock) const {
    HistoryStoreOptions options([folders = folders()]() -> std::expected<HistoryFolders, HistoryError> { return folders; },
                                std::move(clock));
    options.lock_timeout = test_support::patience();
    return options;
  }
  HistoryFolders folders() const { return {root_.path() / "data", root_.path() / "runtime"}; }
  fs::path document() const { return folders().data / "history.json"; }
  fs::path quarantine() const { return folders().data / "history.invalid.json"; }
  std::string log_text() const { return log_.text(); }

  std::vector<OperationRecord> list() {
    auto records = store_.list_records();
    EXPECT_TRUE(records) << records.error().diagnostic;
    return records ? *records : std::vector<OperationRecord>{};
  }
  void append(OperationRecord record) {
    auto appended = store_.append_record(std::move(record));
    ASSERT_TRUE(appended) << appended.error().diagnostic;
  }
  // A valid stored document of `count` file-cleanup records, newest "r0" first.
  void store_document(std::size_t count) {
    HistoryDocument stored;
    for (std::size_t i = 0; i < count; ++i) stored.records.push_back(file_cleanup_record("r" + std::to_string(i)));
    store_records(std::move(stored.records));
  }
  // A valid stored document of these records, newest first.
  void store_records(std::vector<OperationRecord> records) {
    fs::create_directories(folders().data);
    write_file(document(), serialize_history_document(HistoryDocument{.records = std::move(records)}).value());
  }

  test_support::LogCapture log_{shared::log::Level::Info};
  platform::host::testing::ClockForTests time_;
  test_support::TempFolder root_;
  HistoryStore store_{options()};
};

TEST_F(HistoryStoreTest, FreshInstallationListsEmptyAndClearsWithoutWriting) {
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(fs::is_directory(folders().data));
  EXPECT_EQ(fs::file_size(folders().runtime / "history.lock"), 0u);
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_TRUE(store_.clear_records());
  EXPECT_FALSE(fs::exists(document()));
}

TEST_F(HistoryStoreTest, AppendPutsTheNewestFirstAndListReadsItBack) {
  append(file_cleanup_record("first"));
  append(privacy_record("second"));
  EXPECT_THAT(ids(list()), ElementsAre("second", "first"));
  EXPECT_EQ(list()[0], privacy_record("second"));
  const std::string text = read_history_file(document());
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 3,\n  \"records\": [\n"));
  EXPECT_FALSE(fs::exists(folders().data / "history.json.tmp"));
}

TEST_F(HistoryStoreTest, KeepsTheNewestHundredButReadsLongerDocuments) {
  store_document(150);
  EXPECT_EQ(list().size(), 150u);
  append(file_cleanup_record("new"));
  const auto records = list();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().operation_id, "new");
  EXPECT_EQ(records.back().operation_id, "r98");
}

TEST_F(HistoryStoreTest, RefusesBadRecordsBeforeTouchingAnyFile) {
  auto old_schema = file_cleanup_record("old");
  old_schema.schema_version = 1;
  auto appended = store_.append_record(old_schema);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().diagnostic, "new history records must use the current operation schema");
  EXPECT_EQ(appended.error().code, CoreErrorCode::Persistence);

  auto inconsistent = startup_record("s");
  inconsistent.expected_bytes = 1;
  EXPECT_EQ(store_.append_record(inconsistent).error().diagnostic, "startup management history is inconsistent");

  auto merged = store_.merge_deep_cleanup_record(file_cleanup_record("f"));
  EXPECT_EQ(merged.error().diagnostic, "only deep-cleanup records can be merged");
  old_schema = deep_cleanup_record("d");
  old_schema.schema_version = 3;
  EXPECT_EQ(store_.merge_deep_cleanup_record(old_schema).error().diagnostic,
            "new history records must use the current operation schema");

  EXPECT_FALSE(fs::exists(folders().runtime));
  EXPECT_FALSE(fs::exists(folders().data));
}

TEST_F(HistoryStoreTest, MergeMovesTheStepsRecordToTheFrontWithBothHalves) {
  // As if appended one by one: f0..f59, the deep cleanup, f60..f99 (stored newest first).
  std::vector<OperationRecord> stored;
  for (int i = 99; i >= 60; --i) stored.push_back(file_cleanup_record("f" + std::to_string(i)));
  stored.push_back(deep_cleanup_record("deep", 3));
  for (int i = 59; i >= 0; --i) stored.push_back(file_cleanup_record("f" + std::to_string(i)));
  store_records(std::move(stored));
  ASSERT_EQ(list()[40].operation_id, "deep");

  DeepCleanupOperationDetails leftovers_step;
  leftovers_step.application_leftovers = ApplicationLeftoverOperationDetails{
      {"c1"}, 4096, {leftover_action("c1", ApplicationActionStatus::completed, 4096)}};
  auto step = build_deep_cleanup_operation_record("deep", 1'600'000'000'000, 1'800'000'000'000, false,
                                                  std::move(leftovers_step));
  ASSERT_TRUE(store_.merge_deep_cleanup_record(step));

  const auto records = list();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records[0].operation_id, "deep");
  EXPECT_EQ(records[40].operation_id, "f60");
  const auto& details = *records[0].details.deep_cleanup_details();
  ASSERT_TRUE(details.cleanup.has_value());
  EXPECT_EQ(details.cleanup->selected_rule_ids.size(), 3u);  // the stored half stays
  ASSERT_TRUE(details.application_leftovers.has_value());
  EXPECT_EQ(records[0].selected_item_count, 4u);
  EXPECT_EQ(records[0].affected_item_count, 3u * 2 + 1);
  EXPECT_EQ(records[0].released_bytes, std::optional<std::uint64_t>(300 + 4096));
  EXPECT_EQ(records[0].started_at_ms, 1'600'000'000'000u);
  EXPECT_EQ(records[0].finished_at_ms, 1'800'000'000'000u);

  // A later cleanup step replaces the cleanup half whole and keeps the leftovers.
  ASSERT_TRUE(store_.merge_deep_cleanup_record(deep_cleanup_record("deep", 1)));
  const auto merged_again = list();
  const auto& after = *merged_again[0].details.deep_cleanup_details();
  EXPECT_EQ(after.cleanup->selected_rule_ids.size(), 1u);
  EXPECT_TRUE(after.application_leftovers.has_value());
}

TEST_F(HistoryStoreTest, MergeWithoutAStoredRecordInsertsIt) {
  append(file_cleanup_record("f"));
  ASSERT_TRUE(store_.merge_deep_cleanup_record(deep_cleanup_record("deep")));
  EXPECT_THAT(ids(list()), ElementsAre("deep", "f"));
}

TEST_F(HistoryStoreTest, MergeOfDisagreeingDryRunsChangesNothing) {
  append(deep_cleanup_record("deep", 2, /*dry_run=*/true));
  const std::string before = read_history_file(document());
  auto merged = store_.merge_deep_cleanup_record(deep_cleanup_record("deep", 1, /*dry_run=*/false));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().diagnostic, "deep-cleanup history steps disagree on dry-run mode");
  EXPECT_EQ(read_history_file(document()), before);
}

TEST_F(HistoryStoreTest, MergeDetailsRefusesAStoredRecordOfAnotherKind) {
  auto stored = file_cleanup_record("same");
  auto merged = merge_deep_cleanup_details(stored, deep_cleanup_record("same"));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().diagnostic, "deep-cleanup history merge received incompatible details");
}

struct UnusableDocument {
  const char* name;
  std::string text;
  const char* reason;
  const char* error;
};

TEST_F(HistoryStoreTest, UnusableDocumentsAreSetAsideAndListEmpty) {
  HistoryDocument fifth_invalid;
  for (int i = 0; i < 6; ++i) fifth_invalid.records.push_back(file_cleanup_record("r" + std::to_string(i)));
  fifth_invalid.records[4].selected_item_count = 99;
  HistoryDocument old_schema{2, {file_cleanup_record("r")}};
  HistoryDocument future_schema{4, {file_cleanup_record("r")}};
  HistoryDocument future_record{3, {file_cleanup_record("r")}};
  future_record.records[0].schema_version = 3;

  const std::vector<UnusableDocument> documents = {
      {"empty object", "{}", "invalid_format", "missing field `schemaVersion`"},
      {"extra key", R"({"schemaVersion":3,"records":[],"x":1})", "invalid_format", "unknown field `x`"},
      {"not JSON", "\x01garbage", "invalid_format", "at line 1"},
      {"older document", serialize_history_document(old_schema).value(), "unsupported_schema",
       "unsupported cleanup history schema version: 2"},
      {"future document", serialize_history_document(future_schema).value(), "unsupported_schema",
       "unsupported cleanup history schema version: 4"},
      {"future record", serialize_history_document(future_record).value(), "unsupported_schema",
       "cleanup history contains an unsupported operation record"},
      {"fifth record invalid", serialize_history_document(fifth_invalid).value(), "unsupported_schema",
       "file cleanup history item counts are inconsistent"},
  };
  for (const UnusableDocument& d : documents) {
    fs::create_directories(folders().data);
    write_file(document(), d.text);
    fs::remove(quarantine());
    EXPECT_TRUE(list().empty()) << d.name;
    EXPECT_FALSE(fs::exists(document())) << d.name;
    EXPECT_EQ(read_history_file(quarantine()), d.text) << d.name;
    EXPECT_THAT(log_text(), HasSubstr(std::string("[WARN] history_quarantine reason=") + d.reason +
                                      " path=" + document().native() + " error="))
        << d.name;
    EXPECT_THAT(log_text(), HasSubstr(d.error)) << d.name;
  }
  append(privacy_record("after"));
  EXPECT_THAT(ids(list()), ElementsAre("after"));
}

// What is not a plain file at the document's name (a folder, a link to a good history elsewhere)
// would stop the history for good: it is set aside whole, said so, and a new history starts.
TEST_F(HistoryStoreTest, AFolderOrALinkAtTheDocumentIsSetAsideAndANewHistoryStarts) {
  const fs::path elsewhere = root_.path() / "elsewhere.json";
  write_file(elsewhere, serialize_history_document(HistoryDocument{.records = {file_cleanup_record("r")}}).value());
  const std::vector<std::pair<std::string, std::function<void()>>> planted = {
      {"folder", [&] { fs::create_directories(document() / "inside"); }},
      {"link", [&] { fs::create_symlink(elsewhere, document()); }},
  };
  for (const auto& [name, plant] : planted) {
    fs::create_directories(folders().data);
    fs::remove_all(document());
    fs::remove_all(quarantine());
    plant();
    const auto kind = fs::symlink_status(document()).type();
    EXPECT_TRUE(list().empty()) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(document()))) << name;
    EXPECT_EQ(fs::symlink_status(quarantine()).type(), kind) << name;
    EXPECT_THAT(log_text(), HasSubstr("[WARN] history_quarantine reason=invalid_format path=" + document().native() +
                                      " error=not a plain file"))
        << name;
    append(privacy_record("after-" + name));
    EXPECT_THAT(ids(list()), ElementsAre("after-" + name)) << name;
  }
  EXPECT_EQ(read_history_file(elsewhere),
            serialize_history_document(HistoryDocument{.records = {file_cleanup_record("r")}}).value());
}

TEST_F(HistoryStoreTest, AnEarlierQuarantineIsKeptUnderATimedName) {
  fs::create_directories(folders().data);
  write_file(document(), "first damage");
  EXPECT_TRUE(list().empty());
  write_file(document(), "second damage");
  EXPECT_TRUE(list().empty());
  write_file(document(), "third damage");
  EXPECT_TRUE(list().empty());

  EXPECT_EQ(read_history_file(quarantine()), "third damage");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folders().data)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("history.invalid-")) continue;
    kept.push_back(read_history_file(entry.path()));
    EXPECT_THAT(name, ::testing::MatchesRegex(R"(history\.invalid-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z(-[0-9]+)?\.json)"));
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("first damage", "second damage"));
  EXPECT_THAT(log_text(), HasSubstr("history_quarantine_preserved path=" + quarantine().native()));
}

// Repeated damage keeps the newest few preserved documents, never an unbounded pile.
TEST_F(HistoryStoreTest, OnlyTheNewestPreservedQuarantinesAreKept) {
  fs::create_directories(folders().data);
  write_file(folders().data / "history.invalid-notes.json", "not one of ours");
  constexpr int kDamages = 8;
  for (int i = 1; i <= kDamages; ++i) {
    write_file(document(), "damage " + std::to_string(i));
    EXPECT_TRUE(list().empty()) << i;
  }

  EXPECT_EQ(read_history_file(quarantine()), "damage 8");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folders().data)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("history.invalid-") && name != "history.invalid-notes.json") {
      kept.push_back(read_history_file(entry.path()));
    }
  }
  static_assert(kKeptPreservedHistoryQuarantines == 5);
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("damage 3", "damage 4", "damage 5", "damage 6", "damage 7"));
  EXPECT_EQ(read_history_file(folders().data / "history.invalid-notes.json"), "not one of ours");
  EXPECT_THAT(log_text(),
              HasSubstr("history_quarantine_removed path=" + folders().data.native() + "/history.invalid-"));
}

// The size is checked before anything is read: a huge file never reaches memory.
TEST_F(HistoryStoreTest, ADocumentAboveTheSizeLimitIsSetAsideUnread) {
  fs::create_directories(folders().data);
  write_file(document(), "");
  fs::resize_file(document(), kMaxHistoryDocumentBytes + 1);  // sparse: costs no disk
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  ASSERT_GE(::inotify_add_watch(events, document().c_str(), IN_OPEN | IN_ACCESS), 0);

  EXPECT_TRUE(list().empty());
  char buffer[4096];
  EXPECT_EQ(::read(events, buffer, sizeof buffer), -1) << "the oversized document was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(events);
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_EQ(fs::file_size(quarantine()), kMaxHistoryDocumentBytes + 1);
  EXPECT_THAT(log_text(), HasSubstr("[WARN] history_quarantine reason=invalid_format path=" + document().native() +
                                    " error=cleanup history is larger than the limit of 67108864 bytes: 67108865 "
                                    "bytes\n"));
  append(file_cleanup_record("after"));
  EXPECT_THAT(ids(list()), ElementsAre("after"));
}

TEST_F(HistoryStoreTest, ADocumentOfExactlyTheLimitIsRead) {
  store_document(2);
  const auto size = fs::file_size(document());
  HistoryStoreOptions at_limit = options();
  at_limit.max_document_bytes = size;
  EXPECT_EQ(HistoryStore(std::move(at_limit)).list_records().value().size(), 2u);

  HistoryStoreOptions below = options();
  below.max_document_bytes = size - 1;
  EXPECT_TRUE(HistoryStore(std::move(below)).list_records().value().empty());
  EXPECT_EQ(fs::file_size(quarantine()), size);
  EXPECT_THAT(log_text(), HasSubstr(fmt::format("error=cleanup history is larger than the limit of {} bytes: {} bytes",
                                                size - 1, size)));
}

TEST_F(HistoryStoreTest, ItsFilesAndFoldersAreOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  append(file_cleanup_record("f"));
  ::umask(old_mask);
  const auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode(folders().data), 0700u);
  EXPECT_EQ(mode(document()), 0600u);
  EXPECT_EQ(mode(folders().runtime), 0700u);
  EXPECT_EQ(mode(folders().runtime / "history.lock"), 0600u);
}

TEST_F(HistoryStoreTest, ClearDeletesTheDocumentOnlyAndAListAfterItIsEmpty) {
  append(file_cleanup_record("f"));
  fs::create_directories(folders().data);
  write_file(quarantine(), "kept");
  ASSERT_TRUE(store_.clear_records());
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_EQ(read_history_file(quarantine()), "kept");
  EXPECT_TRUE(fs::exists(folders().runtime / "history.lock"));
  EXPECT_TRUE(list().empty());

  // A damaged document is deleted without being read.
  write_file(document(), "damaged");
  ASSERT_TRUE(store_.clear_records());
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_EQ(read_history_file(quarantine()), "kept");
}

TEST_F(HistoryStoreTest, FailuresOfTheFoldersAndTheFile) {
  HistoryStoreOptions unconfigured = options();
  unconfigured.folders = []() -> std::expected<HistoryFolders, HistoryError> {
    return std::unexpected(shared::error::storage_paths_not_configured_core_error());
  };
  HistoryStore without_paths(std::move(unconfigured));
  auto listed = without_paths.list_records();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(listed.error().diagnostic, "application storage paths are not configured");

  write_file(root_.path() / "blocked", "a file where the runtime folder should be");
  HistoryStoreOptions blocked = options();
  blocked.folders = [&]() -> std::expected<HistoryFolders, HistoryError> {
    return HistoryFolders{folders().data, root_.path() / "blocked" / "runtime"};
  };
  HistoryStore without_runtime(std::move(blocked));
  EXPECT_THAT(without_runtime.list_records().error().diagnostic,
              StartsWith("failed to create the application runtime directory: "));

  // A lock file that cannot be opened is not a lock that could not be acquired.
  fs::remove(folders().runtime / "history.lock");
  fs::create_directories(folders().runtime / "history.lock");
  listed = store_.list_records();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, CoreErrorCode::Persistence);
  EXPECT_EQ(listed.error().diagnostic,
            "failed to open the history lock: " + platform::error::IoError::from_errno(EISDIR).message);
}

// Whatever stands at the temporary file's old fixed name (a link planted there to stop every
// save or to write through it, a folder) changes nothing: each write makes a name of its own.
TEST_F(HistoryStoreTest, WhatStandsAtTheOldTemporaryNameNeitherStopsNorRedirectsASave) {
  const auto outside = root_.path() / "outside.txt";
  write_file(outside, "keep");
  const auto planted = folders().data / "history.json.tmp";
  const std::vector<std::function<void()>> plants{
      [&] { fs::create_symlink(outside, planted); },
      [&] { fs::create_symlink(root_.path() / "nowhere", planted); },
      [&] { fs::create_directories(planted / "inner"); },
  };
  int n = 0;
  for (const auto& plant : plants) {
    fs::create_directories(folders().data);
    plant();
    const std::string id = "run-" + std::to_string(n++);
    append(privacy_record(id));
    EXPECT_EQ(ids(list()).front(), id);
    EXPECT_EQ(read_history_file(outside), "keep");
    EXPECT_FALSE(fs::exists(root_.path() / "nowhere"));
    fs::remove_all(planted);
  }
  // No temporary file is left beside the document.
  for (const auto& entry : fs::directory_iterator(folders().data)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with("history.json.tmp")) << entry.path();
  }
}

// A crash after the temporary file is written and before it replaces the
// document leaves the previous history readable.
TEST_F(HistoryStoreTest, ACrashBeforeTheReplaceLeavesThePreviousHistory) {
  append(file_cleanup_record("kept"));
  const std::string before = read_history_file(document());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    HistoryStoreOptions crashing = options();
    crashing.before_replace = [] { ::_exit(9); };
    HistoryStore store(std::move(crashing));
    (void)store.append_record(privacy_record("lost"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the write did not reach its replace";

  EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(folders().data),
                                  [](const fs::directory_entry& entry) {
                                    return entry.path().filename().native().starts_with("history.json.tmp-");
                                  }),
            1);
  EXPECT_EQ(read_history_file(document()), before);
  EXPECT_THAT(ids(list()), ElementsAre("kept"));
  append(privacy_record("next"));
  EXPECT_THAT(ids(list()), ElementsAre("next", "kept"));
}

TEST_F(HistoryStoreTest, AnOperationAbortedByAnExceptionPoisonsTheStore) {
  HistoryStoreOptions throwing = options();
  throwing.before_replace = [] { throw std::runtime_error("broken invariant"); };
  HistoryStore store(std::move(throwing));
  EXPECT_THROW((void)store.append_record(file_cleanup_record("f")), std::runtime_error);
  auto listed = store.list_records();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().diagnostic, "cleanup history lock is poisoned");
  EXPECT_EQ(listed.error().code, CoreErrorCode::Persistence);
  EXPECT_EQ(store.clear_records().error().diagnostic, "cleanup history lock is poisoned");
}

TEST_F(HistoryStoreTest, ConcurrentWritersFromTwoThreadsKeepEveryRecord) {
  HistoryStore store(options_on(still_clock()));
  HistoryStore other_store(options_on(still_clock()));  // serialised by the lock file alone
  constexpr int kPerWriter = 15;
  std::latch start(3);
  auto writer = [&](HistoryStore& store, std::string prefix) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerWriter; ++i) {
      ASSERT_TRUE(store.append_record(file_cleanup_record(prefix + std::to_string(i))));
    }
  };
  std::thread a(writer, std::ref(store), "a");
  std::thread b(writer, std::ref(store), "b");
  std::thread c(writer, std::ref(other_store), "c");
  a.join();
  b.join();
  c.join();
  const auto records = list();
  EXPECT_EQ(records.size(), 3u * kPerWriter);
  for (const char* prefix : {"a", "b", "c"}) {
    // Each writer's records stay in its own order, newest first.
    std::vector<std::string> own;
    for (const auto& id : ids(records)) {
      if (id.starts_with(prefix)) own.push_back(id);
    }
    ASSERT_EQ(own.size(), static_cast<std::size_t>(kPerWriter)) << prefix;
    EXPECT_EQ(own.front(), std::string(prefix) + std::to_string(kPerWriter - 1));
  }
}

TEST_F(HistoryStoreTest, ConcurrentWritersFromTwoProcessesKeepEveryRecord) {
  constexpr int kPerWriter = 20;
  std::vector<pid_t> children;
  for (const char* prefix : {"p", "q"}) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      HistoryStore store(options_on(still_clock()));
      for (int i = 0; i < kPerWriter; ++i) {
        if (!store.append_record(file_cleanup_record(prefix + std::to_string(i)))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(list().size(), 2u * kPerWriter);
}

TEST_F(HistoryStoreTest, ALockHeldElsewhereFailsAfterABoundedWait) {
  append(file_cleanup_record("kept"));
  const std::string before = read_history_file(document());
  auto held =
      platform::host::LockFile::try_lock(folders().runtime / "history.lock", platform::host::LockMode::Exclusive);
  ASSERT_TRUE(held && held->has_value());

  HistoryStoreOptions impatient = options();
  impatient.lock_timeout = std::chrono::milliseconds(150);
  HistoryStore store(std::move(impatient));
  const auto began = time_.now();
  auto appended = store.append_record(file_cleanup_record("late"));
  EXPECT_GE(time_.now() - began, std::chrono::milliseconds(150));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, CoreErrorCode::Persistence);
  EXPECT_EQ(appended.error().diagnostic,
            "failed to acquire the history lock: another process held it for more than 150 ms");
  EXPECT_EQ(read_history_file(document()), before);

  held->reset();
  EXPECT_TRUE(store.append_record(file_cleanup_record("late")));
}

TEST_F(HistoryStoreTest, AThreadHoldingTheStoreMakesOthersFailAfterABoundedWait) {
  HistoryStoreOptions slow = options();
  slow.lock_timeout = std::chrono::milliseconds(100);
  std::latch inside(1);
  std::latch release(1);
  std::atomic<bool> first = true;
  slow.before_replace = [&] {
    if (first.exchange(false)) {
      inside.count_down();
      release.wait();
    }
  };
  HistoryStore store(std::move(slow));
  std::thread holder([&] { EXPECT_TRUE(store.append_record(file_cleanup_record("slow"))); });
  inside.wait();
  auto listed = store.list_records();
  release.count_down();
  holder.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().diagnostic,
            "failed to acquire the history lock: another history operation of this process held it for more than "
            "100 ms");
  EXPECT_THAT(ids(list()), ElementsAre("slow"));
}

TEST_F(HistoryStoreTest, TheProgramsHistoryLivesInItsFolders) {
  namespace storage = shared::storage_paths;
  HistoryStore without_folders(application_history_options({}, time_.clock()));
  auto listed = without_folders.list_records();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, CoreErrorCode::OperationFailed);

  const auto folders = storage::storage_paths_below(root_.path());
  HistoryStore store(application_history_options(folders, time_.clock()));
  ASSERT_TRUE(store.append_record(file_cleanup_record("f")));
  ASSERT_TRUE(store.merge_deep_cleanup_record(deep_cleanup_record("d")));
  EXPECT_TRUE(fs::exists(folders.data_directory().value() / "history.json"));
  EXPECT_TRUE(fs::exists(folders.runtime_directory().value() / "history.lock"));
  EXPECT_THAT(ids(store.list_records().value()), ElementsAre("d", "f"));
  ASSERT_TRUE(store.clear_records());
  EXPECT_TRUE(store.list_records().value().empty());
}

}  // namespace
}  // namespace quillmere::core::history
