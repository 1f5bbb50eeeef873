#pragma once

// What the package managers Scoop, Steam, Chocolatey and winget have
// installed, one fact per package. Only reads (and one temporary export file
// for winget, removed again); never fails: trouble clears `complete`.

#include "platform/command/controlled_command.h"
#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::windows::package_sources {

[[nodiscard]] platform::inventory::PackageSourceFacts collect_package_source_facts(
    const command::CancellationHook& cancellation);

// The trusted winget of the user's execution alias, as a Windows path; none when absent.
[[nodiscard]] std::optional<std::string> locate_trusted_winget();

}  // namespace quillmere::platform::windows::package_sources
