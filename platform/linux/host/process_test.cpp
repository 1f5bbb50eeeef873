#include "platform/host/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::host {
namespace {

using namespace std::chrono_literals;

TEST(StartUnattended, StartsTheProgramFoundOnThePathWithItsArguments) {
  test_support::TempFolder folder;
  const auto fifo = folder.path() / "said";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A name without a slash is looked up on PATH; the arguments arrive as given, blanks included.
  auto started = start_unattended("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "two words", fifo.string()});
  ASSERT_TRUE(started) << started.error().message;
  // Opening the pipe blocks until the started program opens it to write.
  std::ifstream in(fifo);
  const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(said, "two words");
}

// An opener that fails at once is seen failing; one that keeps running (the
// opened program) is left to run and answers nothing. The watch is on the clock: one that stands
// still leaves the end to the program, one a second further at every look ends the watch at once.
TEST(StartUnattended, AWatchedProgramReportsHowItEndedWithinTheWatch) {
  const testing::ClockForTests still;
  auto failed = start_unattended_watched("sh", {"-c", "exit 4"}, test_support::patience(), still.clock());
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(*failed, std::optional<int>(4));
  auto succeeded = start_unattended_watched("true", {}, test_support::patience(), still.clock());
  ASSERT_TRUE(succeeded) << succeeded.error().message;
  EXPECT_EQ(*succeeded, std::optional<int>(0));
  // A program that runs until the test lets it end: it reads a pipe nobody writes to yet.
  const test_support::TempFolder folder;
  const auto pipe = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto running = start_unattended_watched("sh", {"-c", "exec cat < '" + pipe.string() + "' > /dev/null"},
                                          std::chrono::milliseconds(100), testing::clock_stepping_by(1s));
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(*running, std::nullopt);
  // Opening the pipe's other end and closing it ends the program.
  if (const int writer = ::open(pipe.c_str(), O_WRONLY); writer >= 0) ::close(writer);
  auto missing = start_unattended_watched("quillmere-no-such-program", {}, test_support::patience(), still.clock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, error::IoErrorKind::NotFound);
}

TEST(StartUnattended, AProgramThatCannotBeStartedIsAnError) {
  test_support::TempFolder folder;
  const auto not_executable = folder.write("plain.txt", "not a program");
  struct Case {
    const char* what;
    std::string program;
    error::IoErrorKind kind;
  };
  const Case cases[] = {
      {"missing path", (folder.path() / "absent").string(), error::IoErrorKind::NotFound},
      {"name on no PATH folder", "quillmere-no-such-program", error::IoErrorKind::NotFound},
      {"file without execute permission", not_executable.string(), error::IoErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = start_unattended(c.program, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace quillmere::platform::host
