#include "app/commands/history_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/commands/command_test_support.h"
#include "core/history/history_document.h"
#include "core/history/history_test_support.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
namespace history = core::history;
using nlohmann::json;
using testing::command_error;

class HistoryCommands : public ::testing::Test {
 protected:
  void use_folders(history::HistoryFolderSource folders) {
    register_history_commands(harness_.registry(), {std::make_shared<history::HistoryStore>(history::HistoryStoreOptions(
                                                       std::move(folders), clock_.clock()))});
  }
  void use_fixture_folders() {
    use_folders([this]() -> std::expected<history::HistoryFolders, history::HistoryError> {
      return history::HistoryFolders{data(), folder_.path() / "runtime"};
    });
  }
  fs::path data() const { return folder_.path() / "data"; }

  // A history document of two categories, as an earlier run left it.
  void write_fixture() {
    history::HistoryDocument document;
    document.records = {history::testing::file_cleanup_record("large-1"),
                        history::testing::deep_cleanup_record("deep-1", 2)};
    const auto text = history::serialize_history_document(document);
    ASSERT_TRUE(text.has_value());
    fs::create_directories(data());
    std::ofstream(data() / "history.json") << *text;
  }

  test_support::TempFolder folder_;
  platform::host::testing::ClockForTests clock_;
  testing::CommandHarness harness_;
};

TEST_F(HistoryCommands, ListAnswersTheStoredRecordsAndClearEmptiesTheHistory) {
  use_fixture_folders();
  write_fixture();

  const auto listed = harness_.call("list_history", {{"unexpected", true}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0].at("operationId"), "large-1");
  EXPECT_EQ(listed.value[0].at("category"), "largeFileCleanup");
  EXPECT_EQ(listed.value[1].at("operationId"), "deep-1");
  EXPECT_EQ(listed.value[1].at("category"), "deepCleanup");

  const auto cleared = harness_.call("clear_history");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(cleared.value, nullptr);
  EXPECT_FALSE(fs::exists(data() / "history.json"));

  const auto after = harness_.call("list_history");
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value, json::array());
}

// Damaged contents, or a folder where the document belongs: either is set aside, and the history
// lists empty and can be cleared instead of failing every call.
TEST_F(HistoryCommands, ADamagedHistoryListsEmptyAndIsSetAside) {
  use_fixture_folders();
  fs::create_directories(data());
  std::ofstream(data() / "history.json") << "{ not json";

  const auto listed = harness_.call_bytes("list_history");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, json::array());
  EXPECT_TRUE(fs::is_regular_file(data() / "history.invalid.json"));

  fs::create_directories(data() / "history.json" / "inside");
  for (const char* command : {"clear_history", "list_history"}) {
    const auto answer = harness_.call(command);
    ASSERT_TRUE(answer.ok) << command << ": " << answer.value;
  }
  EXPECT_TRUE(fs::is_directory(data() / "history.invalid.json" / "inside"));
  EXPECT_FALSE(fs::exists(data() / "history.json"));
}

TEST_F(HistoryCommands, StoreFailuresBecomeTheirCommandErrors) {
  struct Case {
    const char* name;
    history::HistoryFolderSource folders;
    const char* code;
  };
  const fs::path blocked = folder_.path() / "a-file";
  std::ofstream(blocked) << "x";
  const Case cases[] = {
      {"paths not configured",
       []() -> std::expected<history::HistoryFolders, history::HistoryError> {
         return std::unexpected(core::shared::error::storage_paths_not_configured_core_error());
       },
       "operationFailed"},
      {"data folder is a file",
       [blocked]() -> std::expected<history::HistoryFolders, history::HistoryError> {
         return history::HistoryFolders{blocked / "data", blocked / "runtime"};
       },
       "persistenceFailed"},
  };
  for (const auto& c : cases) {
    testing::CommandHarness harness;
    const platform::host::testing::ClockForTests clock;
    register_history_commands(harness.registry(), {std::make_shared<history::HistoryStore>(history::HistoryStoreOptions(
                                                      c.folders, clock.clock()))});
    for (const char* command : {"list_history", "clear_history"}) {
      const auto answer = harness.call(command);
      EXPECT_FALSE(answer.ok) << c.name;
      EXPECT_EQ(answer.value, command_error(c.code, command, true)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmere::app::commands
