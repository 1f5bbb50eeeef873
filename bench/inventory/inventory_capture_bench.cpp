// One capture of the fixture machine's installed software (registry views,
// the packaged-application script, four package managers, the tool search);
// the goal is under 200 ms. The revision, which decides whether a capture is
// needed at all, is measured beside it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/support/bench_folder.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/inventory/inventory_capture.h"
#include "platform/windows/inventory/inventory_revision.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace bench_inventory_capture {

namespace standin = quillmere::platform::windows::api::standin;
namespace windows_inventory = quillmere::platform::windows::inventory;

struct FixtureMachine {
  quillmere::bench_support::BenchFolder run{"inventory"};
  std::unique_ptr<standin::StandinMachine> machine;

  FixtureMachine() {
    auto opened = standin::open_machine_with_world(run.path() / "machine",
                                                   standin::standin_fixture_world("inventory_machine.json"),
                                                   standin::standin_test_clock());
    if (!opened) throw std::runtime_error(opened.error());
    machine = std::move(*opened);
    ::setenv(std::string(standin::kMachineFolderVariable).c_str(), machine->folder().c_str(), 1);
  }
  ~FixtureMachine() {
    machine.reset();
  }
};

void BM_CaptureFixtureWorld(benchmark::State& state) {
  FixtureMachine fixture;
  for (auto _ : state) {
    auto captured = windows_inventory::capture_windows_application_inventory(fixture.machine->api(), {});
    if (!captured) state.SkipWithError(captured.error().c_str());
    benchmark::DoNotOptimize(captured);
  }
}
BENCHMARK(BM_CaptureFixtureWorld)->Unit(benchmark::kMillisecond);

void BM_RevisionFixtureWorld(benchmark::State& state) {
  FixtureMachine fixture;
  for (auto _ : state) {
    auto revision = windows_inventory::compute_windows_inventory_revision(fixture.machine->api(), {});
    benchmark::DoNotOptimize(revision);
  }
}
BENCHMARK(BM_RevisionFixtureWorld)->Unit(benchmark::kMillisecond);

}  // namespace bench_inventory_capture
