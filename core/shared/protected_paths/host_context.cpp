#include "core/shared/protected_paths/host_context.h"

#include "core/shared/known_folders/known_folders.h"
#include "platform/host/volumes.h"

namespace quillmere::core::shared::protected_paths {

HostProtectionContext current_host_protection_context() {
  HostProtectionContext context;
  if (auto folders = known_folders::known_user_directories()) {
    context.home = folders->user_profile;
    for (const auto& folder : folders->user_folders) context.user_folders.push_back(folder.path);
  }
  if (auto volumes = platform::host::list_local_volumes()) {
    for (const auto& volume : *volumes) context.volume_roots.push_back(volume.mount_point);
  }
  return context;
}

}  // namespace quillmere::core::shared::protected_paths
