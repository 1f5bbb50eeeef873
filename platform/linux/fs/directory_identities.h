#pragma once

// The identities of a folder's entries, read in one listing, so that later
// steps can tell whether a name still names the file that was listed.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/error/platform_error.h"
#include "platform/host/paths.h"
#include "platform/linux/fs/host_file_system.h"

namespace quillmere::platform::linux::fs {

using CancellationProbe = std::function<bool()>;

// Name -> identity of every entry of the folder (links are not followed).
// Fails with UserCancelled "directory identity enumeration cancelled" when the
// probe answers true, otherwise with the I/O error under "read directory entry
// identities". Entries that vanish during the listing are left out.
[[nodiscard]] std::expected<std::map<std::string, FileIdentity>, error::PlatformError> read_directory_entry_identities(
    const std::filesystem::path& folder, const CancellationProbe& cancelled);

using host::FileSizes;
[[nodiscard]] FileSizes platform_file_size_on_disk(const EntryStatus& status) noexcept;

}  // namespace quillmere::platform::linux::fs
