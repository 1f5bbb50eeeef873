#pragma once

// Small helpers the Windows inventory uses while it turns registry data into
// application records. None of them fails or logs: absence is the answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inventory/inventory_records.h"
#include "platform/windows/api/registry.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

// The text form of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (trailing NULs
// removed, the strings of a multi-string joined by LF); nothing otherwise.
[[nodiscard]] std::optional<std::string> read_registry_text_value(api::RegistryKey& key, std::string_view name);

// Replaces %NAME% references variable by variable, in the environment block's
// order, matching names without regard to ASCII case. Unknown names, lone and
// doubled percent signs stay.
[[nodiscard]] std::string expand_registry_environment_text(std::string_view text,
                                                           const path::EnvironmentVariables& environment);
// The same with the environment of the Windows machine handed in (the text unchanged without one).
[[nodiscard]] std::string expand_registry_environment_text(const api::WindowsApi& windows, std::string_view text);

// Adds the identity unless one of the same source with an ASCII-case-equal
// identifier is there; keeps the list sorted by source, then identifier.
void add_application_source_identity(std::vector<platform::inventory::ApplicationSourceIdentity>& identities,
                                     platform::inventory::ApplicationSourceIdentity identity);

// The final path of an existing object of the machine (links followed) as a
// Windows path; nothing when it cannot be resolved.
[[nodiscard]] std::optional<std::string> resolved_windows_path(const api::WindowsApi& windows, std::string_view path);
// The same, or the path unchanged when it cannot be resolved.
[[nodiscard]] std::string canonical_windows_path(const api::WindowsApi& windows, std::string_view path);
// True when both paths name the same object after canonicalisation.
[[nodiscard]] bool canonical_paths_equal(const api::WindowsApi& windows, std::string_view a, std::string_view b);

}  // namespace quillmere::platform::windows::inventory
