#include "desktop/plugins/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/paths.h"

namespace quillmere::desktop::plugins {

namespace {

platform::error::PlatformError write_failure(std::string text) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::Io, std::move(text));
}

}  // namespace

std::expected<void, platform::error::PlatformError> write_file_atomically(const std::filesystem::path& file,
                                                                          std::string_view text) {
  // Settings and window state go to the application's folder, the autostart
  // entry to a folder shared with other programs: create owner-only, change nothing.
  std::error_code ec = platform::host::create_owner_only_directories(file.parent_path());
  auto temporary = file;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        write_failure(fmt::format("could not write {}: {}", temporary.string(), std::strerror(errno))));
  }
  bool ok = true;
  while (ok && !text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected(
        write_failure(fmt::format("could not write {}: {}", temporary.string(), std::strerror(saved))));
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) return std::unexpected(write_failure(fmt::format("could not replace {}: {}", file.string(), ec.message())));
  return {};
}

}  // namespace quillmere::desktop::plugins
