#include "platform/host/durable_document.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/host/descriptor.h"
#include "platform/host/file_append.h"

namespace quillmere::platform::host {

using error::IoError;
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

// "<target>.tmp-" and ten random letters or digits: a name nobody can know ahead of the write.
std::expected<std::string, int> temporary_name(const std::filesystem::path& target) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 10> random{};
  // A request this small is answered whole once the pool is ready, signals or not.
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return std::unexpected(errno != 0 ? errno : EIO);
  }
  std::string name = target.native() + ".tmp-";
  for (const unsigned char byte : random) name.push_back(kLetters[byte % kLetters.size()]);
  return name;
}

// A new owner-only file that nothing stood at: made exclusively, never through a link. The mode
// is set, not left to the umask, which can narrow it to nothing.
std::expected<UniqueDescriptor, DocumentWriteFailure> create_temporary(const std::filesystem::path& target,
                                                                       std::filesystem::path& temporary) {
  constexpr int kAttempts = 16;
  int failed = EEXIST;
  for (int attempt = 0; attempt < kAttempts && failed == EEXIST; ++attempt) {
    auto name = temporary_name(target);
    if (!name) {
      failed = name.error();
      break;
    }
    temporary = std::move(*name);
    UniqueDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      if (::fchmod(file.get(), 0600) == 0) return file;
      failed = errno;
      ::unlink(temporary.c_str());
      break;
    }
    failed = errno;
  }
  return std::unexpected(DocumentWriteFailure{DocumentWriteStep::create, temporary, IoError::from_errno(failed)});
}

}  // namespace

PlatformError DocumentWriteFailure::platform_error() const {
  const char* label = step == DocumentWriteStep::create  ? "create temporary document"
                      : step == DocumentWriteStep::write ? "write document"
                                                         : "replace document";
  return error::platform_error_from_io(label, cause);
}

std::expected<void, DocumentWriteFailure> write_document_durably(const std::filesystem::path& target,
                                                                 std::string_view content,
                                                                 const DocumentWriteOptions& options) {
  std::filesystem::path temporary;
  auto file = create_temporary(target, temporary);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto fail = [&](DocumentWriteStep step, int failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(DocumentWriteFailure{step, temporary, IoError::from_errno(failure)});
  };
  const char* ignored = "";
  if (const int failure = finish_file(*file, content, ignored); failure != 0) {
    return fail(DocumentWriteStep::write, failure);
  }
  if (options.before_replace) {
    try {
      options.before_replace(temporary);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  // The rename replaces whatever entry holds the target's name, a link included, and writes
  // through nothing.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(DocumentWriteStep::replace, errno);
  flush_folder(target.parent_path());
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
