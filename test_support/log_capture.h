#pragma once

// Takes the process log's sink for the life of a test and keeps every line it is given, so a
// test reads what was logged without a log file; the earlier sink comes back at scope end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "test_support/waiting.h"

namespace quillmere::test_support {

struct CapturedLine {
  base::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Keeps lines up to `most_detailed` (all of them by default, debug and trace among them).
  explicit LogCapture(base::log::Level most_detailed = base::log::Level::Trace);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  [[nodiscard]] std::vector<CapturedLine> lines() const;
  // Forgets the lines kept so far, so a step of a test reads only its own.
  void clear();
  // The messages alone, in the order written.
  [[nodiscard]] std::vector<std::string> messages() const;
  // The lines as the log file has them, without their time stamps: "[target][LEVEL] message\n" each.
  [[nodiscard]] std::string text() const;
  // The messages that begin with `event` followed by a blank or the end.
  [[nodiscard]] std::vector<std::string> events(std::string_view event) const;

  // Waits until some line satisfies `matches`, for at most `timeout` (the run's patience unless a
  // test takes a window of its own); answers whether one did. For lines written by another thread:
  // no polling sleep in the test.
  bool wait_for(const std::function<bool(const CapturedLine&)>& matches,
                std::chrono::milliseconds timeout = patience()) const;

 private:
  // Owned with the installed sink: a thread that took the sink just before this capture ended
  // still writes into live lines, never into a capture that is gone.
  struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CapturedLine> lines;
  };
  std::shared_ptr<Lines> kept_ = std::make_shared<Lines>();
  base::log::InstalledSink previous_;
};

}  // namespace quillmere::test_support
