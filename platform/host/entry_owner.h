#pragma once

// Whether an entry belongs to the user this process runs as. Folders named by
// environment variables or other programs' settings are cleaned only when the
// user owns them: such a name can lead into someone else's files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/error/io_error.h"

namespace quillmere::platform::host {

// Reads the entry itself, never what a link points to.
[[nodiscard]] std::expected<bool, error::IoError> entry_owned_by_current_user(const std::filesystem::path& path);

// The account this process acts as, which the owner of an entry is compared with.
[[nodiscard]] std::uint32_t current_user_id() noexcept;

// The account and groups a removal is done as: the owner and group of a folder are compared with
// them to tell which of its permission classes applies.
struct ActingUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // the supplementary groups
};
[[nodiscard]] ActingUser current_acting_user();

// Why an entry cannot be removed by a user: it is another user's, in a folder that lets only an
// entry's owner remove it or that this user may not change; or the user's own, in a folder the
// user may not change.
enum class RemovalRefusal : std::uint8_t { other_users_entry, no_permission };

// The folder an entry would be removed from, as far as its permission bits go.
struct FolderAccess {
  std::uint32_t owner_uid = 0;
  std::uint32_t owner_gid = 0;
  std::uint32_t mode = 0;
};

// What the folder's bits say of removing an entry owned by `entry_owner` (access lists and
// read-only mounts aside): the superuser may remove anything.
[[nodiscard]] std::optional<RemovalRefusal> removal_refusal(const ActingUser& user, std::uint32_t entry_owner,
                                                            const FolderAccess& folder) noexcept;
// The same for an entry on disk, read without following it, and the folder it lies in.
[[nodiscard]] std::expected<std::optional<RemovalRefusal>, error::IoError> entry_removal_refusal(
    const std::filesystem::path& entry, const ActingUser& user);

}  // namespace quillmere::platform::host
