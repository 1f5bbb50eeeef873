#include "core/shared/log/logger.h"

#include <gtest/gtest.h>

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

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmere-log-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  return LogOptions{.folder = folder, .standard_output = false, .clock = [now] { return *now; }};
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

TEST(LogLine, QuotedFormsEscapeBackslashesQuotesAndControls) {
  EXPECT_EQ(debug_quoted(R"(C:\Users\a "b")"), R"("C:\\Users\\a \"b\"")");
  EXPECT_EQ(debug_quoted("line\nnext\ttab\x01"), R"("line\nnext\ttab\u{1}")");
  const std::vector<std::string> paths = {"/a b", "/c\"d"};
  EXPECT_EQ(debug_quoted_list(paths), R"(["/a b", "/c\"d"])");
  EXPECT_EQ(debug_quoted_list({}), "[]");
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
  logger.write(Level::Info, "t", line_of(kLogFileLimitBytes));
  logger.write(Level::Info, "t", "third");

  EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"Quillmere.log", "Quillmere_2026-09-25_10-00-00.log",
                                                           "Quillmere_2026-09-25_10-00-00_1.log"}));
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere_2026-09-25_10-00-00.log"), kLogFileLimitBytes);
  EXPECT_EQ(fs::file_size(temp_.path() / "Quillmere_2026-09-25_10-00-00_1.log"), kLogFileLimitBytes);

  // A suffixed file is newer than the plain one of the same second when pruning.
  for (int day = 1; day <= 3; ++day) {
    now_ = at(10, 0, 0) + std::chrono::days{day};
    logger.write(Level::Info, "t", line_of(kLogFileLimitBytes));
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
  Logger logger(LogOptions{.folder = temp.path() / "blocker" / "logs", .standard_output = false, .clock = {}});
  EXPECT_FALSE(logger.has_file());
  logger.write(Level::Error, "t", "nowhere to go");  // must not throw or crash
}

TEST(Logger, InitRedirectsTheProcessLogger) {
  TempFolder temp;
  auto now = at(3, 4, 5);
  init(file_only(temp.path(), &now));
  info("quillmere_lib::commands::error", "command_cancelled", {{"operation", "scan"}});
  debug("quillmere_lib", "not_written");
  init(LogOptions{});
  EXPECT_EQ(read_file(temp.path() / "Quillmere.log"),
            "[2026-09-25][03:04:05][quillmere_lib::commands::error][INFO] command_cancelled operation=scan\n");
}

}  // namespace
}  // namespace quillmere::core::shared::log
