#include "platform/host/entry_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmere::platform::host {

std::expected<bool, error::IoError> entry_owned_by_current_user(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(error::IoError::from_errno(errno));
  return st.st_uid == ::geteuid();
}

std::uint32_t current_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

ActingUser current_acting_user() {
  ActingUser user{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()), {}};
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, groups.data());
    for (int i = 0; i < read; ++i) user.groups.push_back(static_cast<std::uint32_t>(groups[static_cast<std::size_t>(i)]));
  }
  return user;
}

std::optional<RemovalRefusal> removal_refusal(const ActingUser& user, std::uint32_t entry_owner,
                                              const FolderAccess& folder) noexcept {
  if (user.uid == 0) return std::nullopt;
  // One class of bits applies: the owner's, else the group's, else everyone's.
  std::uint32_t write = S_IWOTH;
  std::uint32_t search = S_IXOTH;
  if (folder.owner_uid == user.uid) {
    write = S_IWUSR;
    search = S_IXUSR;
  } else if (folder.owner_gid == user.gid || std::ranges::find(user.groups, folder.owner_gid) != user.groups.end()) {
    write = S_IWGRP;
    search = S_IXGRP;
  }
  const bool others = entry_owner != user.uid;
  if ((folder.mode & write) == 0 || (folder.mode & search) == 0) {
    return others ? RemovalRefusal::other_users_entry : RemovalRefusal::no_permission;
  }
  // A sticky folder (a shared temporary folder) lets only an entry's owner, or its own, remove it.
  if ((folder.mode & S_ISVTX) != 0 && others && folder.owner_uid != user.uid) return RemovalRefusal::other_users_entry;
  return std::nullopt;
}

std::expected<std::optional<RemovalRefusal>, error::IoError> entry_removal_refusal(const std::filesystem::path& entry,
                                                                                   const ActingUser& user) {
  struct stat own {};
  if (::lstat(entry.c_str(), &own) != 0) return std::unexpected(error::IoError::from_errno(errno));
  const auto parent = entry.parent_path();
  struct stat folder {};
  if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  return removal_refusal(user, static_cast<std::uint32_t>(own.st_uid),
                         {static_cast<std::uint32_t>(folder.st_uid), static_cast<std::uint32_t>(folder.st_gid),
                          static_cast<std::uint32_t>(folder.st_mode)});
}

}  // namespace quillmere::platform::host
