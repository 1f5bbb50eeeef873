#include "platform/host/durable_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/file_append.h"

namespace quillmere::platform::host {

using error::PlatformError;

namespace {

// Writes, flushes and closes; returns 0 or the errno of the failing step.
int finish_file(UniqueDescriptor& file, std::string_view content, const char*& step) {
  step = "write document";
  if (auto written = write_all(file.get(), content); !written) {
    return static_cast<int>(written.error().os_code.value_or(EIO));
  }
  step = "flush document";
  if (::fsync(file.get()) != 0) return errno;
  step = "close document";
  if (!file.close()) return errno;
  return 0;
}

void flush_folder(const std::filesystem::path& folder) {
  // Best effort: some file systems refuse fsync on a folder, and the document
  // itself is already complete on disk.
  const UniqueDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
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
  UniqueDescriptor file(fd);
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
                                                       std::uint32_t permissions) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) {
    return std::unexpected(error::platform_error_from_errno("create document", errno));
  }
  UniqueDescriptor file(fd);
  const char* step = "";
  if (const int failure = finish_file(file, content, step); failure != 0) {
    // The file is ours (we created it); a half-written response must not be read.
    ::unlink(target.c_str());
    return std::unexpected(error::platform_error_from_errno(step, failure));
  }
  flush_folder(target.parent_path());
  return {};
}

}  // namespace quillmere::platform::host
