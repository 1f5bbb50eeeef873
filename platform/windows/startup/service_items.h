#pragma once

// The startup source "windows.services": services that start automatically
// and services that are disabled. A service is never changed from the user's
// own process; one the user may change is marked as needing elevation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/service_control.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

enum class ServiceTargetState : std::uint8_t { Present, Missing, Unknown };

struct ServiceTarget {
  std::vector<std::string> arguments;
  std::optional<std::string> path;
  // "quoted", "unquoted" or "unresolved".
  std::string_view resolution = "unresolved";
  ServiceTargetState state = ServiceTargetState::Unknown;
};

// The executable a service's configured command line starts, how it was found
// and whether it is there.
[[nodiscard]] ServiceTarget resolve_service_target(const api::WindowsApi& windows, std::string_view binary_path);
[[nodiscard]] ServiceTarget build_service_target(const api::WindowsApi& windows, std::string_view path_text,
                                                 std::string_view argument_text, std::string_view resolution);

struct ServiceEnumerationEntry {
  std::string name;
  std::string display_name;
  bool running = false;
};

struct ServiceConfiguration {
  std::string binary_path;
  std::uint32_t start_type = 3;
  std::optional<std::uint32_t> delayed_autostart;
  std::optional<std::uint32_t> launch_protection;
};

// The delayed-start flag and launch protection of an opened service added to
// its configuration; a value that cannot be read is none (and logged).
[[nodiscard]] ServiceConfiguration query_service_configuration(api::ServiceHandle& service, std::string_view name,
                                                               api::ServiceConfig config);

[[nodiscard]] PlatformStartupItem build_service_startup_item(const api::WindowsApi& windows,
                                                             const ServiceEnumerationEntry& entry,
                                                             const ServiceConfiguration& configuration,
                                                             const std::optional<std::string>& description);

// The last-write time of the service's registry key, Unix milliseconds.
[[nodiscard]] std::optional<std::uint64_t> service_registry_modified_at_ms(const api::WindowsApi& windows,
                                                                           std::string_view name);

// "service:" and the name in lower case.
[[nodiscard]] std::string service_provider_item_id(std::string_view name);

[[nodiscard]] PlatformStartupSourceScan list_service_startup_items(const api::WindowsApi& windows,
                                                                   const CancellationCheck& is_cancelled);

}  // namespace quillmere::platform::windows::startup
