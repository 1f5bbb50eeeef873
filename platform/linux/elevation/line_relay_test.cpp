#include "platform/elevation/line_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::platform::elevation {
namespace {

// What a relay handed on, and whether the source's last line came.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void add(std::string_view source, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(source) + "|" + std::string(line));
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::patience(), [&] { return lines.size() >= count; });
  }
};

// Writes `bytes` into a pipe the relay reads as `source`, then closes it.
void feed(LineRelay& relay, std::string_view source, const std::string& bytes) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  relay.add(std::string(source), host::UniqueDescriptor(ends[0]));
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t written = ::write(ends[1], rest.data(), rest.size());
    ASSERT_GT(written, 0);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(ends[1]);
}

TEST(LineRelay, HandsOnWholeLinesCutToTheirBoundAndEachSourcesShare) {
  Received received;
  auto relay = LineRelay::start("relay-test", [&](std::string_view source, std::string_view line) {
    received.add(source, line);
  }, 8);
  ASSERT_TRUE(relay) << relay.error().diagnostic;
  // Overlong lines keep their first bytes only; a last line without an end is a line; an empty
  // line stays one.
  feed(**relay, "startup", "short\n0123456789abcdef\n\nno end");
  ASSERT_TRUE(received.wait_for(4));
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.lines,
              (std::vector<std::string>{"startup|short", "startup|01234567", "startup|", "startup|no end"}));
    received.lines.clear();
  }

  std::string many;
  for (std::size_t i = 0; i < kRelayLinesPerSource + 50; ++i) many += "x\n";
  feed(**relay, "maintenance", many);
  ASSERT_TRUE(received.wait_for(kRelayLinesPerSource + 1));
  relay->reset();
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.lines.size(), kRelayLinesPerSource + 1);
  EXPECT_EQ(received.lines.back(), "maintenance|" + std::string(kRelayDroppedLine));
}

TEST(LineRelay, ARelayedLineKeepsItsOriginAndLevelAndNamesItsHelper) {
  struct Case {
    std::string_view text;
    std::string expected;  // as the log file would have it, without its time stamp
  };
  const std::vector<Case> cases = {
      {"helper:startup [2026-12-29][18:40:00][quillmere_platform::windows::startup::advanced][INFO] "
       "windows_advanced_startup_removed kind=browser_helper_object verified=true",
       "[quillmere_platform::windows::startup::advanced][INFO] windows_advanced_startup_removed "
       "kind=browser_helper_object verified=true helper=startup\n"},
      {"helper:maintenance [2026-12-29][18:40:00][t][WARN] step failed",
       "[t][WARN] step failed helper=maintenance\n"},
      // The runtime's or a tool's own words, and the broker's unmarked lines.
      {"helper:disk_cleanup ==123== ERROR: AddressSanitizer",
       "[quillmere_platform::elevation][WARN] elevated_helper_output helper=disk_cleanup "
       "line===123== ERROR: AddressSanitizer\n"},
      {"[2026-12-29][18:40:00][quillmere_platform::elevation][INFO] broker started",
       "[quillmere_platform::elevation][INFO] broker started helper=broker\n"},
      // A mark whose name is not a name is no mark.
      {"helper:Start-Up x", "[quillmere_platform::elevation][WARN] elevated_helper_output helper=broker "
                            "line=helper:Start-Up x\n"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    const auto relayed = parse_relayed_helper_line(c.text);
    log_relayed_line(relayed ? relayed->helper : "broker", relayed ? relayed->line : c.text);
    EXPECT_EQ(log.text(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::platform::elevation
