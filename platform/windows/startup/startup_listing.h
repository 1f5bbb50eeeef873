#pragma once

// The one entry that reads every Windows startup source at once: the
// providers run side by side, each on a thread of its own, and their scans come
// back in a fixed source order whatever order they finish in.

#include <functional>
#include <memory>
#include <vector>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

// The six providers, replaceable so that a test can make one fail.
struct StartupSourceProviders {
  std::function<PlatformStartupSourceScan(const CancellationCheck&)> registry_run;
  std::function<PlatformStartupSourceScan(const CancellationCheck&)> packaged_tasks;
  std::function<std::vector<PlatformStartupSourceScan>(const CancellationCheck&)> startup_folders;
  std::function<PlatformStartupSourceScan(const CancellationCheck&)> services;
  std::function<PlatformStartupSourceScan(const CancellationCheck&)> scheduled_tasks;
  std::function<PlatformStartupSourceScan(const CancellationCheck&)> advanced_autoruns;
};

[[nodiscard]] StartupSourceProviders windows_startup_source_providers(const api::WindowsApi& windows);

// Never fails: a provider that throws becomes an unavailable scan of its
// source, a cancellation before the start one "windows.startup" scan.
[[nodiscard]] std::vector<PlatformStartupSourceScan> run_startup_source_providers(
    const StartupSourceProviders& providers, std::shared_ptr<const CancellationCheck> is_cancelled);
[[nodiscard]] std::vector<PlatformStartupSourceScan> list_windows_startup_items(const api::WindowsApi& windows,
                                                                                CancellationCheck is_cancelled);
[[nodiscard]] std::vector<PlatformStartupSourceScan> list_windows_startup_items(const StartupSourceProviders& providers,
                                                                                CancellationCheck is_cancelled);

// The scan of a source whose provider is not part of this build.
[[nodiscard]] PlatformStartupSourceScan unavailable_source_scan(std::string_view source_id, bool required,
                                                                StartupCoverageReason reason);

}  // namespace quillmere::platform::windows::startup
