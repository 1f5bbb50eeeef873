#include "core/cleanup/cleanup_fs.h"

#include <chrono>

#include "platform/host/directory_listing.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup {

rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryStatus& status) noexcept {
  rules::EntryMetadata metadata;
  if (status.is_directory()) {
    metadata.attributes |= rules::kAttributeDirectory;
  } else if (!status.is_regular_file()) {
    metadata.attributes |= rules::kAttributeReparsePoint;
    metadata.reparse_tag = rules::kReparseTagNameSurrogate;
  }
  metadata.size = status.is_regular_file() ? status.size : 0;
  metadata.last_write = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(status.modified_ns)));
  return metadata;
}

bool cleanup_entry_is_link_like(const rules::EntryMetadata& metadata) noexcept {
  return (metadata.attributes & kCleanupLinkLikeMask) != 0;
}

std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryStatus& status) noexcept {
  if (status.modified_ns < 0) return std::nullopt;  // before 1970: no time
  return static_cast<std::uint64_t>(status.modified_ns / 1'000'000);
}

std::expected<CleanupListing, platform::error::IoError> list_cleanup_directory(const std::filesystem::path& directory) {
  auto opened = platform::host::open_directory(directory, platform::host::FinalLink::refuse);
  if (!opened) return std::unexpected(opened.error());
  CleanupListing listing;
  listing.failure = platform::host::list_directory_names(opened->get(), [&](std::string_view name) {
    listing.names.emplace_back(name);
    return true;
  });
  return listing;
}

}  // namespace quillmere::core::cleanup
