#include "platform/host/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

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
