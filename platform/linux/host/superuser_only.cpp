#include "platform/host/superuser_only.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillmere::platform::host {

std::expected<bool, error::IoError> changeable_by_superuser_only(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::filesystem::path walked = path.lexically_normal();
  bool leaf = true;
  while (true) {
    struct stat status {};
    if (::lstat(walked.c_str(), &status) != 0) return std::unexpected(error::IoError::from_errno(errno));
    if (S_ISLNK(status.st_mode)) return false;
    if (leaf ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) return false;
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (walked == walked.root_path()) return true;
    walked = walked.parent_path();
    leaf = false;
  }
}

}  // namespace quillmere::platform::host
