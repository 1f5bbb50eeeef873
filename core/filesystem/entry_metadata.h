#pragma once

// The scans' view of one directory entry; the host reads it (see
// platform/host/entry_metadata.h) and the scan code names it from here.

#include <cstdint>

#include "platform/host/entry_metadata.h"

namespace quillmere::core::filesystem {

using platform::host::EntryMetadata;
using platform::host::kAttributeDirectory;
using platform::host::kAttributeOffline;
using platform::host::kAttributeRecallOnDataAccess;
using platform::host::kAttributeRecallOnOpen;
using platform::host::kAttributeReparsePoint;
using platform::host::kLinkOrPlaceholderMask;
using platform::host::kNameSurrogateTagBit;
using platform::host::kPhysicalDirectoryMask;
using platform::host::kRemotePlaceholderMask;
using platform::host::kReparseTagMountPoint;
using platform::host::kReparseTagSymbolicLink;
using platform::host::read_entry_metadata_at;
using platform::host::read_path_metadata;

// Last-write time in nanoseconds since 1970, signed as the status read gives it: the form the
// duplicate records and the leftover fingerprints compare.
[[nodiscard]] inline std::int64_t metadata_modified_ns(const EntryMetadata& m) {
  return m.modified_seconds * 1'000'000'000 + static_cast<std::int64_t>(m.modified_nanoseconds);
}

// A symbolic link itself: neither another file system's root nor a placeholder of remote data.
[[nodiscard]] inline bool is_plain_link(const EntryMetadata& m) {
  return (m.attributes & kAttributeReparsePoint) != 0 && (m.attributes & kRemotePlaceholderMask) == 0 &&
         m.reparse_tag == kReparseTagSymbolicLink;
}

}  // namespace quillmere::core::filesystem
