#include "platform/host/third_party_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/host/descriptor.h"
#include "platform/host/file_append.h"

namespace quillmere::platform::host {

namespace {

using error::IoError;
using error::IoErrorKind;

std::int64_t modified_of(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

ThirdPartyFileSnapshot snapshot_of(const struct stat& status) {
  return {{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
          static_cast<std::uint64_t>(status.st_size),
          modified_of(status)};
}

ReplaceFailure failure(ReplaceFailureStage stage, int errno_value) { return {stage, IoError::from_errno(errno_value)}; }

std::string derived_temporary_name(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  return "." + name + ".quillmere-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
}

// Whether the name still holds the snapshot's file, as a regular file and not a link.
std::expected<struct stat, ReplaceFailure> still_the_same(int directory, const std::string& name,
                                                          const ThirdPartyFileSnapshot& snapshot) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failure(ReplaceFailureStage::changed, errno));
  }
  if (!S_ISREG(status.st_mode) || snapshot_of(status) != snapshot) {
    return std::unexpected(ReplaceFailure{ReplaceFailureStage::changed,
                                          IoError::custom(IoErrorKind::Other, "the file changed since it was read")});
  }
  return status;
}

}  // namespace

std::expected<std::optional<ThirdPartyFile>, IoError> read_third_party_file(const std::filesystem::path& path,
                                                                            std::uint64_t limit) {
  UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<ThirdPartyFile>{};
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  }
  if (static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::unexpected(IoError::custom(IoErrorKind::FileTooLarge, "the file exceeds the read limit"));
  }
  ThirdPartyFile out;
  out.snapshot = snapshot_of(status);
  char buffer[65536];
  for (;;) {
    const ssize_t read = ::read(file.get(), buffer, sizeof buffer);
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (read == 0) break;
    out.content.append(buffer, static_cast<std::size_t>(read));
    if (out.content.size() > limit) {
      return std::unexpected(IoError::custom(IoErrorKind::FileTooLarge, "the file exceeds the read limit"));
    }
  }
  return std::optional<ThirdPartyFile>(std::move(out));
}

std::expected<void, ReplaceFailure> replace_third_party_file(const std::filesystem::path& path,
                                                             const ThirdPartyFileSnapshot& snapshot,
                                                             std::string_view content,
                                                             std::string_view temporary_name) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string name = path.filename().string();
  UniqueDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(failure(ReplaceFailureStage::write, errno));
  auto before = still_the_same(directory.get(), name, snapshot);
  if (!before) return std::unexpected(before.error());

  const std::string temporary = temporary_name.empty() ? derived_temporary_name(name) : std::string(temporary_name);
  const mode_t mode = before->st_mode & 07777;
  UniqueDescriptor file(
      ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(failure(ReplaceFailureStage::write, errno));
  auto discard = [&](ReplaceFailure why) {
    file.close();
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return std::unexpected(std::move(why));
  };
  // The owner first: changing it clears set-id bits, which the mode then restores.
  if (::geteuid() == 0 && ::fchown(file.get(), before->st_uid, before->st_gid) != 0) {
    return discard(failure(ReplaceFailureStage::write, errno));
  }
  if (::fchmod(file.get(), mode) != 0) return discard(failure(ReplaceFailureStage::write, errno));
  if (auto written = write_all(file.get(), content); !written) {
    return discard({ReplaceFailureStage::write, written.error()});
  }
  if (::fsync(file.get()) != 0) return discard(failure(ReplaceFailureStage::write, errno));
  if (!file.close()) return discard(failure(ReplaceFailureStage::write, errno));
  // Checked again at the last moment: a program that rewrote its file meanwhile keeps its version.
  if (auto again = still_the_same(directory.get(), name, snapshot); !again) return discard(again.error());
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    return discard(failure(ReplaceFailureStage::replace, errno));
  }
  ::fsync(directory.get());
  return {};
}

}  // namespace quillmere::platform::host
