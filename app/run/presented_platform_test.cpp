#include "app/run/presented_platform.h"

#include <gtest/gtest.h>

namespace quillmere::app::run {
namespace {

TEST(PresentedPlatform, OnlyTheSwitchValueWindowsPresentsWindows) {
  const struct {
    const char* value;
    std::optional<std::string_view> platform;
  } cases[] = {
      {nullptr, "linux"}, {"", "linux"},    {"linux", "linux"}, {"windows", "windows"},
      {"Windows", {}},    {"windows ", {}}, {"macos", {}},      {"1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presented_platform(c.value), c.platform) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace quillmere::app::run
