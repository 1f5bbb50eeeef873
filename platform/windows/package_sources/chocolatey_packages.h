#pragma once

// Ties applications to Chocolatey packages and prepares what a later
// Chocolatey uninstall needs. Every failure is an absent answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/inventory/inventory_records.h"
#include "platform/windows/package_sources/package_locations.h"

namespace quillmere::platform::windows::package_sources {

// choco.exe in the root's "bin", else in the root; only under a trusted root.
[[nodiscard]] std::optional<std::string> locate_chocolatey_executable(const api::WindowsApi& windows);
[[nodiscard]] std::optional<std::string> locate_chocolatey_executable(const api::WindowsApi& windows,
                                                                      const std::optional<ChocolateyRoot>& root);
// The package whose folder under <root>\lib holds the install-source path (lower-cased).
[[nodiscard]] std::optional<std::string> chocolatey_package_from_install_source(const api::WindowsApi& windows,
                                                                                std::string_view text);
[[nodiscard]] std::optional<platform::inventory::ChocolateyPackageTarget> resolve_chocolatey_package_target(
    const api::WindowsApi& windows, std::string_view package_name, std::uint64_t estimated_bytes);
[[nodiscard]] std::optional<platform::inventory::ChocolateyPackageTarget> build_chocolatey_package_target(
    const api::WindowsApi& windows, std::string_view package_name, std::string_view root,
    const command::ControlledExecutable& executable, std::uint64_t estimated_bytes);

}  // namespace quillmere::platform::windows::package_sources
