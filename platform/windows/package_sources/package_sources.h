#pragma once

// What the package managers Scoop, Steam, Chocolatey and winget have
// installed, one fact per package. Only reads (and one temporary export file
// for winget, removed again); never fails: trouble clears `complete`.

#include "platform/command/controlled_command.h"
#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::package_sources {

// Of the Windows machine handed in.
[[nodiscard]] platform::inventory::PackageSourceFacts collect_package_source_facts(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation);

// The trusted winget of the user's execution alias, as a Windows path; none when absent.
[[nodiscard]] std::optional<std::string> locate_trusted_winget(const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows::package_sources
