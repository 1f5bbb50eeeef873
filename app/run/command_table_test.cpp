#include "app/run/command_table.h"

#include <gtest/gtest.h>

#include "app/commands/call_helpers.h"
#include "core/operations/area_services_for_tests.h"
#include "app/commands/inline_commands.h"
#include "app/run/program_services.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::app::run {
using commands::analysis_answer;
using commands::written_lossily;
}  // namespace quillmere::app::run

namespace quillmere::app::run {
namespace {

using dispatch::CommandMode;
using dispatch::CommandRow;

TEST(CommandTable, ModesAndNamesAreFixed) {
  std::size_t inline_count = 0, task_count = 0, pooled_count = 0;
  for (const CommandRow& row : command_table()) {
    EXPECT_EQ(find_command(row.name), &row);
    inline_count += row.mode == CommandMode::Inline;
    task_count += row.mode == CommandMode::Task;
    pooled_count += row.mode == CommandMode::PooledTask;
    // Every cancellation answers at once, on the dispatching thread.
    if (row.name.starts_with("cancel_")) {
      EXPECT_EQ(row.mode, CommandMode::Inline) << row.name;
    }
  }
  EXPECT_EQ(command_table().size(), 113u);
  // Queueing a maintenance task waits for an operation slot, so it runs on the pool, never inline.
  EXPECT_EQ(inline_count, 35u);
  // Acquiring an update blocks on the network, so it runs on the pool too.
  EXPECT_EQ(task_count, 8u);
  EXPECT_EQ(pooled_count, 70u);
  ASSERT_NE(find_command("list_folders"), nullptr);
  EXPECT_EQ(find_command("list_folders")->group, "folder_selection");
  EXPECT_EQ(find_command("List_disks"), nullptr);
  EXPECT_EQ(find_command("list_disks "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("list_disk"), nullptr);
}

// A declared command whose registration was forgotten would answer the page only when called, and
// then as an unknown command. Every command of the product is built, so none may stay pending.
TEST(CommandTable, EveryDeclaredCommandHasARegisteredBody) {
  const platform::host::testing::ClockForTests clock;
  const auto services = build_program_services({.clock = clock.clock(),
                                                .processes = core::operations::testing::own_processes_port(clock.clock()),
                                                .windows = platform::windows::api::WindowsApi(clock.clock())});
  dispatch::CommandRegistry registry;
  commands::register_inline_commands(registry, services->coordinator, {.launcher = *services->launcher});
  register_program_commands(registry, *services);

  std::vector<std::string_view> without_body;
  std::apply(
      [&](const auto&... command) {
        const auto check = [&](const auto& declared) {
          if (!registry.find(declared.row.name)) without_body.push_back(declared.row.name);
        };
        (check(command), ...);
      },
      table::kProductCommands);
  EXPECT_EQ(without_body, std::vector<std::string_view>{});
  // Nothing has a body without a row of the table (the product's, or the host's own).
  for (const std::string_view name : registry.registered_names()) EXPECT_NE(find_command(name), nullptr) << name;
}

template <class T>
std::string text_of(const T& value) {
  return written_lossily(value)->text;
}

TEST(StorageAnswers, KeepTheirWireTextsByteForByte) {
  namespace analysis = core::storage::analysis;
  analysis::StorageAnalysisResult result{7, "/data", 123, 4096, 2, {}};
  result.child_count = 85;
  result.file_count = 2500;
  result.entries.push_back({"a", "/data/a", 4096, 1, false, std::nullopt, std::nullopt, 10});
  // The key is written from the entry's own bytes, not from its display text.
  result.entries.push_back({"d\xef\xbf\xbd", "/data/d\xef\xbf\xbd", 0, 0, true, 5, "ab", 0, "/data/d\xff%"});
  EXPECT_EQ(
      text_of(analysis_answer(result)),
      R"({"scanId":7,"root":"/data","scannedAtMs":123,"totalBytes":4096,"skippedCount":2,"entries":[)"
      R"({"name":"a","path":"/data/a","bytes":4096,"fileCount":1,"isDirectory":false,"modifiedAtMs":null,"contentFingerprint":null,"entryKey":"/data/a"},)"
      "{\"name\":\"d\xef\xbf\xbd\",\"path\":\"/data/d\xef\xbf\xbd\",\"bytes\":0,\"fileCount\":0,\"isDirectory\":true,"
      R"("modifiedAtMs":5,"contentFingerprint":"ab","entryKey":"/data/d%FF%25"}],"childCount":85,"fileCount":2500,"rootKey":"/data"})");
  // The root's key too comes from its own bytes; it closes the record. A display text that is
  // not valid UTF-8 is replaced, never sent as it is.
  result.root = "/d\xff";
  result.native_root = "/d\xff";
  result.entries.clear();
  EXPECT_EQ(text_of(analysis_answer(result)),
            "{\"scanId\":7,\"root\":\"/"
            "d\xef\xbf\xbd\",\"scannedAtMs\":123,\"totalBytes\":4096,\"skippedCount\":2,\"entries\":[],"
            "\"childCount\":85,\"fileCount\":2500,\"rootKey\":\"/d%FF\"}");
  analysis::DirectoryFilterResult filter;
  filter.directories.push_back({" /x ", "/x"});
  filter.rejected_count = 2;
  EXPECT_EQ(
      text_of(filter),
      R"({"schemaVersion":1,"directories":[{"requestedPath":" /x ","path":"/x"}],"rejectedCount":2,"redirectedCount":0})");
  EXPECT_EQ(text_of(std::vector<analysis::DiskInfo>{{"Root", "/", 10, 4, 6}}),
            R"([{"name":"Root","mountPoint":"/","totalBytes":10,"availableBytes":4,"usedBytes":6}])");
  EXPECT_EQ(text_of(analysis::AnalysisEntryDeleteResult{"/x", 5, 2}),
            R"({"removedPath":"/x","releasedBytes":5,"removedFileCount":2})");
}

}  // namespace
}  // namespace quillmere::app::run
