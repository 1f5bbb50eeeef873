#include "core/shared/protected_paths/host_context.h"

#include <algorithm>

#include "core/shared/known_folders/known_folders.h"
#include "platform/host/process.h"
#include "platform/host/volumes.h"

namespace quillmere::core::shared::protected_paths {

namespace {

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

}  // namespace

HostProtectionContext current_host_protection_context() {
  HostProtectionContext context;
  if (auto folders = known_folders::known_user_directories()) {
    // Callers compare canonical paths: a home or user folder reached through a
    // link is protected where it really is, and under the name it is known by.
    const auto resolved = canonical_or_same;
    context.home = resolved(folders->user_profile);
    if (context.home != folders->user_profile) context.user_folders.push_back(folders->user_profile);
    for (const auto& folder : folders->user_folders) {
      context.user_folders.push_back(folder.path);
      if (auto real = resolved(folder.path); real != folder.path) context.user_folders.push_back(std::move(real));
    }
  }
  if (auto volumes = platform::host::list_local_volumes()) {
    for (const auto& volume : *volumes) context.volume_roots.push_back(volume.mount_point);
  }
  return context;
}

UserChosenRootGuard user_chosen_root_guard(const HostProtectionContext& context, bool superuser,
                                           const std::vector<std::filesystem::path>& account_homes) {
  UserChosenRootGuard guard;
  const auto add = [&](std::filesystem::path form) {
    form = form.lexically_normal();
    if (!form.has_filename()) form = form.parent_path();
    if (std::ranges::find(guard.homes, form) == guard.homes.end()) guard.homes.push_back(std::move(form));
  };
  const auto add_home = [&](const std::filesystem::path& home) {
    // An account whose home is the volume root (system accounts) owns no home content.
    if (!home.is_absolute() || home.lexically_normal() == home.root_path()) return;
    add(home);
    add(canonical_or_same(home));
  };
  add_home(context.home);
  if (!superuser) return guard;
  add_home("/root");
  for (const auto& home : account_homes) add_home(home);
  for (const std::filesystem::path folder : {"/tmp", "/var/tmp", "/dev/shm"}) {
    guard.shared_temporary_folders.push_back(folder);
    if (auto real = canonical_or_same(folder); real != folder) guard.shared_temporary_folders.push_back(real);
  }
  return guard;
}

UserChosenRootGuard host_user_chosen_root_guard(const HostProtectionContext& context) {
  const bool superuser = platform::host::process_acts_as_superuser();
  return user_chosen_root_guard(
      context, superuser,
      superuser ? platform::host::all_account_home_directories() : std::vector<std::filesystem::path>{});
}

}  // namespace quillmere::core::shared::protected_paths
