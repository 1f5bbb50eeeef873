#pragma once

// What the elevated startup helper does with an accepted batch: it reads again,
// with its own rights, only the sources the batch names, finds each item in
// that fresh reading, checks that the item may be changed through the helper
// and is still the item that was planned (by its artifact digest), and applies
// the change with the same per-source dispatch as the application. Nothing the
// application sent is trusted beyond the source id, the item id, the digest
// and the desired state.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/elevation/startup_helper_message.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/startup_change_dispatch.h"

namespace quillmere::platform::windows::startup {

// The sources the helper reads again; replaceable so that a test can see which were read.
struct StartupHelperSources {
  std::function<PlatformStartupSourceScan()> services;
  std::function<PlatformStartupSourceScan()> registry_run;
  std::function<std::vector<PlatformStartupSourceScan>()> startup_folders;
  std::function<PlatformStartupSourceScan()> scheduled_tasks;
  std::function<PlatformStartupSourceScan()> advanced_autoruns;
  std::function<StartupChangeResult(const PlatformStartupChangeRequest&)> apply;
};
[[nodiscard]] StartupHelperSources windows_startup_helper_sources(const api::WindowsApi& windows);

// Whether the helper may change items of the source at all (packaged tasks are not on the list).
[[nodiscard]] bool startup_helper_source_allowed(std::string_view source_id);

[[nodiscard]] StartupChangeResult apply_startup_helper_item(const elevation::StartupHelperRequestItem& item,
                                                            std::span<const PlatformStartupSourceScan> fresh,
                                                            const StartupHelperSources& sources);

// One result per item, in item order; one item's failure never stops the others.
[[nodiscard]] std::vector<StartupChangeResult> apply_startup_helper_items(
    std::span<const elevation::StartupHelperRequestItem> items, const StartupHelperSources& sources);

}  // namespace quillmere::platform::windows::startup
