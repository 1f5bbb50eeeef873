#include "core/cleanup/rust_toolchain_pins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::cleaners {
namespace {

using test_support::LogCapture;
using test_support::TempFolder;
namespace fs = std::filesystem;

// Stands still: the time a resolution logs is the clock's, not the machine's.
const platform::host::Clock kClock = platform::host::testing::ClockForTests{}.clock();

TEST(RustToolchainPin, ReadsTheChannelOfOneFolder) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::expected<std::optional<std::string>, RustToolchainPinError> expected;
  };
  using Pin = std::optional<std::string>;
  const std::vector<Row> rows = {
      {"nothing", {}, Pin()},
      {"table",
       {{"rust-toolchain.toml", "[toolchain]\nchannel = \"  1.79.0 \"\ncomponents = [\"clippy\"]\n"}},
       Pin("1.79.0")},
      {"array", {{"rust-toolchain.toml", "toolchain = [\"nightly-2024-05-01\", \"x\"]\n"}}, Pin("nightly-2024-05-01")},
      {"toml wins over the older file",
       {{"rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n"}, {"rust-toolchain", "beta\n"}},
       Pin("stable")},
      {"toml without channel hides the older file",
       {{"rust-toolchain.toml", "[toolchain]\nprofile = \"minimal\"\n"}, {"rust-toolchain", "beta\n"}},
       Pin()},
      {"blank channel", {{"rust-toolchain.toml", "[toolchain]\nchannel = \"  \"\n"}}, Pin()},
      {"older file skips blanks and comments",
       {{"rust-toolchain", "\r\n  # pinned\r\n\t1.70.0 \r\nbeta\n"}},
       Pin("1.70.0")},
      {"older file of comments", {{"rust-toolchain", "# a\n\n#b"}}, Pin()},
      {"not toml", {{"rust-toolchain.toml", "[toolchain\n"}}, std::unexpected(RustToolchainPinError::InvalidFile)},
      {"channel not text",
       {{"rust-toolchain.toml", "[toolchain]\nchannel = 1\n"}},
       std::unexpected(RustToolchainPinError::InvalidFile)},
      {"empty array",
       {{"rust-toolchain.toml", "toolchain = []\n"}},
       std::unexpected(RustToolchainPinError::InvalidFile)},
      {"not utf-8", {{"rust-toolchain", "\xff\xfe"}}, std::unexpected(RustToolchainPinError::UnreadableFile)},
      {"a folder in the way", {{"rust-toolchain.toml/x", ""}}, std::unexpected(RustToolchainPinError::UnreadableFile)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    for (const auto& [name, content] : row.files) folder.write(name, content);
    EXPECT_EQ(read_rust_toolchain_pin(folder.path()), row.expected);
  }
}

TEST(RustToolchainPins, WalksUpToTheFirstPinAndSharesParents) {
  TempFolder folder;
  folder.write("work/rust-toolchain", "1.75.0\n");
  folder.write("work/a/src/main.rs", "");
  folder.write("work/b/README", "");
  folder.write("work/c/rust-toolchain.toml", "[toolchain]\ncomponents = []\n");  // no channel: keep looking
  folder.write("other/rust-toolchain.toml", "[toolchain]\nchannel = \"nightly\"\n");
  const std::vector<fs::path> indexed = {folder.path() / "work/a", folder.path() / "other"};
  const std::vector<std::string> configured = {(folder.path() / "work/b").string(), (folder.path() / "work/c").string(),
                                               (folder.path() / "work/a").string()};
  LogCapture log;
  const auto pins = resolve_rust_toolchain_pins(indexed, configured, kClock);
  ASSERT_TRUE(pins.has_value());
  EXPECT_EQ(*pins, (std::set<std::string>{"1.75.0", "nightly"}));
  // work/a, work/b, work/c, work (read once though three projects share it), other.
  ASSERT_EQ(log.events("rust_toolchain_project_configs_resolved").size(), 1U);
  EXPECT_NE(log.events("rust_toolchain_project_configs_resolved")[0].find(
                "root_count=4 inspected_directory_count=5 protected_channel_count=2"),
            std::string::npos);
  const auto loaded = log.events("rust_toolchain_project_context_loaded");
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_TRUE(
      loaded[0].starts_with("rust_toolchain_project_context_loaded root_count=4 protected_channel_count=2 "
                            "elapsed_ms=0"))
      << loaded[0];
}

TEST(RustToolchainPins, RefusesWhatCouldHideAPin) {
  TempFolder folder;
  EXPECT_EQ(resolve_rust_toolchain_pins({}, std::vector<std::string>{"relative/project"}, kClock),
            std::unexpected(RustToolchainPinError::RelativeRoot));

  folder.write("bad/rust-toolchain.toml", "channel = ");
  folder.write("bad/project/x", "");
  EXPECT_EQ(resolve_rust_toolchain_pins({}, std::vector<std::string>{(folder.path() / "bad/project").string()}, kClock),
            std::unexpected(RustToolchainPinError::InvalidFile));

  // The walk stops at the system root within the limit for a shallow tree, and refuses a deep one.
  fs::path shallow = folder.path();
  for (int i = 0; i < 60 - static_cast<int>(std::distance(folder.path().begin(), folder.path().end())); ++i) {
    shallow /= "s";
  }
  fs::create_directories(shallow);
  EXPECT_TRUE(resolve_rust_toolchain_pins(std::vector<fs::path>{shallow}, {}, kClock).has_value());
  fs::path deep = folder.path();
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  LogCapture log;
  EXPECT_EQ(resolve_rust_toolchain_pins(std::vector<fs::path>{deep}, {}, kClock),
            std::unexpected(RustToolchainPinError::AncestorLimitReached));
  EXPECT_EQ(log.events("rust_toolchain_project_ancestor_limit_reached"),
            std::vector<std::string>{"rust_toolchain_project_ancestor_limit_reached max_ancestors=64"});
}

}  // namespace
}  // namespace quillmere::core::cleanup::cleaners
