#pragma once

// The process-wide inventory: a capture of the installed software is reused
// for as long as the cheap revision of the same sources is unchanged. Never
// fails: a failed capture serves the last facts (or none) with
// `system_complete` false.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/applications/catalog/application_inventory.h"
#include "platform/command/controlled_command.h"
#include "platform/error/platform_error.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::core::applications::catalog {

using InventoryCancellation = platform::command::CancellationHook;

struct CapturedApplicationInventory {
  // Never empty, and never changed once built: the cache hands the same facts to every caller of
  // one revision instead of a copy each.
  std::shared_ptr<const ApplicationInventory> inventory;
  std::optional<std::string> revision;
};

// Where captures come from; the platform entries unless a test replaces them.
struct ApplicationInventorySources {
  std::function<std::expected<std::string, platform::error::PlatformError>(const InventoryCancellation&)> revision;
  std::function<std::expected<PlatformApplicationInventory, platform::error::PlatformError>(
      const InventoryCancellation&)>
      capture;
};

// The platform entries over the Windows machine handed in.
[[nodiscard]] ApplicationInventorySources platform_application_inventory_sources(
    const platform::windows::api::WindowsApi& windows);

// A capture of the machine for a caller that was handed no cache: taken afresh and kept nowhere,
// its time measured on `steady` (the program's).
[[nodiscard]] CapturedApplicationInventory capture_application_inventory(
    const platform::windows::api::WindowsApi& windows, const InventoryCancellation& cancellation,
    const platform::host::MonotonicClock& steady);

// The inventory of the last capture, served again while the platform's revision is unchanged; the
// program builds one over the platform's sources and hands it to the areas that list applications.
// The time each capture takes, which its log line gives, is measured on `steady` (the program's).
class ApplicationInventoryCache {
 public:
  ApplicationInventoryCache(ApplicationInventorySources sources, platform::host::MonotonicClock steady);
  ~ApplicationInventoryCache();
  ApplicationInventoryCache(const ApplicationInventoryCache&) = delete;
  ApplicationInventoryCache& operator=(const ApplicationInventoryCache&) = delete;

  [[nodiscard]] CapturedApplicationInventory capture(const InventoryCancellation& cancellation);
  // The revision of the sources now, read the way captures read it (nothing when unreadable).
  [[nodiscard]] std::optional<std::string> current_revision(const InventoryCancellation& cancellation);
  // The last capture with the revision it was taken at, as kept; reads nothing, so whether it is
  // still current is for the caller to find out. Nothing while none is kept.
  [[nodiscard]] std::optional<CapturedApplicationInventory> kept();
  // Makes the cache behave as after a holder ended abnormally.
  void mark_broken();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::core::applications::catalog
