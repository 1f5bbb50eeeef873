#include "test_support/death_test_style.h"

#include <filesystem>
#include <iterator>
#include <system_error>

namespace quillmere::test_support {

const char* death_test_style() {
  std::error_code error;
  const std::filesystem::directory_iterator tasks("/proc/self/task", error);
  // Unknown counts as threaded: re-running the binary is always safe.
  if (error) return "threadsafe";
  return std::distance(tasks, std::filesystem::directory_iterator()) == 1 ? "fast" : "threadsafe";
}

}  // namespace quillmere::test_support
