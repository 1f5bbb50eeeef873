#pragma once

#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::shared::protected_paths {

// The protection context of this machine and user: the home and user folders from the known
// folders, and the mount points of the local volumes. Parts that cannot be read are left empty;
// "/" always counts as a volume root.
[[nodiscard]] HostProtectionContext current_host_protection_context();

}  // namespace quillmere::core::shared::protected_paths
