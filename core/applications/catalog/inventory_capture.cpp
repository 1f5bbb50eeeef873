#include "core/applications/catalog/inventory_capture.h"

#include <chrono>
#include <memory>

#include "base/log/log.h"
#include "base/sync/poisonable_mutex.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/platform_inventory.h"

namespace quillmere::core::applications::catalog {
namespace {

constexpr std::string_view kCaptureTarget = "quillmere_core::applications::catalog";

bool capture_cancelled(const InventoryCancellation& cancellation) { return cancellation && cancellation(); }

}  // namespace

struct ApplicationInventoryCache::State {
  ApplicationInventorySources sources;
  platform::host::MonotonicClock steady;
  base::sync::PoisonableMutex mutex;
  // The index is kept built and shared: a rescan at an unchanged revision is handed the same
  // facts instead of indexing every application again.
  struct Entry {
    std::string revision;
    std::shared_ptr<const ApplicationInventory> index;
  };
  std::optional<Entry> entry;
};

ApplicationInventoryCache::ApplicationInventoryCache(ApplicationInventorySources sources,
                                                     platform::host::MonotonicClock steady)
    : state_(std::make_unique<State>()) {
  state_->sources = std::move(sources);
  state_->steady = std::move(steady);
}
ApplicationInventoryCache::~ApplicationInventoryCache() = default;

void ApplicationInventoryCache::mark_broken() { state_->mutex.mark_broken(); }

std::optional<std::string> ApplicationInventoryCache::current_revision(const InventoryCancellation& cancellation) {
  auto revision = state_->sources.revision(cancellation);
  if (!revision) return std::nullopt;
  return std::move(*revision);
}

std::optional<CapturedApplicationInventory> ApplicationInventoryCache::kept() {
  base::sync::PoisonableMutex::Lock lock(state_->mutex);
  if (!lock.usable() || !state_->entry) return std::nullopt;
  return CapturedApplicationInventory{state_->entry->index, state_->entry->revision};
}

CapturedApplicationInventory ApplicationInventoryCache::capture(const InventoryCancellation& cancellation) {
  const auto start = state_->steady();
  CapturedApplicationInventory result;
  auto finish = [&](std::shared_ptr<const ApplicationInventory> inventory, std::optional<std::string> revision) {
    result.inventory = std::move(inventory);
    result.revision = std::move(revision);
  };
  const auto empty = [] { return std::make_shared<const ApplicationInventory>(empty_application_inventory()); };
  if (capture_cancelled(cancellation)) {
    finish(empty(), std::nullopt);
  } else {
    const auto revision = state_->sources.revision(cancellation);
    std::shared_ptr<const ApplicationInventory> hit;
    if (revision) {
      base::sync::PoisonableMutex::Lock lock(state_->mutex);
      if (lock.usable() && state_->entry && state_->entry->revision == *revision) hit = state_->entry->index;
    }
    if (hit) {
      finish(std::move(hit), *revision);
    } else {
      auto captured = state_->sources.capture(cancellation);
      if (captured) {
        auto index =
            std::make_shared<const ApplicationInventory>(build_application_inventory_index(std::move(*captured), true));
        if (revision) {
          base::sync::PoisonableMutex::Lock lock(state_->mutex);
          if (lock.usable()) state_->entry = State::Entry{*revision, index};
        }
        finish(std::move(index), revision ? std::optional<std::string>(*revision) : std::nullopt);
      } else if (capture_cancelled(cancellation)) {
        finish(empty(), std::nullopt);
      } else {
        base::log::warn(kCaptureTarget, "application_inventory_capture_failed",
                        {{"error", captured.error().display_text()}});
        std::shared_ptr<const ApplicationInventory> last;
        {
          base::sync::PoisonableMutex::Lock lock(state_->mutex);
          if (lock.usable() && state_->entry) last = state_->entry->index;
        }
        if (last) {
          // Old facts may still say yes, but a no from them is not final.
          ApplicationInventory stale = *last;
          stale.applications_complete = false;
          stale.tools_complete = false;
          stale.file_systems_complete = false;
          stale.capabilities_complete = false;
          stale.system_complete = false;
          finish(std::make_shared<const ApplicationInventory>(std::move(stale)), std::nullopt);
        } else {
          finish(empty(), std::nullopt);
        }
      }
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(state_->steady() - start).count();
  base::log::debug(kCaptureTarget, "application_inventory_ready",
                   {{"application_count", result.inventory->application_count},
                    {"tool_count", result.inventory->tool_names.size()},
                    {"filesystem_count", result.inventory->file_systems.size()},
                    {"capability_count", result.inventory->capabilities.size()},
                    {"system_complete", result.inventory->system_complete},
                    {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  return result;
}

ApplicationInventorySources platform_application_inventory_sources(const platform::windows::api::WindowsApi& windows) {
  // Every reading of these sources shares one memo, so a rescan at an unchanged registry reads
  // its change token instead of every uninstall key.
  return {
      .revision =
          [windows, memo = std::make_shared<platform::windows::inventory::InventoryRevisionMemo>()](
              const InventoryCancellation& cancellation) {
            return platform::windows::inventory::platform_application_inventory_revision(windows, cancellation, *memo);
          },
      .capture =
          [windows](const InventoryCancellation& cancellation) {
            return platform::windows::inventory::platform_capture_application_inventory(windows, cancellation);
          },
  };
}

CapturedApplicationInventory capture_application_inventory(const platform::windows::api::WindowsApi& windows,
                                                           const InventoryCancellation& cancellation,
                                                           const platform::host::MonotonicClock& steady) {
  ApplicationInventoryCache for_this_call(platform_application_inventory_sources(windows), steady);
  return for_this_call.capture(cancellation);
}

}  // namespace quillmere::core::applications::catalog
