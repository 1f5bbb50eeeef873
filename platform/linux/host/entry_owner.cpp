#include "platform/host/entry_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::platform::host {

std::expected<bool, error::IoError> entry_owned_by_current_user(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(error::IoError::from_errno(errno));
  return st.st_uid == ::geteuid();
}

std::uint32_t current_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace quillmere::platform::host
