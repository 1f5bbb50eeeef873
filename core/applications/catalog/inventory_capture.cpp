#include "core/applications/catalog/inventory_capture.h"

#include <chrono>

#include "base/log/log.h"
#include "base/sync/poisonable_mutex.h"
#include "platform/windows/inventory/platform_inventory.h"

namespace quillmere::core::applications::catalog {
namespace {

constexpr std::string_view kCaptureTarget = "quillmere_core::applications::catalog";

bool capture_cancelled(const InventoryCancellation& cancellation) { return cancellation && cancellation(); }

}  // namespace

struct ApplicationInventoryCache::State {
  ApplicationInventorySources sources;
  base::sync::PoisonableMutex mutex;
  struct Entry {
    std::string revision;
    PlatformApplicationInventory facts;
  };
  std::optional<Entry> entry;
};

ApplicationInventoryCache::ApplicationInventoryCache(ApplicationInventorySources sources)
    : state_(std::make_unique<State>()) {
  state_->sources = std::move(sources);
}
ApplicationInventoryCache::~ApplicationInventoryCache() = default;

void ApplicationInventoryCache::mark_broken() { state_->mutex.mark_broken(); }

CapturedApplicationInventory ApplicationInventoryCache::capture(const InventoryCancellation& cancellation) {
  const auto start = std::chrono::steady_clock::now();
  CapturedApplicationInventory result;
  auto finish = [&](ApplicationInventory inventory, std::optional<std::string> revision) {
    result.inventory = std::move(inventory);
    result.revision = std::move(revision);
  };
  if (capture_cancelled(cancellation)) {
    finish(empty_application_inventory(), std::nullopt);
  } else {
    const auto revision = state_->sources.revision(cancellation);
    std::optional<PlatformApplicationInventory> hit;
    if (revision) {
      base::sync::PoisonableMutex::Lock lock(state_->mutex);
      if (lock.usable() && state_->entry && state_->entry->revision == *revision) {
        hit = clone_platform_application_inventory(state_->entry->facts);
      }
    }
    if (hit) {
      finish(build_application_inventory_index(std::move(*hit), true), *revision);
    } else {
      auto captured = state_->sources.capture(cancellation);
      if (captured) {
        if (revision) {
          base::sync::PoisonableMutex::Lock lock(state_->mutex);
          if (lock.usable()) state_->entry = State::Entry{*revision, clone_platform_application_inventory(*captured)};
        }
        finish(build_application_inventory_index(std::move(*captured), true),
               revision ? std::optional<std::string>(*revision) : std::nullopt);
      } else if (capture_cancelled(cancellation)) {
        finish(empty_application_inventory(), std::nullopt);
      } else {
        base::log::warn(kCaptureTarget, "application_inventory_capture_failed",
                        {{"error", captured.error().display_text()}});
        std::optional<PlatformApplicationInventory> stale;
        {
          base::sync::PoisonableMutex::Lock lock(state_->mutex);
          if (lock.usable() && state_->entry) stale = clone_platform_application_inventory(state_->entry->facts);
        }
        if (stale) {
          // Old facts may still say yes, but a no from them is not final.
          stale->applications_complete = false;
          stale->tools_complete = false;
          stale->file_systems_complete = false;
          stale->capabilities_complete = false;
        }
        finish(stale ? build_application_inventory_index(std::move(*stale), false) : empty_application_inventory(),
               std::nullopt);
      }
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  base::log::debug(kCaptureTarget, "application_inventory_ready",
                   {{"application_count", result.inventory.application_count},
                    {"tool_count", result.inventory.tool_names.size()},
                    {"filesystem_count", result.inventory.file_systems.size()},
                    {"capability_count", result.inventory.capabilities.size()},
                    {"system_complete", result.inventory.system_complete},
                    {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  return result;
}

ApplicationInventorySources platform_application_inventory_sources() {
  return {
      .revision = platform::windows::inventory::platform_application_inventory_revision,
      .capture = platform::windows::inventory::platform_capture_application_inventory,
  };
}

CapturedApplicationInventory capture_application_inventory(const InventoryCancellation& cancellation) {
  ApplicationInventoryCache for_this_call(platform_application_inventory_sources());
  return for_this_call.capture(cancellation);
}

ApplicationInventory capture_application_inventory_uncancellable() {
  return capture_application_inventory({}).inventory;
}

}  // namespace quillmere::core::applications::catalog
