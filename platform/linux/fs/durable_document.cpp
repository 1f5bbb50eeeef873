#include "platform/linux/fs/durable_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::fs {

using error::PlatformError;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int close() noexcept {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Writes, flushes and closes; returns 0 or the errno of the failing step.
int finish_file(Descriptor& file, std::string_view content, const char*& step) {
  step = "write document";
  if (const int failure = write_all(file.get(), content); failure != 0) return failure;
  step = "flush document";
  if (::fsync(file.get()) != 0) return errno;
  step = "close document";
  if (file.close() != 0) return errno;
  return 0;
}

void flush_folder(const std::filesystem::path& folder) {
  // Best effort: some file systems refuse fsync on a folder, and the document
  // itself is already complete on disk.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, PlatformError> write_document_durably(const std::filesystem::path& target, std::string_view content,
                                                          const DurableWriteOptions& options) {
  const std::filesystem::path folder = target.parent_path();
  std::filesystem::path temporary;
  int fd = -1;
  if (options.temporary_path) {
    temporary = *options.temporary_path;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.permissions);
  } else {
    std::string pattern = (target.native() + ".tmp-XXXXXX");
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    temporary = pattern;
    if (fd >= 0) {
      ::fchmod(fd, options.permissions);
    }
  }
  if (fd < 0) {
    return std::unexpected(error::platform_error_from_errno("create temporary document", errno));
  }
  Descriptor file(fd);
  const char* step = "";
  int failure = finish_file(file, content, step);
  if (failure == 0) {
    step = "replace document";
    if (::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
  }
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(error::platform_error_from_errno(step, failure));
  }
  flush_folder(folder);
  return {};
}

std::expected<void, PlatformError> create_new_document(const std::filesystem::path& target, std::string_view content,
                                                       mode_t permissions) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) {
    return std::unexpected(error::platform_error_from_errno("create document", errno));
  }
  Descriptor file(fd);
  const char* step = "";
  if (const int failure = finish_file(file, content, step); failure != 0) {
    // The file is ours (we created it); a half-written response must not be read.
    ::unlink(target.c_str());
    return std::unexpected(error::platform_error_from_errno(step, failure));
  }
  flush_folder(target.parent_path());
  return {};
}

}  // namespace quillmere::platform::linux::fs
