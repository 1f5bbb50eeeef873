#include "platform/applications/application_id.h"

#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/registered_command.h"

namespace quillmere::platform::applications {
namespace {

enum class AncestorState { Missing, PlainFolder, Doubtful };

AncestorState ancestor_state(const windows::api::WindowsApi& windows, std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return AncestorState::Doubtful;
  const auto host_path = mapper->to_host(windows_path);
  if (!host_path) return AncestorState::Doubtful;
  auto status = host::symlink_status(*host_path);
  if (!status) {
    return status.error().kind == error::IoErrorKind::NotFound ? AncestorState::Missing : AncestorState::Doubtful;
  }
  return status->is_directory() ? AncestorState::PlainFolder : AncestorState::Doubtful;
}

}  // namespace

std::string derive_application_id(std::string_view identity_key) {
  return windows::uninstall::derive_application_id(identity_key);
}

bool is_application_path_confirmed_absent(const windows::api::WindowsApi& windows, std::string_view windows_path) {
  windows::path::WindowsPath path{std::string(windows_path)};
  if (!path.is_absolute()) return false;
  if (ancestor_state(windows, path.text()) != AncestorState::Missing) return false;
  for (auto parent = path.parent(); parent; parent = parent->parent()) {
    const auto state = ancestor_state(windows, parent->text());
    if (state == AncestorState::Doubtful) return false;
    if (!parent->parent()) return state == AncestorState::PlainFolder;
  }
  return false;
}

}  // namespace quillmere::platform::applications
