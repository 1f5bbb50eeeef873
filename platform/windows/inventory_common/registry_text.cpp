#include "platform/windows/inventory_common/registry_text.h"

#include <algorithm>
#include <filesystem>

#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::inventory {

using platform::inventory::ApplicationSourceIdentity;
using platform::inventory::ascii_iequal;
using platform::inventory::ascii_iless;
using platform::inventory::ascii_lower_text;

std::optional<std::string> read_registry_text_value(api::RegistryKey& key, std::string_view name) {
  const auto value = key.query_value(name);
  if (!value) return std::nullopt;
  using T = api::RegistryValueType;
  if (value->type != T::String && value->type != T::ExpandString && value->type != T::MultiString) {
    return std::nullopt;
  }
  std::string text = api::decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value->type == T::MultiString) std::ranges::replace(text, '\0', '\n');
  return text;
}

std::string expand_registry_environment_text(std::string_view text, const path::EnvironmentVariables& environment) {
  std::string current(text);
  for (const auto& [name, value] : environment) {
    const std::string token = ascii_lower_text("%" + name + "%");
    const std::string lowered = ascii_lower_text(current);
    std::size_t found = lowered.find(token);
    if (found == std::string::npos) continue;
    std::string replaced;
    std::size_t previous = 0;
    while (found != std::string::npos) {
      replaced.append(current, previous, found - previous);
      replaced.append(value);
      previous = found + token.size();
      found = lowered.find(token, previous);
    }
    replaced.append(current, previous);
    current = std::move(replaced);
  }
  return current;
}

std::string expand_registry_environment_text(const api::WindowsApi& windows, std::string_view text) {
  const auto* system = windows.system;
  if (system == nullptr) return std::string(text);
  return expand_registry_environment_text(text, system->environment());
}

void add_application_source_identity(std::vector<ApplicationSourceIdentity>& identities,
                                     ApplicationSourceIdentity identity) {
  for (const auto& existing : identities) {
    if (existing.source == identity.source && ascii_iequal(existing.identifier, identity.identifier)) return;
  }
  identities.push_back(std::move(identity));
  if (identities.size() >= 2) {
    std::ranges::stable_sort(identities, [](const ApplicationSourceIdentity& a, const ApplicationSourceIdentity& b) {
      if (a.source != b.source) return a.source < b.source;
      return ascii_iless(a.identifier, b.identifier);
    });
  }
}

std::optional<std::string> resolved_windows_path(const api::WindowsApi& windows, std::string_view path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  const auto host = mapper->to_host(path);
  if (!host) return std::nullopt;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(*host, error);
  if (error) return std::nullopt;
  return mapper->to_windows(resolved);
}

std::string canonical_windows_path(const api::WindowsApi& windows, std::string_view path) {
  auto resolved = resolved_windows_path(windows, path);
  return resolved ? std::move(*resolved) : std::string(path);
}

bool canonical_paths_equal(const api::WindowsApi& windows, std::string_view a, std::string_view b) {
  return windows_paths_equal(windows, canonical_windows_path(windows, a), canonical_windows_path(windows, b));
}

}  // namespace quillmere::platform::windows::inventory
