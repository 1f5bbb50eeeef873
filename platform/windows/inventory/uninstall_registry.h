#pragma once

// The uninstall registrations of one registry location turned into
// application records, added to or merged into the capture's working map.

#include <set>
#include <string>

#include "platform/windows/api/registry.h"
namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api
#include "platform/windows/package_sources/package_reconciliation.h"

namespace quillmere::platform::windows::inventory {

enum class UninstallScope { current_user, machine };

struct UninstallRegistryView {
  api::RegistryRoot hive = api::RegistryRoot::LocalMachine;
  api::RegistryView view = api::RegistryView::Key64;
  UninstallScope scope = UninstallScope::machine;
};

struct UninstallViewRead {
  bool opened = false;
  bool complete = false;
};

// From the registry of the Windows machine handed in.
[[nodiscard]] UninstallViewRead collect_uninstall_registry_records(
    const api::WindowsApi& windows, const UninstallRegistryView& view,
    package_sources::ApplicationRecordMap& applications_by_key, std::set<std::string>& conflicting_registration_keys);

}  // namespace quillmere::platform::windows::inventory
