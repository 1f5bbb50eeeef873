#include "platform/host/private_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/host/descriptor.h"
#include "platform/host/file_append.h"
#include "platform/host/file_system.h"

namespace quillmere::platform::host {

using error::IoError;
using error::IoErrorKind;

std::expected<PrivateCopy, IoError> copy_to_private_file(const std::filesystem::path& source,
                                                         const std::filesystem::path& target, std::uint64_t limit) {
  // Non-blocking so that a pipe planted at the name cannot hold the caller.
  UniqueDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) {
    if (errno == ELOOP) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "the source is a link"));
    return std::unexpected(IoError::from_errno(errno));
  }
  auto status = status_of(in.get());
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->is_regular_file()) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "the source is not a regular file"));
  }
  if (status->size > limit) {
    return std::unexpected(IoError::custom(IoErrorKind::FileTooLarge, "the source exceeds the copy limit"));
  }
  UniqueDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(IoError::from_errno(errno));
  auto discard = [&](IoError why) {
    out.close();
    ::unlink(target.c_str());
    return std::unexpected(std::move(why));
  };
  // The umask may only narrow the mode; set it so that it is exactly owner-only.
  if (::fchmod(out.get(), 0600) != 0) return discard(IoError::from_errno(errno));
  PrivateCopy copy{*status, 0};
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return discard(IoError::from_errno(errno));
    }
    if (got == 0) break;
    copy.bytes_copied += static_cast<std::uint64_t>(got);
    // A file growing during the copy is not copied past its limit.
    if (copy.bytes_copied > limit) {
      return discard(IoError::custom(IoErrorKind::FileTooLarge, "the source exceeds the copy limit"));
    }
    if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written) {
      return discard(written.error());
    }
  }
  if (!out.close()) return discard(IoError::from_errno(errno));
  return copy;
}

}  // namespace quillmere::platform::host
