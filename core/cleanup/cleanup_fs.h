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
#include "platform/host/file_status.h"

namespace quillmere::core::cleanup {

// Everything that is neither a plain file nor a plain directory (links,
// devices, sockets) is treated as a link: never opened, entered or deleted.
inline constexpr std::uint32_t kCleanupLinkLikeMask = 0x441400;

[[nodiscard]] rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryStatus& status) noexcept;
[[nodiscard]] bool cleanup_entry_is_link_like(const rules::EntryMetadata& metadata) noexcept;
[[nodiscard]] std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryStatus& status) noexcept;

struct CleanupListing {
  std::vector<std::string> names;
  // Entries the listing could not read (its failure ended it part-way).
  std::optional<platform::error::IoError> failure;
};
// Opens the directory without following a final link.
[[nodiscard]] std::expected<CleanupListing, platform::error::IoError> list_cleanup_directory(
    const std::filesystem::path& directory);

}  // namespace quillmere::core::cleanup
