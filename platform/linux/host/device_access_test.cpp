#include "platform/host/device_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/fake_clock.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(DeviceProbeJudgementTest, JudgesConcurrencyByRateAndKeepsOnlyVerdictsOfTheDevice) {
  struct Case {
    const char* name;
    DeviceProbeTimings timings;
    DeviceAccess access;
    std::string_view reason;
    bool lasting;
  };
  const Case cases[] = {
      // A spinning disk: 20 reads in 150 ms alone, 22 with four readers.
      {"seek bound", {20, 150 * kMs, 22, 150 * kMs, 4}, DeviceAccess::SeekBound, "no_concurrent_gain", true},
      // Just under and at the gain the rule asks for.
      {"gain 1.49", {100, 100 * kMs, 149, 100 * kMs, 4}, DeviceAccess::SeekBound, "no_concurrent_gain", true},
      {"gain 1.5", {100, 100 * kMs, 150, 100 * kMs, 4}, DeviceAccess::Concurrent, "concurrent_gain", true},
      // A virtual disk reporting itself rotational: 4.4 times the reads with more readers,
      // counted over unequal phases (the concurrent side ran out of sample early).
      {"virtual disk", {40, 150 * kMs, 44, 37'500'000, 4}, DeviceAccess::Concurrent, "concurrent_gain", true},
      // A virtual disk on solid storage calling itself rotational: 50 µs a read alone, little
      // gained by four readers, no head to move; just above the bound, a seek decides again.
      {"seek free", {1600, 80 * kMs, 1840, 80 * kMs, 4}, DeviceAccess::Concurrent, "seek_free", true},
      {"seek free bound", {160, 80 * kMs, 161, 80 * kMs, 4}, DeviceAccess::SeekBound, "no_concurrent_gain", true},
      {"under the bound", {161, 80 * kMs, 161, 80 * kMs, 4}, DeviceAccess::Concurrent, "seek_free", true},
      // Reads of 10 µs are memory: parallel for this scan, probed again next time.
      {"cached", {48, 480'000, 48, 400'000, 4}, DeviceAccess::Concurrent, "cached", false},
      {"cached even without gain", {48, 480'000, 48, 2 * kMs, 4}, DeviceAccess::Concurrent, "cached", false},
      // The one reader alone, answered from memory: the four were never started.
      {"cached, one side", {48, 480'000, 0, 0, 4}, DeviceAccess::Concurrent, "cached", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = judge_device_probe(c.timings);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->access, c.access);
    EXPECT_EQ(verdict->reason, c.reason);
    EXPECT_EQ(verdict->lasting, c.lasting);
  }
  const auto rated = judge_device_probe({20, 100 * kMs, 60, 100 * kMs, 4});
  ASSERT_TRUE(rated.has_value());
  EXPECT_EQ(rated->serial_reads_per_second, 200u);
  EXPECT_EQ(rated->concurrent_reads_per_second, 600u);
}

TEST(DeviceProbeJudgementTest, NoVerdictWithoutReadsOnBothSides) {
  EXPECT_FALSE(judge_device_probe({}).has_value());
  EXPECT_FALSE(judge_device_probe({20, 5 * kMs, 0, 150 * kMs, 4}).has_value());
  EXPECT_FALSE(judge_device_probe({0, 150 * kMs, 20, 5 * kMs, 4}).has_value());
  // Six reads a side: too few for a rate, however far apart the two look.
  EXPECT_FALSE(judge_device_probe({6, 60 * kMs, 6, 2 * kMs, 4}).has_value());
  EXPECT_TRUE(judge_device_probe({kMinimumProbeReads, 60 * kMs, kMinimumProbeReads, 2 * kMs, 4}).has_value());
}

TEST(DeviceProbeTest, ReadsASampleInsideTheRootAndKeepsALastingVerdictPerDevice) {
  test_support::TempFolder folder("quillmere-device-probe");
  std::filesystem::create_directory(folder.path() / "empty");
  folder.write("lone-file", "content");
  // Every read of an entry takes a millisecond of the probe's clock.
  const test_support::FakeSteadyClock clock;
  DeviceAccessMemory memory(clock.stepping_function(std::chrono::milliseconds(1)));
  // Nothing to sample: no verdict, and nothing kept for the device.
  EXPECT_FALSE(memory.probe(folder.path() / "empty").has_value());
  EXPECT_FALSE(memory.probe(folder.path() / "missing").has_value());
  EXPECT_FALSE(memory.probe(folder.path() / "lone-file").has_value());

  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 4; ++f) {
      folder.write("tree/d" + std::to_string(d) + "/sub/f" + std::to_string(f), std::string(9000, 'q'));
    }
    folder.write("tree/f" + std::to_string(d), "content");
  }
  const auto verdict = memory.probe(folder.path() / "tree");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_GE(verdict->timings.serial_reads, kMinimumProbeReads);
  // One reader answered from memory decides alone; the four are not started.
  if (verdict->reason == "cached") {
    EXPECT_EQ(verdict->timings.concurrent_reads, 0u);
  } else {
    EXPECT_GE(verdict->timings.concurrent_reads, kMinimumProbeReads);
  }
  EXPECT_EQ(verdict->timings.readers, 4u);

  // A verdict of the device answers for every folder on it, without reading; one of memory
  // (a cached sample) holds for that scan only.
  const auto again = memory.probe(folder.path() / "empty");
  if (verdict->lasting) {
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->access, verdict->access);
    EXPECT_EQ(again->timings.serial_reads, verdict->timings.serial_reads);
  } else {
    EXPECT_FALSE(again.has_value());
  }
  // Without the memory every probe reads.
  EXPECT_FALSE(
      probe_device_access(folder.path() / "empty", clock.stepping_function(std::chrono::milliseconds(1))).has_value());
}

// The probe times its sample and phases on the clock it is handed, never the machine's: reads that
// each take a millisecond of that clock are a device's, and four readers sharing it gain nothing;
// reads of 20 µs are memory's, whatever the disk under the test answers.
TEST(DeviceProbeTest, TimesItsPhasesOnTheClockItIsHanded) {
  test_support::TempFolder folder("quillmere-device-probe-clock");
  for (int d = 0; d < 10; ++d) {
    folder.write("tree/d" + std::to_string(d) + "/f", std::string(9000, 'q'));
    folder.write("tree/f" + std::to_string(d), "content");
  }
  struct Case {
    const char* name;
    std::chrono::nanoseconds per_read;
    DeviceAccess access;
    std::string_view reason;
    bool lasting;
  };
  const Case cases[] = {
      {"a millisecond a read", std::chrono::milliseconds(1), DeviceAccess::SeekBound, "no_concurrent_gain", true},
      {"20 µs a read", std::chrono::microseconds(20), DeviceAccess::Concurrent, "cached", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe reads the clock once per read of an entry.
    const test_support::FakeSteadyClock clock;
    DeviceAccessMemory memory(clock.stepping_function(c.per_read));
    const auto verdict = memory.probe(folder.path() / "tree");
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->access, c.access);
    EXPECT_EQ(verdict->reason, c.reason);
    EXPECT_EQ(verdict->lasting, c.lasting);
    EXPECT_GE(verdict->timings.serial_reads, kMinimumProbeReads);
  }
}

}  // namespace
}  // namespace quillmere::platform::host
