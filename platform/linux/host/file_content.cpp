#include "platform/host/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/file_system.h"

namespace quillmere::platform::host {

std::expected<UniqueDescriptor, error::IoError> open_file_for_content_read(const std::filesystem::path& path) {
  // Non-blocking so that a pipe planted at the name cannot hold the worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  return UniqueDescriptor(fd);
}

std::expected<UniqueDescriptor, error::IoError> open_file_for_content_read_at(NativeDescriptor folder,
                                                                              const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  return UniqueDescriptor(fd);
}

std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const UniqueDescriptor file(fd);
  auto status = status_of(file.get());
  if (!status) return std::nullopt;
  return status->identity;
}

std::expected<std::size_t, error::IoError> read_file_at(NativeDescriptor file, std::span<std::uint8_t> buffer,
                                                        std::uint64_t offset) {
  const ssize_t n = ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(error::IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, error::IoError> read_file_next(NativeDescriptor file, std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(file, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(error::IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

void advise_sequential_read(NativeDescriptor file) noexcept {
  (void)::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::string content_read_error_text(const error::IoError& error) {
  if (!error.os_code) return error.message;
  return error.message + " (os error " + std::to_string(*error.os_code) + ")";
}

}  // namespace quillmere::platform::host
