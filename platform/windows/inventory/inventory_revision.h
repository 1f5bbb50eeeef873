#pragma once

// Cheap revisions of the inventory's sources: digests of registry key
// metadata and of the package managers' folders, read without running
// anything, that change whenever the captured inventory may have changed.

#include <expected>
#include <string>

#include "platform/command/controlled_command.h"

namespace quillmere::platform::windows::inventory {

// 64 hex digits over the Scoop apps folders, the Steam library file and
// libraries, and the Chocolatey lib folder (names, sizes and times of their
// entries). Never fails: missing or unreadable folders are marked in the digest.
[[nodiscard]] std::string compute_package_source_revision();

// 64 hex digits over the four Uninstall views, the packaged-application
// repository key and the package-source revision; or
// "windows_application_inventory_revision_cancelled" /
// "windows_inventory_revision_failed error=...".
[[nodiscard]] std::expected<std::string, std::string> compute_windows_inventory_revision(
    const command::CancellationHook& cancellation);

}  // namespace quillmere::platform::windows::inventory
