#pragma once

// Cheap revisions of the inventory's sources: digests of registry key
// metadata and of the package managers' folders, read without running
// anything, that change whenever the captured inventory may have changed.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command/controlled_command.h"
#include "platform/error/io_error.h"
#include "platform/windows/api/registry.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

// One entry of a package-source folder as its listing reads it: the name with its ASCII letters
// in lower case, the size and the last write in nanoseconds since 1970 (0 for an earlier time).
struct PackageSourceListingEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  auto operator<=>(const PackageSourceListingEntry&) const = default;
};

// What one read of a folder's enumeration gives: the entry's own record (name, size, last write
// in signed nanoseconds since 1970), a failure for an entry that could not be read, or nothing
// at the end of the folder.
struct PackageSourceRecord {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};
using PackageSourceEnumeration = std::function<std::optional<std::expected<PackageSourceRecord, error::IoError>>()>;

// The entries of one folder, at most `limit` reads of its enumeration: every read counts, an
// entry that could not be read is skipped (it is neither an empty entry nor the end).
[[nodiscard]] std::vector<PackageSourceListingEntry> list_package_source_directory(
    const PackageSourceEnumeration& enumeration, std::size_t limit);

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
