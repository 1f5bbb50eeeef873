#include "platform/windows/system_resources/cpu_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_registry.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::system_resources {
namespace {

using namespace std::chrono_literals;
using platform::system_resources::CpuBaseline;
using platform::system_resources::CpuPercent;

constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A registry of the stand-in machine holding what the version key should hold.
class VersionRegistry {
 public:
  VersionRegistry() {
    api::standin::StandinRegistryContext context{.database = folder_.path() / "registry.sqlite",
                                                 .is_elevated = [] { return true; },
                                                 .clock = platform::host::testing::ClockForTests{}.clock(),
                                                 .map_windows_path = {}};
    registry_ = api::standin::StandinRegistry::open(context);
  }
  void set(std::optional<std::string> build, std::optional<std::uint32_t> ubr) {
    auto key = registry_->create_key(api::RegistryRoot::LocalMachine, kVersionKey,
                                     {.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64});
    ASSERT_TRUE(key);
    if (build) {
      (*key)->set_value("CurrentBuildNumber", api::RegistryValueType::String, api::registry_string_data(*build));
    }
    if (ubr) (*key)->set_value("UBR", api::RegistryValueType::Dword, api::registry_dword_data(*ubr));
  }
  api::Registry& registry() { return *registry_; }

 private:
  test_support::TempFolder folder_;
  std::unique_ptr<api::standin::StandinRegistry> registry_;
};

// Performance counters that answer as scripted, one answer per call, the last one repeated.
class ScriptedCounters : public api::PerformanceCounters {
 public:
  std::deque<api::PdhStatus> open_failures;  // 0: the open succeeds
  std::deque<api::PdhStatus> add_failures;
  std::deque<api::PdhStatus> collects;
  std::deque<api::PdhFormattedValue> values;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> paths;

  std::expected<api::PdhHandle, api::PdhStatus> open_query() override {
    if (const auto status = next(open_failures, 0u); status != 0) return std::unexpected(status);
    return static_cast<api::PdhHandle>(++opened);
  }
  std::expected<api::PdhHandle, api::PdhStatus> add_english_counter(api::PdhHandle, std::string_view path) override {
    paths.emplace_back(path);
    if (const auto status = next(add_failures, 0u); status != 0) return std::unexpected(status);
    return 100;
  }
  api::PdhStatus collect(api::PdhHandle) override { return next(collects, 0u); }
  api::PdhFormattedValue formatted_double(api::PdhHandle) override { return next(values, api::PdhFormattedValue{}); }
  api::PdhRawArrayAnswer raw_counter_array(api::PdhHandle, std::span<std::byte>) override { return {}; }
  void close_query(api::PdhHandle) override { ++closed; }

 private:
  template <typename T>
  static T next(std::deque<T>& script, T otherwise) {
    if (script.empty()) return otherwise;
    const T value = script.front();
    if (script.size() > 1) script.pop_front();
    return value;
  }
};

class FixedSystem : public api::SystemFigures {
 public:
  std::uint32_t groups = 1;
  std::optional<api::SystemTimes> times = api::SystemTimes{.idle = 600, .kernel = 1000, .user = 300};
  std::uint32_t active_processor_group_count() override { return groups; }
  std::optional<api::SystemTimes> system_times() override { return times; }
  std::optional<api::PhysicalMemoryStatus> physical_memory() override { return std::nullopt; }
  std::optional<api::PerformanceInformation> performance_information() override { return std::nullopt; }
  std::vector<api::RunningProcess> processes() override { return {}; }
};

struct Machine {
  VersionRegistry registry;
  ScriptedCounters counters;
  FixedSystem system;
  host::MonotonicTime clock{1h};
  Machine() { registry.set("26100", 3624); }
  WindowsCpuSampler sampler() { return WindowsCpuSampler(registry.registry(), counters, system, [this] { return clock; }); }
};

double percent_of(const std::expected<CpuSourceReading, error::PlatformError>& reading) {
  if (!reading || !std::holds_alternative<CpuPercent>(*reading)) return -1;
  return std::get<CpuPercent>(*reading).percent;
}
bool is_baseline(const std::expected<CpuSourceReading, error::PlatformError>& reading) {
  return reading && std::holds_alternative<CpuBaseline>(*reading);
}
bool is_system_times(const std::expected<CpuSourceReading, error::PlatformError>& reading) {
  return reading && std::holds_alternative<CpuSystemTimes>(*reading) &&
         std::get<CpuSystemTimes>(*reading).busy == 700 && std::get<CpuSystemTimes>(*reading).idle == 600;
}

TEST(CpuCounterPolicy, TheBuildAndItsRevisionChooseTheCounterAndTheChoiceIsLogged) {
  struct Case {
    std::optional<std::string> build;
    std::optional<std::uint32_t> ubr;
    std::string_view source;
    std::string_view version;
  };
  const std::vector<Case> cases{
      {"26100", 3623, "ProcessorUtility", "Some((26100, 3623))"},
      {"26100", 3624, "ProcessorTime", "Some((26100, 3624))"},
      {"26200", 0, "ProcessorTime", "Some((26200, 0))"},
      {"22631", 9999, "ProcessorUtility", "Some((22631, 9999))"},
      {"+26100", 4000, "ProcessorTime", "Some((26100, 4000))"},
      {"26100", std::nullopt, "ProcessorUtility", "None"},
      {std::nullopt, 4000, "ProcessorUtility", "None"},
      {"-26100", 4000, "ProcessorUtility", "None"},
      {"26100a", 4000, "ProcessorUtility", "None"},
      {"+", 4000, "ProcessorUtility", "None"},
      {"4294967296", 4000, "ProcessorUtility", "None"},
  };
  for (const auto& c : cases) {
    const std::string name = c.build.value_or("(no build)") + "/" + (c.ubr ? std::to_string(*c.ubr) : "(no UBR)");
    test_support::LogCapture log;
    VersionRegistry registry;
    registry.set(c.build, c.ubr);
    ScriptedCounters counters;
    FixedSystem system;
    WindowsCpuSampler sampler(registry.registry(), counters, system, [] { return host::MonotonicTime{}; });
    EXPECT_EQ(cpu_counter_source_name(sampler.source()), c.source) << name;
    EXPECT_EQ(log.events("cpu_source_selected"),
              std::vector<std::string>{"cpu_source_selected source=" + std::string(c.source) + " windows_version=" +
                                       std::string(c.version) + " policy=task_manager_build fallback=GetSystemTimes"})
        << name;
    EXPECT_EQ(counters.opened, 0) << name << ": the query opens with the first sample";
  }

  // Without the key at all.
  test_support::LogCapture log;
  VersionRegistry empty;
  ScriptedCounters counters;
  FixedSystem system;
  WindowsCpuSampler sampler(empty.registry(), counters, system, [] { return host::MonotonicTime{}; });
  EXPECT_EQ(sampler.source(), CpuCounterSource::ProcessorUtility);
  (void)sampler.sample();
  EXPECT_EQ(counters.paths, std::vector<std::string>{"\\Processor Information(_Total)\\% Processor Utility"});
}

TEST(WindowsCpuSampler, TwoCollectionsWithinOneToFiveThousandMillisecondsMakeAPercentage) {
  test_support::LogCapture log;
  Machine m;
  m.counters.values = {{0, 0, 104.7}, {0, 1, 42.123}, {0, 0, -0.0}};
  auto sampler = m.sampler();

  EXPECT_TRUE(is_baseline(sampler.sample())) << "a new query has nothing to compare with";
  m.clock += 1000ms;
  const auto capped = sampler.sample();
  EXPECT_EQ(percent_of(capped), 100.0);
  EXPECT_EQ(std::get<CpuPercent>(*capped).interval_ms, 1000u);
  m.clock += 99ms;
  EXPECT_TRUE(is_baseline(sampler.sample())) << "too soon after the previous collection";
  m.clock += 5001ms;
  EXPECT_TRUE(is_baseline(sampler.sample())) << "too long after the previous collection";
  m.clock += 100ms;
  EXPECT_DOUBLE_EQ(percent_of(sampler.sample()), 42.123);
  m.clock += 5000ms;
  EXPECT_EQ(percent_of(sampler.sample()), 0.0) << "negative zero is a reading";
  sampler.reset();
  m.clock += 1000ms;
  EXPECT_TRUE(is_baseline(sampler.sample())) << "a reset starts afresh";
  m.clock += 1000ms;
  EXPECT_EQ(percent_of(sampler.sample()), 0.0);

  EXPECT_EQ(m.counters.opened, 1) << "the query is kept";
  EXPECT_EQ(m.counters.paths, std::vector<std::string>{"\\Processor Information(_Total)\\% Processor Time"});
  EXPECT_EQ(log.events("cpu_source_active"),
            std::vector<std::string>{"cpu_source_active source=ProcessorTime recovered=false"});
  EXPECT_EQ(log.events("cpu_sample"),
            (std::vector<std::string>{"cpu_sample source=ProcessorTime percent=100.00",
                                      "cpu_sample source=ProcessorTime percent=42.12",
                                      "cpu_sample source=ProcessorTime percent=0.00",
                                      "cpu_sample source=ProcessorTime percent=0.00"}));
  EXPECT_TRUE(log.events("cpu_source_fallback").empty());
}

TEST(WindowsCpuSampler, AMinuteOfSamplesIsSummedUpInOneLine) {
  test_support::LogCapture log;
  Machine m;
  m.counters.values = {{0, 0, 10}, {0, 0, 30}, {0, 0, 20}};
  auto sampler = m.sampler();
  (void)sampler.sample();  // the baseline restarts the window
  for (int i = 0; i < 60; ++i) {
    m.clock += 1000ms;
    ASSERT_GE(percent_of(sampler.sample()), 0);
  }
  // 10, 30 and then 20 for the rest: (10 + 30 + 58 × 20) / 60.
  EXPECT_EQ(log.events("cpu_sample_summary"),
            std::vector<std::string>{
                "cpu_sample_summary source=ProcessorTime window_ms=60000 samples=60 mean_percent=20.00 "
                "peak_percent=30.00"});
}

TEST(WindowsCpuSampler, ACounterFailureFallsBackToSystemTimesIsLoggedOnceAndIsRetriedAfterThirtySeconds) {
  test_support::LogCapture log;
  Machine m;
  m.counters.open_failures = {0x800007d0};
  auto sampler = m.sampler();

  EXPECT_TRUE(is_system_times(sampler.sample()));
  m.clock += 29s;
  EXPECT_TRUE(is_system_times(sampler.sample()));
  EXPECT_EQ(m.counters.opened, 0);
  m.clock += 1s;
  EXPECT_TRUE(is_system_times(sampler.sample())) << "the same failure again, thirty seconds later";
  m.counters.open_failures = {0};
  m.counters.add_failures = {0xc0000bb9};
  m.clock += 30s;
  EXPECT_TRUE(is_system_times(sampler.sample()));
  EXPECT_EQ(m.counters.closed, 1) << "a query whose counter could not be added is closed";

  m.counters.add_failures = {0};
  m.clock += 30s;
  EXPECT_TRUE(is_baseline(sampler.sample()));
  m.clock += 1s;
  EXPECT_EQ(percent_of(sampler.sample()), 0.0);
  m.clock += 1s;
  EXPECT_EQ(percent_of(sampler.sample()), 0.0);

  EXPECT_EQ(log.events("cpu_source_fallback"),
            (std::vector<std::string>{
                "cpu_source_fallback requested=ProcessorTime source=GetSystemTimes stage=open code=0x800007d0 "
                "status=0x00000000 retry_ms=30000",
                "cpu_source_fallback requested=ProcessorTime source=GetSystemTimes stage=add code=0xc0000bb9 "
                "status=0x00000000 retry_ms=30000"}));
  EXPECT_EQ(log.events("cpu_source_active"),
            std::vector<std::string>{"cpu_source_active source=ProcessorTime recovered=true"});
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("cpu_source_fallback")) {
      EXPECT_EQ(line.level, base::log::Level::Warn);
      EXPECT_EQ(line.target, "quillmere_platform::system_resources::cpu::windows");
    }
  }
}

TEST(WindowsCpuSampler, AnUnreadableValueClosesTheQueryAndNamesItsStage) {
  struct Case {
    std::string_view name;
    api::PdhStatus collect;
    api::PdhFormattedValue value;
    std::string_view logged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"collect", 0x800007d5, {}, "stage=collect code=0x800007d5 status=0x00000000"},
      {"format call", 0, {0xc0000bc6, 0, 5}, "stage=format code=0xc0000bc6 status=0x00000000"},
      {"counter state", 0, {0, 0xc0000bb9, 5}, "stage=format code=0x00000000 status=0xc0000bb9"},
      {"NaN", 0, {0, 1, nan}, "stage=value code=0xc0000bc6 status=0x00000001"},
      {"negative", 0, {0, 0, -0.5}, "stage=value code=0xc0000bc6 status=0x00000000"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    Machine m;
    auto sampler = m.sampler();
    ASSERT_TRUE(is_baseline(sampler.sample())) << c.name;
    m.counters.collects = {c.collect};
    m.counters.values = {c.value};
    m.clock += 1s;
    EXPECT_TRUE(is_system_times(sampler.sample())) << c.name;
    EXPECT_EQ(m.counters.closed, 1) << c.name;
    EXPECT_EQ(log.events("cpu_source_fallback"),
              std::vector<std::string>{"cpu_source_fallback requested=ProcessorTime source=GetSystemTimes " +
                                       std::string(c.logged) + " retry_ms=30000"})
        << c.name;
  }
}

TEST(WindowsCpuSampler, SystemTimesCountKernelTimeWithoutIdleAndRefuseWhatTheyCannotMeasure) {
  FixedSystem system;
  const auto times = read_system_cpu_times(system);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->busy, 700u);
  EXPECT_EQ(times->idle, 600u);

  struct Case {
    std::string_view name;
    std::uint32_t groups;
    std::optional<api::SystemTimes> times;
    error::PlatformErrorCode code;
    std::string_view diagnostic;
  };
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases{
      {"two processor groups", 2, api::SystemTimes{1, 2, 3}, error::PlatformErrorCode::Unsupported,
       "multiple processor groups require a group-aware CPU source"},
      {"call failed", 1, std::nullopt, error::PlatformErrorCode::OperationFailed, "cpu counters unavailable"},
      {"idle above kernel", 1, api::SystemTimes{5, 4, 1}, error::PlatformErrorCode::OperationFailed,
       "cpu counters unavailable"},
      {"busy overflows", 1, api::SystemTimes{0, max, 1}, error::PlatformErrorCode::OperationFailed,
       "cpu counters unavailable"},
  };
  for (const auto& c : cases) {
    system.groups = c.groups;
    system.times = c.times;
    const auto refused = read_system_cpu_times(system);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), error::make_platform_error(c.code, std::string(c.diagnostic))) << c.name;
  }

  // While the counter fails, the fallback's refusal is the sample's answer.
  test_support::LogCapture log;
  Machine m;
  m.counters.open_failures = {0x800007d0};
  m.system.groups = 2;
  auto sampler = m.sampler();
  const auto sample = sampler.sample();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().code, error::PlatformErrorCode::Unsupported);
}

}  // namespace
}  // namespace quillmere::platform::windows::system_resources
