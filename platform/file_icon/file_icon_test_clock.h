#pragma once

// A test's clock for the icon caches. The caches judge their files' times against the program's
// wall time, and the files a test writes carry the file system's time, so the test's wall time is
// taken from a file it writes, an hour on: every file the test writes afterwards is then recent
// and none lies ahead, whatever the machine's date.

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/host/clock_for_tests.h"

namespace quillmere::platform::file_icon::testing {

inline host::testing::ClockForTests clock_past_file_times(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto probe = folder / ".clock-probe";
  std::ofstream(probe).put('x');
  const auto written = std::filesystem::last_write_time(probe);
  std::filesystem::remove(probe);
  return host::testing::ClockForTests(
      host::as_wall_time(written) + std::chrono::hours(1));
}

}  // namespace quillmere::platform::file_icon::testing
