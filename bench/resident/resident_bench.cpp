// The resident monitor's cost on this machine: one full reading (every reader once), and the
// sampling loop at its default periods for 60 s, measured as this process's processor time.
// Goals: a reading under 5 ms; the loop under 0.5 % of one core.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "core/system_resources/sampling_loop.h"
#include "platform/host/clock.h"
#include "platform/system_resources/resource_sources.h"

namespace {

namespace sources = quillmere::platform::system_resources;
namespace monitoring = quillmere::core::system_resources;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_FullReading(benchmark::State& state) {
  for (auto _ : state) {
    auto cpu = sources::read_system_cpu_times();
    auto memory = sources::read_system_memory_counters(false);
    auto network = sources::read_network_interface_counters();
    auto volumes = sources::list_monitored_volumes();
    if (volumes && !volumes->empty()) benchmark::DoNotOptimize(sources::read_volume_capacity(volumes->front()));
    auto disks = sources::read_disk_activity();
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(memory);
    benchmark::DoNotOptimize(network);
    benchmark::DoNotOptimize(disks);
  }
}
BENCHMARK(BM_FullReading)->Unit(benchmark::kMillisecond);

// The memory reading with every process's resident memory, taken while the panel shows memory.
void BM_MemoryWithProcesses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sources::read_system_memory_counters(true));
}
BENCHMARK(BM_MemoryWithProcesses)->Unit(benchmark::kMillisecond);

void BM_SamplingLoopSixtySeconds(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t published = 0;
    monitoring::SamplingHooks hooks;
    hooks.plan = [](std::uint8_t detail) {
      monitoring::SamplingPlan plan;
      for (auto& metric : plan.metrics) metric.active = true;
      plan.metrics[1].detail = detail;
      plan.disk_io_active = true;
      return plan;
    };
    hooks.publish = [&](const monitoring::MonitoringReading& reading) {
      benchmark::DoNotOptimize(monitoring::encode_monitoring_reading(reading));
      ++published;
    };
    const double before = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    {
      monitoring::SamplingLoop loop(monitoring::host_sampling_sources(), hooks,
                                    quillmere::platform::host::machine_clock());
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["cpu_percent_of_one_core"] = (process_cpu_seconds() - before) / wall * 100.0;
    state.counters["published"] = static_cast<double>(published);
  }
}
BENCHMARK(BM_SamplingLoopSixtySeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
