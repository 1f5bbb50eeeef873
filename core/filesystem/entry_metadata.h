#pragma once

// The scans' view of one directory entry; the host reads it (see
// platform/host/entry_metadata.h) and the scan code names it from here.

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

}  // namespace quillmere::core::filesystem
