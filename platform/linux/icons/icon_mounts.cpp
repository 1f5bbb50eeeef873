#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/host/file_icons.h"
#include "platform/linux/volumes/volumes.h"

namespace quillmere::platform::host {
namespace {

constexpr std::array<std::string_view, 16> kNetworkFileSystems{
    "nfs", "nfs4",      "cifs",   "smb3", "smbfs", "ncpfs",  "afs",  "ceph",
    "9p",  "glusterfs", "lustre", "gfs2", "ocfs2", "davfs2", "coda", "sshfs"};

bool is_remote_or_user_space_type(std::string_view type) {
  // "fuse", "fuseblk" and every "fuse.<daemon>": a daemon answers for them, and a stalled one
  // stalls whoever asks.
  if (type.starts_with("fuse")) return true;
  return std::ranges::find(kNetworkFileSystems, type) != kNetworkFileSystems.end();
}

}  // namespace

std::vector<HostMount> host_mounts_for_icon_checks() {
  std::vector<HostMount> mounts;
  auto table = linux::volumes::read_mountinfo();
  // Without the table no path can be shown to be local: treat all as remote.
  if (!table) return {{"/", true}};
  for (const auto& entry : *table) {
    mounts.push_back({entry.mount_point.native(), is_remote_or_user_space_type(entry.filesystem_type)});
  }
  return mounts;
}

std::optional<std::string> installed_icon_decoder_path() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return std::nullopt;
  return (program.parent_path() / "quillmere-icon-decoder").native();
}

}  // namespace quillmere::platform::host
