#include "platform/windows/windows_process_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TasklistCsvTest, ReadsTheFirstColumnOfEachLine) {
  EXPECT_THAT(parse_tasklist_csv("\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
                                 "\"chrome.exe\",\"42\"\r\n"
                                 "\r\n"
                                 "\"\"\r\n"
                                 "  \"Odd, Name.exe\",\"7\"\n"
                                 "\u00a0\"wide.exe\"\u3000,\"9\"\n"
                                 "\u00a0\u2003\n"
                                 "plain.exe,1"),
              ElementsAre("System Idle Process", "chrome.exe", "Odd", "wide.exe", "plain.exe"));
  EXPECT_THAT(parse_tasklist_csv(""), IsEmpty());
  EXPECT_EQ(parse_tasklist_csv("\"a\xff.exe\"\n"), std::vector<std::string>{"a\xEF\xBF\xBD.exe"});
}

TEST(TasklistCsvTest, ReadsNamesWithTheirIdsAndSkipsLinesWithoutAUsableId) {
  EXPECT_THAT(parse_tasklist_csv_processes("\"System Idle Process\",\"0\",\"Services\"\r\n"
                                           "\"tailspin.exe\",\"4120\",\"Console\",\"1\",\"8 K\"\r\n"
                                           "\"big.exe\",\"4294967295\"\r\n"
                                           "\"over.exe\",\"4294967296\"\r\n"
                                           "\"odd.exe\",\"12a\"\r\n"
                                           "\"minus.exe\",\"-5\"\r\n"
                                           "noid.exe\r\n"
                                           "plain.exe,7"),
              ElementsAre(WindowsListedProcess{"tailspin.exe", 4120}, WindowsListedProcess{"big.exe", 4294967295u},
                          WindowsListedProcess{"plain.exe", 7}));
}

// A Windows directory whose tasklist.exe is a script of the test's choosing.
class WindowsProcessSnapshotTest : public ::testing::Test {
 protected:
  void install_tasklist(const std::string& body) {
    const auto program = folder_.write("tasklist.exe", "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  WindowsProcessSnapshotSources sources() {
    return {[] { return std::expected<std::string, std::string>("C:\\Windows"); },
            [this](std::string_view path) -> std::optional<fs::path> {
              resolved_ = std::string(path);
              if (!fs::exists(folder_.path() / "tasklist.exe")) return std::nullopt;
              return folder_.path() / "tasklist.exe";
            },
            // The tool's run stands on the test's clock: no time-out comes of itself.
            platform::host::testing::ClockForTests{}.clock()};
  }
  test_support::TempFolder folder_;
  std::string resolved_;
};

TEST_F(WindowsProcessSnapshotTest, RunsTasklistWithItsArguments) {
  install_tasklist(R"(printf '"%s","1"\r\n' "$1" "$2" "$3"; printf '"svchost.exe","2"\r\n')");
  const auto snapshot = capture_windows_process_snapshot(sources(), {});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_THAT(*snapshot, ElementsAre("/fo", "csv", "/nh", "svchost.exe"));
  EXPECT_EQ(resolved_, "C:\\Windows\\System32\\tasklist.exe");
}

TEST_F(WindowsProcessSnapshotTest, FailureTexts) {
  auto unresolved = sources();
  unresolved.windows_directory = [] { return std::expected<std::string, std::string>(std::unexpected("no folder")); };
  EXPECT_EQ(capture_windows_process_snapshot(unresolved, {}).error(),
            "windows_process_snapshot_resolve_failed error=no folder");

  EXPECT_EQ(capture_windows_process_snapshot(sources(), {}).error(),
            "windows_process_snapshot_capture_failed reason=invalidExecutable");

  const auto failure_of = [&] {
    const auto snapshot = capture_windows_process_snapshot(sources(), {});
    return snapshot ? std::string("no failure") : snapshot.error();
  };
  install_tasklist("exit 1");
  EXPECT_EQ(failure_of(), "windows_process_snapshot_failed exit_code=Some(1)");
  EXPECT_EQ(capture_windows_process_snapshot(sources(), [] { return true; }).error(),
            "windows_process_snapshot_failed reason=cancelled");

  install_tasklist("head -c 4194305 /dev/zero");
  EXPECT_EQ(failure_of(), "windows_process_snapshot_failed reason=outputLimitExceeded");
}

}  // namespace
}  // namespace quillmere::platform::windows
