#pragma once

#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::shared::protected_paths {

// The protection context of this machine and user: the home and user folders from the known
// folders, and the mount points of the local volumes. Parts that cannot be read are left empty;
// "/" always counts as a volume root.
[[nodiscard]] HostProtectionContext current_host_protection_context();

// What a folder of the user's own choosing (a custom cleanup rule's) must
// keep clear of: the protected content of every home it could reach, and
// the temporary folders all accounts share. A process acting for its user
// reaches only that user's home; one acting as the super-user reaches every
// account's, root's, and the shared temporary folders, which it must never
// take whole.
struct UserChosenRootGuard {
  std::vector<std::filesystem::path> homes;
  std::vector<std::filesystem::path> shared_temporary_folders;
};
[[nodiscard]] UserChosenRootGuard user_chosen_root_guard(const HostProtectionContext& context, bool superuser,
                                                         const std::vector<std::filesystem::path>& account_homes);
// The same for this process and the accounts this machine lists.
[[nodiscard]] UserChosenRootGuard host_user_chosen_root_guard(const HostProtectionContext& context);

}  // namespace quillmere::core::shared::protected_paths
