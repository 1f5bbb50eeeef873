// The uninstall catalog of a generated stand-in machine with 2,000 uninstall
// registrations: a scan that captures the inventory afresh (goal under 1 s) and
// a rescan at an unchanged inventory revision, served from the inventory cache
// (goal under 20 ms). Both include the process snapshot, the classification of
// every uninstall command and the observation pass.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/applications/uninstall/uninstall_catalog_scan.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/inventory/platform_inventory.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace bench_uninstall_catalog {

namespace fs = std::filesystem;
namespace standin = quillmere::platform::windows::api::standin;
namespace uninstall = quillmere::core::applications::uninstall;
namespace catalog = quillmere::core::applications::catalog;
using Json = nlohmann::ordered_json;

constexpr int kRegistrations = 2000;

Json generated_world() {
  Json files = Json::array();
  Json registry = Json::array();
  for (int i = 0; i < kRegistrations; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string folder = std::string("C:\\Program Files\\Generated\\App") + number;
    files.push_back({{"path", folder + "\\uninstall.exe"}, {"content", "MZ"}});
    files.push_back({{"path", folder + "\\app.exe"}, {"content", "MZ"}});
    registry.push_back(
        {{"key", std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Generated") + number},
         {"values",
          {{{"name", "DisplayName"}, {"type", "REG_SZ"}, {"data", std::string("Generated Application ") + number}},
           {{"name", "DisplayVersion"}, {"type", "REG_SZ"}, {"data", "1.0." + std::to_string(i)}},
           {{"name", "Publisher"}, {"type", "REG_SZ"}, {"data", "Vendor " + std::to_string(i % 50)}},
           {{"name", "InstallLocation"}, {"type", "REG_SZ"}, {"data", folder}},
           {{"name", "DisplayIcon"}, {"type", "REG_SZ"}, {"data", folder + "\\app.exe"}},
           {{"name", "EstimatedSize"}, {"type", "REG_DWORD"}, {"data", 1024 + i}},
           {{"name", "UninstallString"}, {"type", "REG_SZ"}, {"data", "\"" + folder + "\\uninstall.exe\" /S"}}}}});
  }
  return {{"files", files},
          {"registry", registry},
          {"tools",
           {{{"path", "C:\\Windows\\System32\\tasklist.exe"},
             {"script", "#!/bin/sh\nprintf '%s\\r\\n' '\"System Idle Process\",\"0\"' '\"explorer.exe\",\"4\"'\n"}}}}};
}

struct GeneratedMachine {
  fs::path folder;
  std::unique_ptr<standin::StandinMachine> machine;
  quillmere::platform::host::Clock clock = quillmere::platform::host::machine_clock();
  // Replaced by the machine's once it is opened.
  uninstall::UninstallCatalogSources sources{.observations = {.windows = quillmere::platform::windows::api::WindowsApi(clock)},
                                             .windows = quillmere::platform::windows::api::WindowsApi(clock),
                                             .clock = clock};

  GeneratedMachine() {
    folder = fs::temp_directory_path() / ("quillmere-uninstall-catalog-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    auto opened = standin::StandinMachine::open(folder / "machine", standin::standin_test_clock());
    if (!opened) throw std::runtime_error(opened.error());
    machine = std::move(*opened);
    if (auto imported = standin::import_world(*machine, generated_world()); !imported) {
      throw std::runtime_error(imported.error());
    }
    ::setenv(std::string(standin::kMachineFolderVariable).c_str(), machine->folder().c_str(), 1);
    sources = uninstall::default_uninstall_catalog_sources(machine->api(), {}, clock);
    sources.observations.document = [this] { return std::optional<fs::path>(folder / "observations.json"); };
    // One inventory cache for the machine's life, as the program keeps one in its services.
    use_inventory_cache(sources,
                        std::make_shared<catalog::ApplicationInventoryCache>(
                            catalog::platform_application_inventory_sources(machine->api()), sources.clock.steady()));
  }
  // The scan reads its inventory, its end-of-scan revision and the kept inventory through the cache, as the
  // program wires it.
  static void use_inventory_cache(uninstall::UninstallCatalogSources& sources,
                                  const std::shared_ptr<catalog::ApplicationInventoryCache>& cache) {
    sources.inventory = [cache](const catalog::InventoryCancellation& cancel) { return cache->capture(cancel); };
    sources.revision = [cache](const catalog::InventoryCancellation& cancel) {
      return cache->current_revision(cancel);
    };
    sources.kept_inventory = [cache] { return cache->kept(); };
  }
  ~GeneratedMachine() {
    machine.reset();
    fs::remove_all(folder);
  }
};

void scan_once(benchmark::State& state, const uninstall::UninstallCatalogSources& sources) {
  std::stop_source never;
  auto built = uninstall::build_application_uninstall_catalog(1, true, {}, never.get_token(), sources);
  if (!built) {
    state.SkipWithError(built.error().diagnostic.c_str());
    return;
  }
  if (built->candidates.size() != kRegistrations) state.SkipWithError("not every registration became a candidate");
  benchmark::DoNotOptimize(built);
}

void BM_UninstallCatalogFreshCapture(benchmark::State& state) {
  GeneratedMachine fixture;
  for (auto _ : state) {
    // A cache of its own per scan: the inventory is captured afresh every time, and its revision
    // digested from every uninstall key, as in a program's first scan.
    auto sources = fixture.sources;
    GeneratedMachine::use_inventory_cache(
        sources, std::make_shared<catalog::ApplicationInventoryCache>(
                     catalog::platform_application_inventory_sources(fixture.machine->api()), sources.clock.steady()));
    scan_once(state, sources);
  }
}
BENCHMARK(BM_UninstallCatalogFreshCapture)->Unit(benchmark::kMillisecond);

void BM_UninstallCatalogUnchangedRevision(benchmark::State& state) {
  GeneratedMachine fixture;
  scan_once(state, fixture.sources);  // fills the process's inventory cache and the observation document
  for (auto _ : state) scan_once(state, fixture.sources);
}
BENCHMARK(BM_UninstallCatalogUnchangedRevision)->Unit(benchmark::kMillisecond);

// One reading of the inventory revision digested from every uninstall key, as a first scan
// reads it (a scan reads the revision twice: the cache's check and the end-of-scan comparison).
void BM_UninstallCatalogRevisionOnly(benchmark::State& state) {
  GeneratedMachine fixture;
  for (auto _ : state) {
    auto revision =
        quillmere::platform::windows::inventory::platform_application_inventory_revision(fixture.machine->api(), {});
    if (!revision) state.SkipWithError("the revision could not be read");
    benchmark::DoNotOptimize(revision);
  }
}
BENCHMARK(BM_UninstallCatalogRevisionOnly)->Unit(benchmark::kMillisecond);

// The same reading at an unchanged registry, as a rescan reads it: the registry's change token
// stands for the uninstall keys digested the last time.
void BM_UninstallCatalogRevisionUnchanged(benchmark::State& state) {
  GeneratedMachine fixture;
  quillmere::platform::windows::inventory::InventoryRevisionMemo memo;
  (void)quillmere::platform::windows::inventory::platform_application_inventory_revision(fixture.machine->api(), {},
                                                                                         memo);
  for (auto _ : state) {
    auto revision = quillmere::platform::windows::inventory::platform_application_inventory_revision(
        fixture.machine->api(), {}, memo);
    if (!revision) state.SkipWithError("the revision could not be read");
    benchmark::DoNotOptimize(revision);
  }
}
BENCHMARK(BM_UninstallCatalogRevisionUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace bench_uninstall_catalog
