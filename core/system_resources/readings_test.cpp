#include "core/system_resources/readings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/shared/processes/application_quit.h"
#include "core/system_resources/memory_summary.h"
#include "core/system_resources/sampling_loop.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::core::system_resources {
namespace {

using sources::CpuSystemTimes;
using sources::NativeDiskActivity;
using sources::NativeNetworkInterface;
using S = MetricReadingStatus;

TEST(ReadingsTest, ProcessorPercentagesComeFromComparableCounterPairs) {
  struct Step {
    std::uint64_t mono;
    sources::CpuSourceReading reading;
    std::variant<double, CpuSampleRejection> expected;
  };
  const Step steps[] = {
      {0, CpuSystemTimes{1000, 5000}, CpuSampleRejection::FirstSample},
      {99, CpuSystemTimes{1010, 5010}, CpuSampleRejection::InvalidInterval},  // becomes the baseline
      {1099, CpuSystemTimes{1310, 5710}, 30.0},
      {2099, CpuSystemTimes{1310, 5710}, CpuSampleRejection::NoProgress},
      {3099, CpuSystemTimes{5, 7}, CpuSampleRejection::CounterReset},  // counters wrapped or reset
      {4099, CpuSystemTimes{105, 107}, 50.0},                          // the reset sample was kept as baseline
      {9100, CpuSystemTimes{205, 207}, CpuSampleRejection::InvalidInterval},
      {0, sources::CpuPercent{100.0, 5000}, 100.0},
      {0, sources::CpuPercent{50.0, 5001}, CpuSampleRejection::InvalidInterval},
      {0, sources::CpuPercent{100.0001, 100}, CpuSampleRejection::InvalidValue},
      {0, sources::CpuPercent{std::nan(""), 100}, CpuSampleRejection::InvalidValue},
      {0, sources::CpuBaseline{}, CpuSampleRejection::FirstSample},
  };
  std::optional<CpuCounterBaseline> baseline;
  for (const auto& step : steps) {
    const auto outcome = validate_percentage_sample(baseline, step.reading, step.mono);
    ASSERT_EQ(outcome.index(), step.expected.index()) << "at " << step.mono;
    if (outcome.index() == 0)
      EXPECT_DOUBLE_EQ(std::get<double>(outcome), std::get<double>(step.expected));
    else
      EXPECT_EQ(std::get<1>(outcome), std::get<1>(step.expected)) << "at " << step.mono;
  }
}

NativeNetworkInterface nic(std::string id, bool connected, bool physical, std::optional<std::uint32_t> metric,
                           std::uint64_t rx = 0, std::uint64_t tx = 0) {
  NativeNetworkInterface item;
  item.id = id;
  item.name = id;
  item.connected = connected;
  item.physical = physical;
  item.default_route_metric = metric;
  if (connected) item.counters = sources::NetworkCounters{rx, tx};
  return item;
}

TEST(ReadingsTest, InterfaceSelectionFollowsManualThenRouteThenPhysicalFallback) {
  struct Case {
    std::vector<NativeNetworkInterface> list;
    std::optional<std::string> configured;
    std::optional<std::string> previous;
    std::optional<std::string> chosen;
    NetworkSelectionReason reason;
  };
  const Case cases[] = {
      {{nic("eth0", false, true, 5)}, "eth0", {}, "eth0", NetworkSelectionReason::manual},
      {{nic("eth0", true, true, 5)}, "wlan9", {}, {}, NetworkSelectionReason::disconnected},
      {{nic("eth10", true, true, 100), nic("eth1", true, true, 100)},
       {},
       {},
       "eth1",
       NetworkSelectionReason::defaultRoute},
      {{nic("wlan0", true, true, 600), nic("eth0", true, true, 100)},
       {},
       {},
       "eth0",
       NetworkSelectionReason::defaultRoute},
      {{nic("docker0", true, false, 1), nic("eth0", true, true, {})},
       {},
       {},
       "eth0",
       NetworkSelectionReason::physicalFallback},
      {{nic("eth0", true, true, {}), nic("wlan0", true, true, {})},
       {},
       "wlan0",
       "wlan0",
       NetworkSelectionReason::physicalFallback},
      {{nic("lo", true, false, {})}, {}, {}, {}, NetworkSelectionReason::disconnected},
  };
  for (const auto& c : cases) {
    const auto choice = select_network_interface(c.list, c.configured, c.previous);
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(choice.chosen ? std::optional<std::string>(choice.chosen->id) : std::nullopt, c.chosen);
  }
}

TEST(ReadingsTest, NetworkRatesRestartWhenTheInterfaceChangesOrVanishes) {
  ResourceReadings readings;
  std::vector<NativeNetworkInterface> list{nic("eth0", true, true, 100, 1000, 2000)};
  readings.apply_network_counters(list, {}, 0, 10'000);
  EXPECT_EQ(readings.reading().network.status, S::loading);
  list[0].counters = sources::NetworkCounters{3000, 2500};
  readings.apply_network_counters(list, {}, 1000, 11'000);
  ASSERT_TRUE(readings.reading().network.value.has_value());
  EXPECT_DOUBLE_EQ(readings.reading().network.value->received_bytes_per_second, 2000.0);
  EXPECT_DOUBLE_EQ(readings.reading().network.value->transmitted_bytes_per_second, 500.0);

  // wlan0 appears with a better route: history and value start over.
  list.push_back(nic("wlan0", true, true, 50, 10, 10));
  readings.apply_network_counters(list, {}, 2000, 12'000);
  EXPECT_EQ(readings.reading().network.status, S::loading);
  EXPECT_FALSE(readings.reading().network.value.has_value());
  EXPECT_EQ(readings.reading().interfaces.size(), 2u);
  list[1].counters = sources::NetworkCounters{1010, 10};
  readings.apply_network_counters(list, {}, 2500, 12'500);
  EXPECT_DOUBLE_EQ(readings.reading().network.value->received_bytes_per_second, 2000.0);

  // A counter that wrapped gives no rate and keeps the status until it is too old.
  list[1].counters = sources::NetworkCounters{5, 10};
  readings.apply_network_counters(list, {}, 3500, 13'500);
  EXPECT_EQ(readings.reading().network.status, S::ready);

  // Every interface vanished.
  readings.apply_network_counters({}, {}, 4500, 14'500);
  EXPECT_EQ(readings.reading().network.status, S::disconnected);
  EXPECT_TRUE(readings.reading().interfaces.empty());
  EXPECT_TRUE(readings.reading().network.value.has_value());  // the last value stays with its age
}

TEST(ReadingsTest, DiskRatesNeedTheSameDisksTwice) {
  ResourceReadings readings;
  const auto disks = [](std::vector<NativeDiskActivity> list) { return list; };
  readings.apply_disk_io_counters(disks({{"sda", 0, 0}, {"nvme0n1", 0, 0}}), 0, 1000);
  readings.apply_disk_io_counters(disks({{"sda", 1000, 2000}, {"nvme0n1", 1000, 0}}), 1000, 2000);
  ASSERT_TRUE(readings.reading().disk_io.value.has_value());
  EXPECT_DOUBLE_EQ(readings.reading().disk_io.value->read_bytes_per_second, 2000.0);
  EXPECT_DOUBLE_EQ(readings.reading().disk_io.value->written_bytes_per_second, 2000.0);
  // A disk removed: no rate from this pair, but a rate from the next.
  readings.apply_disk_io_counters(disks({{"sda", 2000, 2000}}), 2000, 3000);
  EXPECT_EQ(readings.reading().disk_io.sampled_at_ms, 2000u);
  readings.apply_disk_io_counters(disks({{"sda", 2500, 2000}}), 3000, 4000);
  EXPECT_DOUBLE_EQ(readings.reading().disk_io.value->read_bytes_per_second, 500.0);
  EXPECT_EQ(readings.reading().disk_io.sampled_at_ms, 4000u);
}

TEST(ReadingsTest, VolumesMountedAndRemovedChangeTheListAndTheDiskStatus) {
  ResourceReadings readings;
  const std::vector<sources::NativeVolume> mounted{
      {"/dev/sda2 on /", "/", "/", true}, {"/dev/sdb1 on /media/usb", "USB (/media/usb)", "/media/usb", false}};
  readings.set_volume_list(mounted);
  const auto* chosen = find_sampled_volume(mounted, std::string("/dev/sdb1 on /media/usb"));
  ASSERT_NE(chosen, nullptr);
  readings.apply_volume_capacity(*chosen, {1000, 250, 750}, 5000);
  EXPECT_EQ(readings.reading().disk.status, S::ready);
  EXPECT_DOUBLE_EQ(readings.reading().disk.value->used_percent, 75.0);
  // Room kept back (for the superuser, or that the device cannot give) stays in the size and out
  // of the used share.
  readings.apply_volume_capacity(*chosen, {1000, 100, 300}, 5500);
  EXPECT_EQ(readings.reading().disk.value->total_bytes, 1000u);
  EXPECT_EQ(readings.reading().disk.value->used_bytes, 300u);
  EXPECT_EQ(readings.reading().disk.value->available_bytes, 100u);
  EXPECT_DOUBLE_EQ(readings.reading().disk.value->used_percent, 75.0);
  EXPECT_EQ(readings.reading().volumes.size(), 2u);

  const std::vector<sources::NativeVolume> removed{mounted[0]};
  readings.set_volume_list(removed);
  EXPECT_EQ(find_sampled_volume(removed, std::string("/dev/sdb1 on /media/usb")), nullptr);
  EXPECT_EQ(find_sampled_volume(removed, std::string("/dev/SDB1 on /media/usb")), nullptr);
  EXPECT_EQ(find_sampled_volume(removed, std::nullopt), &removed[0]);
  readings.set_metric_status(MetricId::disk, S::disconnected);
  EXPECT_EQ(readings.reading().volumes.size(), 1u);

  readings.apply_volume_capacity(removed[0], {10, 20, 0}, 6000);  // free above total
  EXPECT_EQ(readings.reading().disk.status, S::failed);
  readings.apply_volume_capacity(removed[0], {10, 5, 6}, 6000);  // used and free above total
  EXPECT_EQ(readings.reading().disk.status, S::failed);
  EXPECT_EQ(readings.reading().disk.value->volume.id, "/dev/sdb1 on /media/usb");  // the last value stays
}

TEST(ReadingsTest, SnapshotsTurnOldValuesStaleAndKeepEightySecondsOfHistory) {
  ResourceReadings readings;
  readings.record_resident_metric_sample(CpuSystemTimes{0, 0}, 0, 0);
  readings.record_resident_metric_sample(CpuSystemTimes{1, 1}, 1000, 100'000);
  EXPECT_EQ(readings.snapshot_monitoring_reading(105'000).cpu.status, S::ready);
  EXPECT_EQ(readings.snapshot_monitoring_reading(105'001).cpu.status, S::stale);
  readings.apply_memory_reading(MemoryReading{1, 100'000, MemoryUsage{100, 50, 50, 0, 50}, std::nullopt});
  EXPECT_EQ(readings.snapshot_monitoring_reading(110'000).memory.status, S::ready);
  const auto late = readings.snapshot_monitoring_reading(185'000);
  EXPECT_EQ(late.memory.status, S::stale);
  EXPECT_TRUE(late.memory_history.empty());  // older than 80 s

  std::deque<MetricHistoryPoint> history;
  for (std::uint64_t i = 0; i < 100; ++i) push_metric_history_sample(history, {i * 1000, 1.0, std::nullopt});
  EXPECT_EQ(history.size(), 81u);
  for (std::uint64_t i = 0; i < 200; ++i) push_metric_history_sample(history, {200'000 + i * 100, 1.0, std::nullopt});
  EXPECT_EQ(history.size(), 96u);
  push_metric_history_sample(history, {history.back().sampled_at_ms, 2.0, std::nullopt});
  EXPECT_EQ(history.size(), 1u);
}

TEST(ReadingsTest, TheEmptyReadingAndAResidentReadingAreWrittenInTheirOrder) {
  ResidentReading reading;
  reading.revision = 7;
  EXPECT_EQ(
      encode_resident_reading(reading),
      R"({"revision":7,"schemaVersion":3,"observedAtMs":0,)"
      R"("cpu":{"status":"loading","sampledAtMs":null,"value":null},)"
      R"("memory":{"status":"loading","sampledAtMs":null,"value":null},)"
      R"("network":{"status":"loading","sampledAtMs":null,"value":null},)"
      R"("disk":{"status":"loading","sampledAtMs":null,"value":null},)"
      R"("diskIo":{"status":"loading","sampledAtMs":null,"value":null},)"
      R"("interfaces":[],"volumes":[],"cpuHistory":[],"networkHistory":[],"memoryHistory":[],"diskIoHistory":[]})");
}

TEST(MemorySummaryTest, UsageRoundsHalfUpAndHoldsUsedAtTheTotal) {
  struct Case {
    std::uint64_t total, used;
    std::uint8_t percent;
  };
  for (const auto& c :
       {Case{3, 1, 33}, Case{2, 1, 50}, Case{10, 0, 0}, Case{10, 25, 100},
        Case{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 100}}) {
    const auto usage = memory_usage_from_snapshot({c.total, c.used, 0, 0, std::nullopt});
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->used_percent, c.percent);
    EXPECT_LE(usage->used_bytes, c.total);
  }
  EXPECT_EQ(memory_usage_from_snapshot({}).error().diagnostic, "memory capacity is unavailable");
}

// A file of this machine as the reading identifies it: one inode per path, in one mount namespace.
platform::host::ExecutableIdentity file_at(const std::string& path, std::uint64_t mount_namespace = 1) {
  return {{1, std::hash<std::string>{}(path)}, mount_namespace};
}

TEST(MemorySummaryTest, ProcessesGroupByApplicationAndOnlyStrangersCanBeQuit) {
  const auto run = [](std::uint32_t pid, std::string name, std::optional<std::string> path, std::uint64_t bytes,
                      std::uint64_t mount_namespace = 1) {
    sources::ProcessMemory process{pid, std::move(name), path, bytes};
    if (path) process.executable_identity = file_at(*path, mount_namespace);
    return process;
  };
  std::vector<sources::ProcessMemory> processes{
      run(10, "firefox", "/usr/lib/firefox/firefox", 300),
      run(11, "firefox", "/usr/lib/firefox/firefox", 200),
      // The same path in a container's mount namespace is another program.
      run(16, "firefox", "/usr/lib/firefox/firefox", 400, 2),
      run(12, "quillmere", "/opt/quillmere/quillmere", 100),
      run(13, "kworker", std::nullopt, 50),
      run(14, "  ", "/usr/bin/blank", 70),
      run(15, "zero", "/usr/bin/zero", 0),
  };
  // Nothing tells what this one runs apart from the others at its path: alone, never offered.
  processes.push_back({17, "firefox", "/usr/lib/firefox/firefox", 350});
  for (std::uint32_t i = 0; i < 30; ++i)
    processes.push_back(run(100 + i, "app" + std::to_string(i), "/usr/bin/app" + std::to_string(i), 60));
  const auto summary = summarize_memory_applications(processes, 12);
  EXPECT_EQ(summary.applications.size(), 30u);
  EXPECT_EQ(summary.readable_process_count, 36u);
  EXPECT_EQ(summary.omitted_process_count, 2u);
  struct Expected {
    std::uint64_t bytes;
    std::uint32_t processes;
    bool can_quit;
  };
  const Expected firefoxes[] = {{500, 2, true}, {400, 1, true}, {350, 1, false}};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < std::size(firefoxes); ++i) {
    const auto& firefox = summary.applications[i];
    EXPECT_EQ(firefox.name, "firefox");
    EXPECT_EQ(firefox.resident_bytes, firefoxes[i].bytes);
    EXPECT_EQ(firefox.process_count, firefoxes[i].processes);
    EXPECT_EQ(firefox.can_quit, firefoxes[i].can_quit) << firefox.resident_bytes;
    EXPECT_EQ(firefox.icon_path, "/usr/lib/firefox/firefox");
    ids.insert(firefox.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(summary.applications[3].can_quit);  // this program
  // The 50-byte process without an executable is the smallest and fell off the list of 30.
  for (const auto& application : summary.applications) EXPECT_NE(application.name, "kworker");
}

TEST(ReadingsTest, AMemoryReadingReplacesTheApplicationsOfTheLastOne) {
  ResourceReadings readings;
  MemoryProcessSummary listed;
  listed.applications.push_back(MemoryApplication{});
  listed.applications.back().name = "ended-long-ago";
  readings.apply_memory_reading(MemoryReading{1, 1'000, MemoryUsage{100, 50, 50, 0, 50}, listed});
  ASSERT_TRUE(readings.snapshot_monitoring_reading(1'000).memory.value->processes.has_value());
  readings.apply_memory_reading(MemoryReading{1, 2'000, MemoryUsage{100, 60, 40, 0, 60}, std::nullopt});
  const auto later = readings.snapshot_monitoring_reading(2'000);
  EXPECT_EQ(later.memory.value->memory.used_bytes, 60u);
  EXPECT_FALSE(later.memory.value->processes.has_value());
}

TEST(MemorySummaryTest, EachProgramOfAHostIsItsOwnEntryAndShellsAreNeverOffered) {
  const std::string loader = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  // A process as the reading gives it: its command line, program's own name first, and the files its
  // arguments name as it sees them from its working folder.
  const auto process = [&](std::uint32_t pid, std::string executable, std::vector<std::string> command_line,
                           std::string working = "/home/ann/project") {
    const auto resolve = [working](std::string_view argument,
                                   sources::ProgramArgument kind) -> std::optional<sources::ResolvedFile> {
      if (argument == "/usr/bin/python3")
        return sources::ResolvedFile{"/usr/bin/python3.11", file_at("/usr/bin/python3.11").file};
      if (kind != sources::ProgramArgument::Script) return std::nullopt;
      const auto path = std::filesystem::path(working) / argument;
      return sources::ResolvedFile{path, file_at(path.string()).file};
    };
    sources::ProcessMemory item;
    item.pid = pid;
    item.name = std::filesystem::path(executable).filename().string();
    item.executable = executable;
    item.resident_bytes = 1000 - pid;
    item.start_time = 500 + pid;
    // A module is looked for on the search path its environment gives.
    const auto environment = [] { return std::optional<std::vector<std::string>>({"HOME=/home/ann"}); };
    item.program =
        sources::hosted_program(executable, command_line, std::filesystem::path(working), resolve, environment);
    item.executable_identity = file_at(executable);
    return item;
  };
  const std::vector<sources::ProcessMemory> processes{
      process(1, "/usr/bin/python3.11", {"python3", "-u", "server.py", "--port", "8000"}),
      process(2, "/usr/bin/python3.11", {"python3", "-u", "server.py", "--port", "8000"}),  // a forked worker
      process(3, "/usr/bin/python3.11", {"python3", "server.py", "--port", "8000"}, "/home/ann/other"),
      process(4, "/usr/bin/python3.11", {"python3", "-m", "http.server"}),
      process(5, "/usr/bin/python3.11", {"python3", "-i"}),  // a prompt someone types into
      process(6, "/usr/bin/bash", {"bash", "backup.sh"}),
      process(7, "/usr/bin/bash", {"bash"}),
      process(8, "/usr/lib/node_modules/bin/node-gyp", {"node-gyp", "rebuild"}),  // not an interpreter by its name
      process(9, "/usr/bin/node", {"node", "--inspect", "/srv/app/index.js"}),
      // Started through the dynamic loader: the program it runs names the entry.
      process(10, loader, {"ld.so", "/usr/bin/python3", "-c", "A"}),
      process(11, loader, {"ld.so", "/usr/bin/python3", "-c", "B"}),
      process(12, loader, {"ld.so", "--frobnicate", "/usr/bin/python3"}),  // cannot be told: alone, never offered
      process(13, loader, {"ld.so", "--frobnicate", "/usr/bin/python3"}),
  };
  const auto summary = summarize_memory_applications(processes, 0);
  struct Expected {
    std::string name;
    std::uint32_t processes;
    bool can_quit;
  };
  const std::vector<Expected> expected{
      {"python3.11 server.py", 2, true},
      {"python3.11 server.py", 1, true},
      {"python3.11 -m http.server", 1, true},
      {"python3.11", 1, false},
      {"bash backup.sh", 1, false},
      {"bash", 1, false},
      {"node-gyp", 1, true},
      {"node index.js", 1, true},
      {"python3.11 -c A", 1, true},
      {"python3.11 -c B", 1, true},
      {"ld-linux-x86-64.so.2", 1, false},
      {"ld-linux-x86-64.so.2", 1, false},
  };
  ASSERT_EQ(summary.applications.size(), expected.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& application = summary.applications[i];
    EXPECT_EQ(application.name, expected[i].name) << i;
    EXPECT_EQ(application.process_count, expected[i].processes) << application.name;
    EXPECT_EQ(application.can_quit, expected[i].can_quit) << application.name;
    ids.insert(application.id);
  }
  EXPECT_EQ(ids.size(), expected.size());
  EXPECT_EQ(summary.applications[8].icon_path, "/usr/bin/python3.11");
  // This program, started through the loader, is still never offered.
  const auto own = summarize_memory_applications(processes, 10);
  EXPECT_EQ(own.applications[8].name, "python3.11 -c A");
  EXPECT_FALSE(own.applications[8].can_quit);
}

// A source that answers at once until told to hang, then waits until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hang = false;
  bool released = false;
  void wait_if_hung() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !hang || released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(SamplingLoopTest, AHungReaderMarksItsReadingStaleWhileTheOthersGoOn) {
  auto gate = std::make_shared<Gate>();
  std::atomic<std::uint64_t> memory_reads{0};
  platform::host::testing::ClockForTests time;
  std::atomic<std::uint64_t> busy{0};
  SamplingSources sources;
  sources.cpu = [&]() -> std::expected<sources::CpuSourceReading, PlatformError> {
    busy += 10;
    return sources::CpuSourceReading{CpuSystemTimes{busy.load(), busy.load() * 3}};
  };
  sources.memory = [&, gate](bool) -> std::expected<sources::NativeMemorySnapshot, PlatformError> {
    if (++memory_reads > 1) gate->wait_if_hung();
    return sources::NativeMemorySnapshot{1000, 400, 600, 0, std::nullopt};
  };
  sources.network = [] { return std::vector<NativeNetworkInterface>{}; };
  sources.volumes = [] { return std::vector<sources::NativeVolume>{}; };
  sources.capacity = [](const sources::NativeVolume&) { return sources::NativeVolumeCapacity{}; };
  sources.disk_activity = []() -> std::expected<std::vector<NativeDiskActivity>, PlatformError> {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported, "x"));
  };
  {
    std::lock_guard lock(gate->mutex);
    gate->hang = true;
  }

  std::mutex mutex;
  std::condition_variable published;
  std::vector<MonitoringReading> readings;
  SamplingHooks hooks;
  hooks.plan = [](std::uint8_t detail) {
    SamplingPlan plan;
    for (auto& metric : plan.metrics) metric.active = true;
    plan.metrics[1].detail = detail;
    plan.disk_io_active = true;
    return plan;
  };
  hooks.publish = [&](const MonitoringReading& reading) {
    std::lock_guard lock(mutex);
    readings.push_back(reading);
    published.notify_all();
  };
  SamplingTimings timings;
  timings.period[1] = std::chrono::milliseconds(100);
  timings.cpu_quick_retry = std::chrono::milliseconds(100);
  // The loop's time moves on by a tenth of a second at each look, so its schedule runs however
  // slowly the machine does.
  const auto wait_for = [&](auto predicate) {
    return test_support::wait_until(
        [&] {
          time.advance(std::chrono::milliseconds(100));
          std::lock_guard lock(mutex);
          return !readings.empty() && predicate(readings.back());
        },
        test_support::patience(), std::chrono::milliseconds(5));
  };
  {
    SamplingLoop loop(sources, hooks, time.clock(), timings);
    ASSERT_TRUE(wait_for([](const MonitoringReading& r) {
      return r.memory.status == S::ready && r.cpu.status == S::ready && r.disk_io.status == S::unsupported &&
             r.network.status == S::disconnected && r.disk.status == S::disconnected;
    }));
    // The second memory read hangs; eleven seconds later memory is stale, and the processor
    // still gets fresh samples.
    time.advance(std::chrono::seconds(11));
    const std::uint64_t later = time.clock().unix_ms();
    ASSERT_TRUE(wait_for([&](const MonitoringReading& r) {
      return r.memory.status == S::stale && r.cpu.status == S::ready && r.cpu.sampled_at_ms >= later;
    }));
    EXPECT_EQ(memory_reads.load(), 2u);  // never asked again while its request is out
    gate->release();
  }
}

TEST(SamplingLoopTest, TheFirstApplicationListIsHandedOnOnceForItsIcons) {
  std::atomic<int> memory_reads{0};
  SamplingSources sources;
  sources.cpu = []() -> std::expected<sources::CpuSourceReading, PlatformError> {
    return sources::CpuSourceReading{sources::CpuBaseline{}};
  };
  sources.memory = [&](bool with_processes) -> std::expected<sources::NativeMemorySnapshot, PlatformError> {
    ++memory_reads;
    sources::NativeMemorySnapshot snapshot{1000, 400, 600, 0, std::nullopt};
    if (with_processes) {
      sources::ProcessMemory editor;
      editor.pid = 7;
      editor.name = "editor";
      editor.executable = "/usr/bin/editor";
      editor.resident_bytes = 100;
      snapshot.processes = std::vector{editor};
    }
    return snapshot;
  };
  sources.network = [] { return std::vector<NativeNetworkInterface>{}; };
  sources.volumes = [] { return std::vector<sources::NativeVolume>{}; };
  sources.capacity = [](const sources::NativeVolume&) { return sources::NativeVolumeCapacity{}; };
  sources.disk_activity = []() -> std::expected<std::vector<NativeDiskActivity>, PlatformError> {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported, "x"));
  };
  std::mutex mutex;
  std::vector<std::vector<std::string>> handed;
  SamplingHooks hooks;
  // The panel shows memory all along, so every memory reading lists applications.
  hooks.plan = [](std::uint8_t) {
    SamplingPlan plan;
    for (auto& metric : plan.metrics) metric.active = true;
    plan.metrics[1].detail = 1;
    return plan;
  };
  hooks.first_applications = [&](const std::vector<MemoryApplication>& applications) {
    std::lock_guard lock(mutex);
    handed.emplace_back();
    for (const auto& application : applications) handed.back().push_back(application.icon_path.value_or(""));
  };
  SamplingTimings timings;
  timings.period[1] = std::chrono::milliseconds(20);
  platform::host::testing::ClockForTests time;
  {
    SamplingLoop loop(sources, hooks, time.clock(), timings);
    // Each look moves the loop's time on by one memory period.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          time.advance(std::chrono::milliseconds(20));
          return memory_reads.load() >= 4;
        },
        test_support::patience(), std::chrono::milliseconds(10)))
        << "the loop read the memory fewer than 4 times";
  }
  ASSERT_GE(memory_reads.load(), 4);
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"/usr/bin/editor"}}));
}

// The loop's health lines: a late iteration and its end, an answer for a plan that changed while
// it was out counted as discarded, and the periodic summary with the tray's figures.
TEST(SamplingLoopTest, LateIterationsDiscardedAnswersAndTheSummaryAreLogged) {
  test_support::LogCapture log;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> volume_reads{0};
  SamplingSources sources;
  sources.cpu = []() -> std::expected<sources::CpuSourceReading, PlatformError> {
    return sources::CpuSourceReading{sources::CpuBaseline{}};
  };
  sources.memory = [](bool) -> std::expected<sources::NativeMemorySnapshot, PlatformError> {
    return sources::NativeMemorySnapshot{1000, 400, 600, 0, std::nullopt};
  };
  sources.network = [] { return std::vector<NativeNetworkInterface>{}; };
  sources.volumes = [&, gate] {
    if (++volume_reads == 1) gate->wait_if_hung();
    return std::vector<sources::NativeVolume>{};
  };
  sources.capacity = [](const sources::NativeVolume&) { return sources::NativeVolumeCapacity{}; };
  sources.disk_activity = []() -> std::expected<std::vector<NativeDiskActivity>, PlatformError> {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported, "x"));
  };
  {
    std::lock_guard lock(gate->mutex);
    gate->hang = true;
  }
  std::mutex chosen_mutex;
  std::string chosen_volume = "first";
  SamplingHooks hooks;
  hooks.plan = [&](std::uint8_t) {
    SamplingPlan plan;
    for (auto& metric : plan.metrics) metric.active = true;
    std::lock_guard lock(chosen_mutex);
    plan.metrics[3].source = chosen_volume;
    plan.disk_io_active = true;
    return plan;
  };
  hooks.tray_summary = [] { return std::pair<std::optional<std::uint64_t>, std::size_t>{5, 2}; };
  // The loop's schedule runs on a clock the test moves: an iteration is late only when the test
  // made it so, however busy the machine.
  platform::host::testing::ClockForTests time;
  SamplingTimings timings;
  timings.period = {std::chrono::milliseconds(60000), std::chrono::milliseconds(60000),
                    std::chrono::milliseconds(60000), std::chrono::milliseconds(60000)};
  timings.disk_io_period = std::chrono::milliseconds(60000);
  timings.longest_wait = std::chrono::milliseconds(250);
  timings.delay_threshold = std::chrono::milliseconds(100);
  timings.summary_period = std::chrono::milliseconds(2000);
  const auto logged = [&](std::string_view event) {
    return log.wait_for([&](const test_support::CapturedLine& line) { return line.message.starts_with(event); });
  };
  {
    SamplingLoop loop(sources, hooks, time.clock(), timings);
    // Nothing is due once the first volume read is out: the loop wakes after its longest wait, and
    // the clock says more time than the threshold went by.
    ASSERT_TRUE(test_support::wait_until([&] { return volume_reads.load() >= 1; }));
    time.advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(logged("resident_sampling_delayed loop_ms=250"));
    loop.refresh();
    ASSERT_TRUE(logged("resident_sampling_recovered"));

    // Another volume is chosen while the first one's request hangs: its answer is thrown away
    // and the new volume is asked for.
    {
      std::lock_guard lock(chosen_mutex);
      chosen_volume = "second";
    }
    gate->release();
    // The second volume is asked for once the first one's answer came back and was thrown away.
    ASSERT_TRUE(test_support::wait_until([&] { return volume_reads.load() >= 2; }));
    time.advance(std::chrono::milliseconds(2000));
    ASSERT_TRUE(logged("resident_sample_summary"));
  }
  const auto summary = log.events("resident_sample_summary").front();
  EXPECT_THAT(summary,
              ::testing::MatchesRegex("resident_sample_summary samples=[0-9]+ p50_ms=[0-9]+ p95_ms=[0-9]+ "
                                      "discarded=1 tray_renders=Some\\(5\\) tray_handles=2 loop_max_ms=[0-9]+"));
}

}  // namespace
}  // namespace quillmere::core::system_resources
