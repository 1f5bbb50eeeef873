#pragma once

// One capture of the software a Windows machine knows: the uninstall
// registrations of both scopes and views, the packaged applications, the
// package managers' facts (gathered on a worker meanwhile) reconciled with
// them, and the machine facts (tools, file system, capabilities, version).

#include <expected>
#include <string>

#include "platform/command/controlled_command.h"
#include "platform/inventory/inventory_records.h"
#include "platform/windows/package_sources/package_reconciliation.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

inline constexpr const char* kInventoryToolNames[] = {"cargo.exe", "conda.exe",  "docker.exe", "dotnet.exe",
                                                      "go.exe",    "java.exe",   "node.exe",   "npm.cmd",
                                                      "pnpm.cmd",  "python.exe", "rustc.exe",  "rustup.exe"};

// Attaches each fact to the one record it stands for, or surfaces it as an application of its own;
// install paths are compared as the machine handed in resolves them.
void reconcile_package_source_facts(const api::WindowsApi& windows,
                                    package_sources::ApplicationRecordMap& applications_by_key,
                                    std::vector<platform::inventory::PackageSourceFact> facts);

// The inventory of the Windows machine handed in, or "windows_application_inventory_cancelled" /
// "windows_application_registry_unavailable". Nothing partial is ever returned.
[[nodiscard]] std::expected<platform::inventory::PlatformApplicationInventory, std::string>
capture_windows_application_inventory(const api::WindowsApi& windows, const command::CancellationHook& cancellation);

}  // namespace quillmere::platform::windows::inventory
