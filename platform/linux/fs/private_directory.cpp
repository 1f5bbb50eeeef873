#include "platform/linux/fs/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillmere::platform::linux::fs {

namespace {

std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }

}  // namespace

std::error_code create_owner_only_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return errno_code(ENOENT);

  // The missing tail of the path, deepest first.
  std::vector<std::filesystem::path> missing;
  struct stat status {};
  std::filesystem::path probe = folder;
  while (::stat(probe.c_str(), &status) != 0) {
    if (errno != ENOENT) return errno_code(errno);
    missing.push_back(probe);
    const std::filesystem::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) break;
    probe = parent;
  }
  if (missing.empty() || missing.back() != probe) {
    if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
  }

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
  }
  if (::stat(folder.c_str(), &status) != 0) return errno_code(errno);
  if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
  return {};
}

std::error_code create_private_directories(const std::filesystem::path& folder) {
  if (const std::error_code error = create_owner_only_directories(folder)) return error;
  struct stat status {};
  // Best effort: a folder of another owner keeps its mode, and so does a shared folder such as
  // the temporary folder (its sticky bit says others keep files there), even when this process
  // owns it, as root owns /tmp.
  if (::stat(folder.c_str(), &status) == 0 && (status.st_mode & 077) != 0 && (status.st_mode & S_ISVTX) == 0 &&
      status.st_uid == ::geteuid()) {
    ::chmod(folder.c_str(), status.st_mode & 07700);
  }
  return {};
}

}  // namespace quillmere::platform::linux::fs
