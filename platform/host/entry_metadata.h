#pragma once

// Metadata of one directory entry as the scans see it, read without following
// links. The scan rules are written in terms of file attribute bits; each host
// maps its own metadata onto those bits, so that one set of rules serves host
// folders and the Windows paths of the stand-in alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributeRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttributeRecallOnDataAccess = 0x400000;
// Links, junctions, mount points and cloud placeholders: never followed or read.
inline constexpr std::uint32_t kLinkOrPlaceholderMask = 0x441400;
// Entries whose data is not on the local disk.
inline constexpr std::uint32_t kRemotePlaceholderMask = 0x441000;
inline constexpr std::uint32_t kPhysicalDirectoryMask = 0x441410;
inline constexpr std::uint32_t kNameSurrogateTagBit = 0x20000000;
inline constexpr std::uint32_t kReparseTagSymbolicLink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;

struct EntryMetadata {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t logical_bytes = 0;
  // Size on disk: the blocks the file system allocated for the entry.
  std::uint64_t allocated_bytes = 0;
  // Last-write time relative to 1970-01-01 UTC; seconds may be negative.
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  // A pipe, socket or device node: listed like a file, but with no content of its own to read.
  bool special = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Status-change time in nanoseconds since 1970: moves whenever the content or the metadata is rewritten.
  std::int64_t changed_ns = 0;
  // Names the file has: its blocks are freed only when the last one goes.
  std::uint64_t link_count = 1;
  // The owning account and the permission bits, where the host has them (0 elsewhere).
  std::uint32_t owner_uid = 0;
  std::uint32_t mode = 0;

  [[nodiscard]] bool is_directory() const { return (attributes & kAttributeDirectory) != 0; }
  [[nodiscard]] bool is_link_or_placeholder() const { return (attributes & kLinkOrPlaceholderMask) != 0; }
  [[nodiscard]] bool is_remote_placeholder() const { return (attributes & kRemotePlaceholderMask) != 0; }
  [[nodiscard]] bool is_physical_directory() const {
    return (attributes & kPhysicalDirectoryMask) == kAttributeDirectory;
  }
  [[nodiscard]] bool is_name_surrogate() const {
    return (attributes & kAttributeReparsePoint) != 0 && (reparse_tag & kNameSurrogateTagBit) != 0;
  }
};

// Reads `name` inside the open directory `directory` without following a
// final link. An entry that is the root of a mount (another file system, or a
// bind mount of the same one) or lies on another device than `parent_device`
// is marked as a reparse point, so that no scan descends into it. Pass no
// parent device for an entry read on its own (a scan root may itself be a
// mount point).
[[nodiscard]] std::expected<EntryMetadata, error::IoError> read_entry_metadata_at(
    NativeDescriptor directory, const char* name, std::optional<std::uint64_t> parent_device);

// Reads a path on its own without following a final link.
[[nodiscard]] std::expected<EntryMetadata, error::IoError> read_path_metadata(const std::string& path);

}  // namespace quillmere::platform::host
