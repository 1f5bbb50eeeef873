#include "desktop/plugins/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error/io_error.h"
#include "platform/host/paths.h"

namespace quillmere::desktop::plugins {

namespace {

platform::error::PlatformError write_failure(std::string text, const std::error_code& cause) {
  return platform::error::platform_error_with_io_cause(platform::error::PlatformErrorCode::Io, std::move(text), cause);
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
    const int failed = errno;
    return std::unexpected(
        write_failure(fmt::format("could not write {}: {}", temporary.string(), std::strerror(failed)),
                      std::error_code(failed, std::generic_category())));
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
        write_failure(fmt::format("could not write {}: {}", temporary.string(), std::strerror(saved)),
                      std::error_code(saved, std::generic_category())));
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    return std::unexpected(write_failure(fmt::format("could not replace {}: {}", file.string(), ec.message()), ec));
  }
  return {};
}

}  // namespace quillmere::desktop::plugins
