#pragma once

// Cheap revisions of the inventory's sources: digests of registry key
// metadata and of the package managers' folders, read without running
// anything, that change whenever the captured inventory may have changed.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command/controlled_command.h"
#include "platform/windows/api/registry.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

// 64 hex digits over the Scoop apps folders, the Steam library file and
// libraries, and the Chocolatey lib folder (names, sizes and times of their
// entries) of the Windows machine handed in. Never fails: missing or unreadable
// folders are marked in the digest.
[[nodiscard]] std::string compute_package_source_revision(const api::WindowsApi& windows);

// The Uninstall views' digests of the last revision read through it (one key read per installed
// application), kept with the registry's change token: while the token is unchanged the next
// reading takes them from here instead of walking every key again. One belongs to whoever reads revisions repeatedly
// (the inventory cache).
class InventoryRevisionMemo {
 public:
  [[nodiscard]] std::optional<std::vector<std::string>> parts_at(const api::Registry& registry,
                                                                 const std::string& token);
  void remember(const api::Registry& registry, std::string token, std::vector<std::string> parts);

 private:
  struct Entry {
    const api::Registry* registry = nullptr;
    std::string token;
    std::vector<std::string> parts;
  };
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// 64 hex digits over the four Uninstall views, the packaged-application
// repository key and the package-source revision; or
// "windows_application_inventory_revision_cancelled" /
// "windows_inventory_revision_failed error=...". The same with or without a memo.
[[nodiscard]] std::expected<std::string, std::string> compute_windows_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation,
    InventoryRevisionMemo* memo = nullptr);

}  // namespace quillmere::platform::windows::inventory
