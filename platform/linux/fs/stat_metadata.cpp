#include "platform/linux/fs/stat_metadata.h"

#include <sys/sysmacros.h>

#include <cerrno>

namespace quillmere::platform::linux::fs {
namespace {

std::uint64_t device_of(const struct statx& st) {
  return static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
}

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

using platform::host::EntryMetadata;

// Only the fields the metadata and status below are made of: a network file
// system need not fetch the group or access time to answer. The owner comes
// with the attributes a file system keeps beside the times: a shared folder
// offers a user only what the user owns. The device number and the
// attributes come with every answer.
constexpr unsigned kStatusFields = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_SIZE |
                                   STATX_BLOCKS | STATX_MTIME | STATX_CTIME;

int read_statx_into(int directory, const char* name, int flags, struct statx& st) noexcept {
  // Reading an automount point's status must not mount it: a walk over a
  // folder of automount points would otherwise mount (and wait for) each of
  // them, network shares included. Unmounted, the point shows its own file
  // system, which a walk treats as a mount and does not enter.
  return ::statx(directory, name, flags | AT_NO_AUTOMOUNT, kStatusFields, &st) != 0 ? errno : 0;
}

std::expected<struct statx, int> read_statx(int directory, const char* name, int flags) {
  struct statx st {};
  if (const int error = read_statx_into(directory, name, flags, st); error != 0) return std::unexpected(error);
  return st;
}

bool is_mount_root(const struct statx& st) noexcept {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

EntryMetadata entry_metadata_from_statx(const struct statx& st, std::optional<std::uint64_t> parent_device) {
  using namespace platform::host;
  EntryMetadata m;
  m.logical_bytes = st.stx_size;
  m.allocated_bytes = st.stx_blocks * 512U;
  m.modified_seconds = st.stx_mtime.tv_sec;
  m.modified_nanoseconds = st.stx_mtime.tv_nsec;
  m.device = device_of(st);
  m.inode = st.stx_ino;
  m.changed_ns = nanoseconds(st.stx_ctime);
  m.link_count = st.stx_nlink;
  m.owner_uid = st.stx_uid;
  m.mode = st.stx_mode;
  if (S_ISLNK(st.stx_mode)) {
    m.attributes = kAttributeReparsePoint;
    m.reparse_tag = kReparseTagSymbolicLink;
    return m;
  }
  if (S_ISDIR(st.stx_mode)) m.attributes = kAttributeDirectory;
  m.special = !S_ISDIR(st.stx_mode) && !S_ISREG(st.stx_mode);
  // A mount below a folder (of a folder, or of a single file bound onto a
  // path) shows another file system's content, or content reached elsewhere
  // too: a bind mount of the same disk keeps the device number.
  if (parent_device && (*parent_device != m.device || is_mount_root(st))) {
    m.attributes |= kAttributeReparsePoint;
    m.reparse_tag = kReparseTagMountPoint;
  }
  return m;
}

platform::host::EntryStatus entry_status_from_statx(const struct statx& st) {
  platform::host::EntryStatus status;
  status.identity = {device_of(st), st.stx_ino};
  status.mode = st.stx_mode;
  status.size = st.stx_size;
  status.allocated_bytes = st.stx_blocks * 512;  // stx_blocks is in 512-byte units
  status.modified_ns = nanoseconds(st.stx_mtime);
  status.changed_ns = nanoseconds(st.stx_ctime);
  status.link_count = st.stx_nlink;
  status.owner_uid = st.stx_uid;
  status.mount_root = is_mount_root(st);
  // statx may leave out fields a file system cannot supply; an inode number
  // left out reads as 0 and would match any other such entry.
  status.identity_known = (st.stx_mask & STATX_INO) != 0;
  return status;
}

}  // namespace quillmere::platform::linux::fs
