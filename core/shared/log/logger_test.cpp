#include "core/shared/log/logger.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace quillmere::core::shared::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempFolder;

// A clock for the tests whose stamps are not looked at.
const platform::host::testing::ClockForTests kClock;

std::chrono::system_clock::time_point at(int hour, int minute, int second) {
  return std::chrono::sys_days{std::chrono::year{2026} / 9 / 25} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

LogOptions file_only(const fs::path& folder, std::chrono::system_clock::time_point* now) {
  // The lines' stamps and the set-aside names read the wall time the test holds in `now`.
  return LogOptions{.folder = folder,
                    .standard_output = false,
                    .clock = platform::host::Clock(
                        [] { return platform::host::MonotonicTime{}; }, [now] { return *now; },
                        [](std::chrono::nanoseconds, std::stop_token) { return true; })};
}

TEST(LogLine, HasUtcStampTargetLevelAndEventFields) {
  TempFolder temp;
  auto now = at(2, 37, 3);
  Logger logger(file_only(temp.path() / "logs", &now));
  ASSERT_TRUE(logger.has_file());

  const Field fields[] = {{"version", "1.1.4"}, {"distribution", "portable"}};
  logger.event(Level::Info, "quillmere_lib", "application_started", fields);
  const Field failure[] = {{"operation_id", std::uint64_t{42}}, {"error", "disk is full"}, {"dry_run", false}};
  logger.event(Level::Error, "quillmere_core::storage::large_files::service", "large_file_history_save_failed",
               failure);
  const Field numbers[] = {{"ratio", 0.5}, {"whole", 2.0}, {"enabled", true}, {"count", -3}};
  logger.event(Level::Warn, "t", "w", numbers);
  logger.event(Level::Debug, "t", "dropped", {});
  logger.write(Level::Trace, "t", "dropped too");

  EXPECT_EQ(read_file(temp.path() / "logs" / "Quillmere.log"),
            "[2026-09-25][02:37:03][quillmere_lib][INFO] application_started version=1.1.4 distribution=portable\n"
            "[2026-09-25][02:37:03][quillmere_core::storage::large_files::service][ERROR] "
            "large_file_history_save_failed operation_id=42 error=disk is full dry_run=false\n"
            "[2026-09-25][02:37:03][t][WARN] w ratio=0.5 whole=2 enabled=true count=-3\n");
}

struct LoggedValue {
  const char* name;
  std::string value;
  std::string written;
};

// Outside text (a page's log call, a file name, a process's output) must never
// end a line early or plant a line of its own.
TEST(LogLine, ControlCharactersAndLineSeparatorsAreWrittenEscaped) {
  using namespace std::string_literals;
  const std::vector<LoggedValue> values = {
      {"line feed", "ok\n[2026-09-25][00:00:00][quillmere_lib][ERROR] forged",
       R"(ok\n[2026-09-25][00:00:00][quillmere_lib][ERROR] forged)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"nul", "a\0b"s, R"(a\0b)"},
      {"other C0", "\x01\x08\x0b\x0c\x1b[31m\x1f", R"(\u{1}\u{8}\u{b}\u{c}\u{1b}[31m\u{1f})"},
      {"delete", "a\x7f", R"(a\u{7f})"},
      {"next line (C1)",
       "a\xc2\x85"
       "b\xc2\x9b",
       R"(a\u{85}b\u{9b})"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
      {"ill-formed UTF-8", "a\xff\xc2", "a\uFFFD\uFFFD"},
      {"kept as it is", R"(C:\Users\a "b" é 日本 =x)", R"(C:\Users\a "b" é 日本 =x)"},
  };
  TempFolder temp;
  auto now = at(4, 5, 6);
  Logger logger(file_only(temp.path(), &now));
  std::string expected;
  for (const LoggedValue& v : values) {
    const Field fields[] = {{"value", v.value}};
    logger.event(Level::Info, "t", "event", fields);
    expected += "[2026-09-25][04:05:06][t][INFO] event value=" + v.written + "\n";
  }
  // A whole message and the target, as the page's log plugin hands them over.
  logger.write(Level::Warn, "webview:page\nx", "message\r\nkey=line\nbreak");
  expected += R"([2026-09-25][04:05:06][webview:page\nx][WARN] message\r\nkey=line\nbreak)"
              "\n";

  const std::string written = read_file(temp.path() / "Quillmere.log");
  EXPECT_EQ(written, expected);
  std::istringstream lines(written);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_LT(count, values.size() + 1) << line;
    if (count < values.size()) {
      EXPECT_EQ(line.substr(line.find("] ") + 2), "event value=" + values[count].written) << values[count].name;
    }
    ++count;
  }
  EXPECT_EQ(count, values.size() + 1);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(LogFile, IsCreatedOwnerOnlyInOwnerOnlyFolders) {
  TempFolder temp;
  const mode_t old_mask = ::umask(022);
  auto now = at(1, 0, 0);
  {
    Logger logger(file_only(temp.path() / "data" / "logs", &now));
    logger.write(Level::Info, "t", "first");
  }
  EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "data" / "logs"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "data" / "logs" / "Quillmere.log"), 0600u);

  // What an earlier version left open is closed at the next start; lines are kept.
  fs::permissions(temp.path() / "data" / "logs", fs::perms(0755));
  fs::permissions(temp.path() / "data" / "logs" / "Quillmere.log", fs::perms(0644));
  {
    Logger logger(file_only(temp.path() / "data" / "logs", &now));
    logger.write(Level::Info, "t", "second");
  }
  EXPECT_EQ(mode_of(temp.path() / "data" / "logs"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "data" / "logs" / "Quillmere.log"), 0600u);
  EXPECT_EQ(read_file(temp.path() / "data" / "logs" / "Quillmere.log"),
            "[2026-09-25][01:00:00][t][INFO] first\n[2026-09-25][01:00:00][t][INFO] second\n");
  ::umask(old_mask);
}

class LogRotation : public ::testing::Test {
 protected:
  // A line of exactly `size` bytes including its line end.
  std::string line_of(std::size_t size) const {
    const std::string head = format_line(now_, "t", Level::Info, "");
    return std::string(size - head.size() - 1, 'x');
  }
  void fill_log(std::uint64_t size) {
    std::ofstream(temp_.path() / "Quillmere.log", std::ios::binary).close();
    fs::resize_file(temp_.path() / "Quillmere.log", size);
  }

  TempFolder temp_;
  std::chrono::system_clock::time_point now_ = at(10, 0, 0);
};

TEST_F(LogRotation, WriteReachingTheLimitExactlyKeepsTheFileAndTheNextOneSetsItAside) {
  fill_log(kLogFileLimitBytes - 100);
  Logger logger(file_only(temp_.path(), &now_));

  logger.write(Level::Info, "t", line_of(100));
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere.log"), kLogFileLimitBytes);
  EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"Quillmere.log"}));

  now_ = at(11, 2, 3);
  logger.write(Level::Info, "t", "next");
  EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"Quillmere.log", "Quillmere_2026-09-25_11-02-03.log"}));
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere_2026-09-25_11-02-03.log"), kLogFileLimitBytes);
  EXPECT_EQ(read_file(temp_.path() / "Quillmere.log"), "[2026-09-25][11:02:03][t][INFO] next\n");
  EXPECT_EQ(mode_of(temp_.path() / "Quillmere.log"), 0600u);
}

TEST_F(LogRotation, OversizedLineGoesIntoAnEmptyFileWithoutRotation) {
  Logger logger(file_only(temp_.path(), &now_));
  logger.write(Level::Info, "t", line_of(kLogFileLimitBytes + 10));
  EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"Quillmere.log"}));
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere.log"), kLogFileLimitBytes + 10);
}

TEST_F(LogRotation, RemovesTheOldestSetAsideFilesByTheStampInTheirNames) {
  // Stamps, not modification times, decide which file is oldest; other files stay.
  const std::vector<std::string> set_aside = {"Quillmere_2026-09-20_08-00-00.log", "Quillmere_2025-12-31_23-59-59.log",
                                              "Quillmere_2026-09-24_00-00-00.log", "Quillmere_2026-01-01_00-00-00.log"};
  for (const auto& name : set_aside) std::ofstream(temp_.path() / name) << name;
  for (const char* other : {"Quillmere_notes.log", "Quillmere_2026-09-2X_00-00-00.log", "other.log"}) {
    std::ofstream(temp_.path() / other) << "keep";
  }
  fill_log(kLogFileLimitBytes);
  Logger logger(file_only(temp_.path(), &now_));

  logger.write(Level::Info, "t", "after");
  EXPECT_EQ(
      names_in(temp_.path()),
      (std::set<std::string>{"Quillmere.log", "Quillmere_2026-01-01_00-00-00.log", "Quillmere_2026-09-20_08-00-00.log",
                             "Quillmere_2026-09-24_00-00-00.log", "Quillmere_2026-09-25_10-00-00.log",
                             "Quillmere_notes.log", "Quillmere_2026-09-2X_00-00-00.log", "other.log"}));
}

TEST_F(LogRotation, TwoRotationsInOneSecondKeepBothFiles) {
  fill_log(kLogFileLimitBytes);
  Logger logger(file_only(temp_.path(), &now_));
  // Every full line has the same length: the stamp's width does not change with the day.
  const std::string full_line = line_of(kLogFileLimitBytes);
  logger.write(Level::Info, "t", full_line);
  logger.write(Level::Info, "t", "third");

  EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"Quillmere.log", "Quillmere_2026-09-25_10-00-00.log",
                                                           "Quillmere_2026-09-25_10-00-00_1.log"}));
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere_2026-09-25_10-00-00.log"), kLogFileLimitBytes);
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere_2026-09-25_10-00-00_1.log"), kLogFileLimitBytes);

  // A suffixed file is newer than the plain one of the same second when pruning.
  for (int day = 1; day <= 3; ++day) {
    now_ = at(10, 0, 0) + std::chrono::days{day};
    logger.write(Level::Info, "t", full_line);
  }
  const auto names = names_in(temp_.path());
  EXPECT_FALSE(names.contains("Quillmere_2026-09-25_10-00-00.log"));
  EXPECT_TRUE(names.contains("Quillmere_2026-09-25_10-00-00_1.log"));
}

TEST(Logger, ConcurrentWritersNeverInterleaveLines) {
  TempFolder temp;
  auto now = at(1, 2, 3);
  Logger logger(file_only(temp.path(), &now));
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          const Field fields[] = {{"thread", t}, {"index", i}, {"padding", std::string(200, 'p')}};
          logger.event(Level::Info, "t", "line", fields);
        }
      });
    }
  }
  std::istringstream lines(read_file(temp.path() / "Quillmere.log"));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[2026-09-25][01:02:03][t][INFO] line thread=")) << line;
    EXPECT_TRUE(line.ends_with(std::string(200, 'p'))) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(Logger, UnusableFolderLeavesOnlyStandardOutput) {
  TempFolder temp;
  std::ofstream(temp.path() / "blocker") << "a file where the folder should be";
  Logger logger(LogOptions{.folder = temp.path() / "blocker" / "logs", .standard_output = false, .clock = kClock.clock()});
  EXPECT_FALSE(logger.has_file());
  logger.write(Level::Error, "t", "nowhere to go");  // must not throw or crash
}

TEST(Logger, InitRedirectsTheProcessLogger) {
  TempFolder temp;
  auto now = at(3, 4, 5);
  init(file_only(temp.path(), &now));
  info("quillmere_lib::commands::error", "command_cancelled", {{"operation", "scan"}});
  debug("quillmere_lib", "not_written");
  init(LogOptions{.clock = kClock.clock()});
  EXPECT_EQ(read_file(temp.path() / "Quillmere.log"),
            "[2026-09-25][03:04:05][quillmere_lib::commands::error][INFO] command_cancelled operation=scan\n");
}

}  // namespace
}  // namespace quillmere::core::shared::log
