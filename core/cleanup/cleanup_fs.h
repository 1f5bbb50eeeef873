#pragma once

// The few file-system reads cleanup's walks share: an entry's own metadata in
// the form the rule matchers take, and a directory's names.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cleanup/rules/matcher.h"
#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/file_status.h"

namespace quillmere::core::cleanup {

// Everything that is neither a plain file nor a plain directory (links,
// devices, sockets) is treated as a link: never opened, entered or deleted.
inline constexpr std::uint32_t kCleanupLinkLikeMask = 0x441400;

[[nodiscard]] rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryStatus& status) noexcept;
[[nodiscard]] bool cleanup_entry_is_link_like(const rules::EntryMetadata& metadata) noexcept;
[[nodiscard]] std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryStatus& status) noexcept;
// The same for an entry as the shared walk read it.
[[nodiscard]] rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryMetadata& listed) noexcept;
[[nodiscard]] std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryMetadata& listed) noexcept;

// A folder every user may create entries in while only each entry's owner may
// remove it (the sticky bit and write permission for all: /tmp, /var/tmp).
// Below one, a cleanup offers and takes only what the user may remove: the
// user's own entries, in the user's own folders the user may write; another
// user's folder is not entered at all.
[[nodiscard]] bool cleanup_folder_is_shared(std::uint32_t mode) noexcept;
// Whether an entry below a shared folder is the user's to take (a folder: to enter).
[[nodiscard]] bool cleanup_entry_is_users_own(std::uint32_t owner_uid, std::uint32_t mode, bool directory) noexcept;

struct CleanupListing {
  std::vector<std::string> names;
  // Entries the listing could not read (its failure ended it part-way).
  std::optional<platform::error::IoError> failure;
};
// Opens the directory without following a final link.
[[nodiscard]] std::expected<CleanupListing, platform::error::IoError> list_cleanup_directory(
    const std::filesystem::path& directory);

// The names of a directory the walk holds open.
[[nodiscard]] CleanupListing list_open_cleanup_directory(platform::host::NativeDescriptor directory);

struct CleanupTreeSurvey {
  bool changed = false;     // an entry's status changed after the given instant
  bool foreign = false;     // a folder of another file system, or a mount point, lies inside
  bool unreadable = false;  // something could not be read or the tree moved meanwhile
  // What a tree with no finding holds, as a deletion counts it: every entry but a folder, and the
  // sizes of the files whose last name it holds.
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// Reads the whole tree below a directory (links are not followed) and stops at
// the first finding. Deleting a tree in one step cannot skip part of it, so
// whatever would refuse part of it is found before its first file goes.
[[nodiscard]] CleanupTreeSurvey survey_cleanup_tree(const std::filesystem::path& directory,
                                                    const platform::host::FileIdentity& identity,
                                                    std::optional<std::int64_t> changed_after_ns);
// The same for the folder `name` inside an open directory.
[[nodiscard]] CleanupTreeSurvey survey_cleanup_tree_at(platform::host::NativeDescriptor parent, const std::string& name,
                                                       const platform::host::FileIdentity& identity,
                                                       std::optional<std::int64_t> changed_after_ns);

}  // namespace quillmere::core::cleanup
