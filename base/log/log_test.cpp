#include "base/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support/log_capture.h"

namespace quillmere::base::log {
namespace {

TEST(LogFrontEnd, EveryLayersLinesReachTheOneInstalledSinkUpToItsLevel) {
  std::vector<std::string> outer;
  const InstalledSink before =
      set_sink([&](Level, std::string_view target,
                   std::string_view message) { outer.push_back(std::string(target) + " " + std::string(message)); },
               Level::Info);
  {
    test_support::LogCapture capture(Level::Debug);
    info("quillmere_core::t", "scan_started", {{"root", "/a b"}, {"depth", 3}, {"dry_run", false}});
    write(Level::Warn, "quillmere_desktop::t", "a whole message");
    debug("quillmere_platform::t", "detail");
    write(Level::Trace, "t", "more detailed than the capture keeps");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "quillmere_core::t");
    EXPECT_EQ(lines[0].message, "scan_started root=/a b depth=3 dry_run=false");
    EXPECT_EQ(lines[1].message, "a whole message");
    EXPECT_EQ(lines[2].level, Level::Debug);
  }
  // The capture gives the sink back; that one keeps Info and above only.
  info("t", "after");
  debug("t", "dropped");
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  set_sink(before);
  EXPECT_EQ(outer, (std::vector<std::string>{"t after"}));
}

TEST(LogFrontEnd, CaptureWaitsForALineFromAnotherThread) {
  test_support::LogCapture capture;
  std::jthread writer([] { info("t", "finished", {{"id", 7}}); });
  EXPECT_TRUE(capture.wait_for([](const test_support::CapturedLine& line) { return line.message == "finished id=7"; }));
  EXPECT_EQ(capture.events("finished").size(), 1u);
}

TEST(LogText, QuotedFormsEscapeBackslashesQuotesAndControls) {
  EXPECT_EQ(debug_quoted(R"(C:\Users\a "b")"), R"("C:\\Users\\a \"b\"")");
  EXPECT_EQ(debug_quoted("line\nnext\ttab\x01\r\x7f"), R"("line\nnext\ttab\u{1}\r\u{7f}")");
  EXPECT_EQ(debug_quoted(std::string_view("a\0b", 3)), R"("a\0b")");
  const std::vector<std::string> paths = {"/a b", "/c\"d"};
  EXPECT_EQ(debug_quoted_list(paths), R"(["/a b", "/c\"d"])");
  EXPECT_EQ(debug_quoted_list({}), "[]");
}

}  // namespace
}  // namespace quillmere::base::log
