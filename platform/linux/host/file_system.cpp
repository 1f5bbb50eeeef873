#include "platform/host/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/file_append.h"
#include "platform/host/paths.h"
#include "platform/linux/fs/stat_metadata.h"
#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::host {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

int at_base(NativeDescriptor directory) { return directory == kNoDescriptor ? AT_FDCWD : directory; }

// Reads what is left of an open file, up to `limit` bytes; nullopt past it.
std::expected<std::optional<std::string>, IoError> read_rest_bounded(NativeDescriptor file, std::uint64_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

void flush_folder_of(const std::filesystem::path& file) {
  // Best effort: some file systems refuse fsync on a folder, and the file
  // itself is already complete on disk.
  const std::filesystem::path folder = file.parent_path();
  UniqueDescriptor descriptor(::open(folder.empty() ? "." : folder.c_str(), kDirectoryFlags));
  if (descriptor) ::fsync(descriptor.get());
}

}  // namespace

bool close_native_descriptor(NativeDescriptor descriptor) noexcept { return ::close(descriptor) == 0; }

int write_holding_broken_pipe(NativeDescriptor descriptor, std::string_view& bytes) noexcept {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failure = written < 0 ? errno : EPIPE;
    // Take back the signal this write raised; sigwait returns at once for a pending signal.
    sigset_t pending;
    int taken = 0;
    while (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1 &&
           ::sigwait(&pipe_signal, &taken) == 0) {
    }
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

std::expected<UniqueDescriptor, IoError> open_directory(const std::filesystem::path& path, FinalLink final_link) {
  const int flags = kDirectoryFlags | (final_link == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int descriptor = ::open(path.c_str(), flags);
  if (descriptor < 0) return last_error();
  return UniqueDescriptor(descriptor);
}

std::expected<UniqueDescriptor, IoError> open_directory_at(NativeDescriptor directory, const char* name) {
  const int descriptor = ::openat(at_base(directory), name, kDirectoryFlags | O_NOFOLLOW);
  if (descriptor < 0) return last_error();
  return UniqueDescriptor(descriptor);
}

std::expected<UniqueDescriptor, IoError> open_directory_for_lookups_at(NativeDescriptor directory, const char* name) {
  const int descriptor = ::openat(at_base(directory), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return last_error();
  return UniqueDescriptor(descriptor);
}

bool is_out_of_descriptors(const IoError& error) noexcept { return error.os_code == EMFILE || error.os_code == ENFILE; }

void raise_open_file_limit_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

static std::expected<EntryStatus, IoError> read_status(int directory, const char* name, int flags) {
  auto st = linux::fs::read_statx(directory, name, flags);
  if (!st) return std::unexpected(IoError::from_errno(st.error()));
  return linux::fs::entry_status_from_statx(*st);
}

std::expected<EntryStatus, IoError> status_at(NativeDescriptor directory, const char* name) {
  return read_status(at_base(directory), name, AT_SYMLINK_NOFOLLOW);
}

std::expected<EntryStatus, IoError> status_of(NativeDescriptor descriptor) {
  return read_status(descriptor, "", AT_EMPTY_PATH);
}

std::expected<EntryStatus, IoError> symlink_status(const std::filesystem::path& path) {
  return status_at(kNoDescriptor, path.c_str());
}

std::expected<EntryStatus, IoError> status(const std::filesystem::path& path) {
  return read_status(AT_FDCWD, path.c_str(), 0);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<UniqueDescriptor, IoError> open_entry(const std::filesystem::path& path) {
  return open_entry_at(kNoDescriptor, path.c_str());
}

std::expected<UniqueDescriptor, IoError> open_entry_at(NativeDescriptor directory, const char* name) {
  const int descriptor = ::openat(at_base(directory), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return last_error();
  return UniqueDescriptor(descriptor);
}

std::expected<void, IoError> remove_at(NativeDescriptor directory, const char* name, bool is_directory) {
  if (::unlinkat(at_base(directory), name, is_directory ? AT_REMOVEDIR : 0) != 0) return last_error();
  return {};
}

std::expected<void, IoError> create_private_directory(const std::filesystem::path& path) {
  return create_private_directory_at(kNoDescriptor, path.c_str());
}

std::expected<void, IoError> create_private_directory_at(NativeDescriptor directory, const char* name) {
  if (::mkdirat(at_base(directory), name, 0700) != 0) return last_error();
  if (::fchmodat(at_base(directory), name, 0700, 0) != 0) return last_error();
  return {};
}

std::expected<void, IoError> open_private_cache_folder(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (const std::error_code error = create_owner_only_directories(path.parent_path())) {
      return std::unexpected(IoError::from_error_code(error));
    }
  }
  if (auto created = create_private_directory(path); !created && created.error().os_code != EEXIST) return created;
  // Never through a link: the folder is ours only if it is a real directory owned by this user.
  UniqueDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return last_error();
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return last_error();
  if (status.st_uid != ::geteuid()) return std::unexpected(IoError::from_errno(EPERM));
  if ((status.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return last_error();
  return {};
}

namespace {

// Makes `path` new (never through a link), readable by this user alone, holding `content`. A
// durable file is on disk when this returns, and a durable file this call made but could not
// finish is removed again (the name was free, so what is left is ours to take back).
std::expected<void, NewFileFailure> make_private_new_file(const std::filesystem::path& path, std::string_view content,
                                                          bool durable) {
  using Stage = NewFileFailure::Stage;
  UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(NewFileFailure{Stage::create, IoError::from_errno(errno)});
  const auto fail = [&](Stage stage, IoError error) {
    file.reset();
    if (durable) ::unlink(path.c_str());
    return std::unexpected(NewFileFailure{stage, std::move(error)});
  };
  if (::fchmod(file.get(), 0600) != 0) return fail(Stage::create, IoError::from_errno(errno));
  if (auto written = write_all(file.get(), content); !written) return fail(Stage::write, std::move(written.error()));
  if (durable && ::fsync(file.get()) != 0) return fail(Stage::write, IoError::from_errno(errno));
  if (!file.close()) return fail(Stage::write, IoError::from_errno(errno));
  if (durable) flush_folder_of(path);
  return {};
}

}  // namespace

std::expected<void, IoError> write_private_new_file(const std::filesystem::path& path, std::string_view content) {
  auto made = make_private_new_file(path, content, false);
  if (!made) return std::unexpected(std::move(made.error().error));
  return {};
}

std::expected<void, NewFileFailure> write_private_new_file_durably(const std::filesystem::path& path,
                                                                   std::string_view content) {
  return make_private_new_file(path, content, true);
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(kNoDescriptor, from.c_str(), kNoDescriptor, to.c_str());
}

std::expected<void, IoError> rename_no_replace_at(NativeDescriptor from_directory, const char* from,
                                                  NativeDescriptor to_directory, const char* to) {
  if (::renameat2(at_base(from_directory), from, at_base(to_directory), to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return last_error();
  // A file system without the no-replace flag: check, then rename. The window
  // between the two is as small as the host allows.
  struct stat st {};
  if (::fstatat(at_base(to_directory), to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  if (errno != ENOENT) return last_error();
  if (::renameat(at_base(from_directory), from, at_base(to_directory), to) != 0) return last_error();
  return {};
}

std::expected<void, IoError> replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  flush_folder_of(to);
  return {};
}

std::expected<std::optional<std::string>, IoError> read_file_bounded(const std::filesystem::path& path,
                                                                     std::uint64_t limit) {
  UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return last_error();
  return read_rest_bounded(file.get(), limit);
}

namespace {

int own_file_flags(OwnFileAccess access) {
  constexpr int kAlways = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case OwnFileAccess::read:
      return O_RDONLY | kAlways;
    case OwnFileAccess::append_private:
      return O_WRONLY | O_CREAT | O_APPEND | kAlways;
    case OwnFileAccess::lock:
      return O_RDWR | O_CREAT | kAlways;
  }
  return O_RDONLY | kAlways;
}

// What stands at `path`, links not followed.
enum class OwnFileEntry : std::uint8_t { missing_or_regular, folder, other };

OwnFileEntry own_file_entry(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return OwnFileEntry::missing_or_regular;
  return S_ISDIR(status.st_mode) ? OwnFileEntry::folder : OwnFileEntry::other;
}

// Renames what stands at `path` to the first free "<name>.unusable[-N]" beside it.
std::expected<std::filesystem::path, IoError> set_aside_entry(const std::filesystem::path& path) {
  constexpr int kMostTries = 100;
  for (int attempt = 1; attempt <= kMostTries; ++attempt) {
    std::filesystem::path target = path;
    target += attempt == 1 ? std::string(".unusable") : ".unusable-" + std::to_string(attempt);
    auto moved = rename_no_replace(path, target);
    if (moved) return target;
    if (moved.error().kind != error::IoErrorKind::AlreadyExists) return std::unexpected(std::move(moved.error()));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

}  // namespace

std::expected<OpenedOwnFile, IoError> open_own_file(const std::filesystem::path& path, OwnFileAccess access) {
  OpenedOwnFile opened;
  // Once to find a regular file, once more after setting aside what else was there.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Judged before the open as well, so that a device at the name is never opened. A folder may
    // hold what someone keeps: it is not moved, and the name fails as a folder.
    const OwnFileEntry entry = own_file_entry(path);
    if (entry == OwnFileEntry::folder) return std::unexpected(IoError::from_errno(EISDIR));
    if (entry == OwnFileEntry::missing_or_regular) {
      opened.file = UniqueDescriptor(::open(path.c_str(), own_file_flags(access), 0600));
      if (!opened.file && errno != ELOOP && errno != ENXIO) return last_error();
      struct stat status {};
      if (opened.file && ::fstat(opened.file.get(), &status) == 0 && S_ISREG(status.st_mode)) {
        // Owner-only also when an older version created it more open.
        if (access != OwnFileAccess::read && (status.st_mode & 077) != 0) {
          ::fchmod(opened.file.get(), status.st_mode & 0700);
        }
        return opened;
      }
      opened.file.reset();
    }
    if (attempt > 0) break;
    auto moved = set_aside_entry(path);
    if (!moved) return std::unexpected(std::move(moved.error()));
    opened.set_aside = std::move(*moved);
  }
  return std::unexpected(IoError::custom(error::IoErrorKind::InvalidInput, "not a regular file: " + path.string()));
}

std::expected<OwnFileText, IoError> read_own_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open_own_file(path, OwnFileAccess::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto bytes = read_rest_bounded(opened->file.get(), limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return OwnFileText{std::move(*bytes), std::move(opened->set_aside)};
}

std::expected<UniqueDescriptor, IoError> open_private_append_file(const std::filesystem::path& path,
                                                                  std::optional<std::filesystem::path>* set_aside) {
  auto opened = open_own_file(path, OwnFileAccess::append_private);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (set_aside != nullptr) *set_aside = std::move(opened->set_aside);
  return std::move(opened->file);
}

std::expected<UniqueDescriptor, IoError> open_existing_append_file(const std::filesystem::path& path) {
  UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!file) return last_error();
  return file;
}

std::expected<void, IoError> write_all(NativeDescriptor file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
  return linux::processes::read_small_file(path);
}

std::expected<DirectoryReader, IoError> DirectoryReader::open_at(NativeDescriptor directory, const char* name) {
  auto opened = open_directory_at(directory, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto status = status_of(opened->get());
  if (!status) return std::unexpected(std::move(status.error()));
  DIR* stream = ::fdopendir(opened->get());
  if (stream == nullptr) return last_error();
  (void)opened->release();  // the stream owns it now
  return DirectoryReader(stream, status->identity);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), identity_(other.identity_) {}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
    stream_ = std::exchange(other.stream_, nullptr);
    identity_ = other.identity_;
  }
  return *this;
}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

NativeDescriptor DirectoryReader::descriptor() const noexcept { return ::dirfd(static_cast<DIR*>(stream_)); }

std::expected<std::optional<ListedEntry>, IoError> DirectoryReader::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return std::optional<ListedEntry>();
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ListedKind kind = ListedKind::unknown;
    switch (entry->d_type) {
      case DT_REG:
        kind = ListedKind::file;
        break;
      case DT_LNK:
        kind = ListedKind::link;
        break;
      case DT_DIR:
        kind = ListedKind::directory;
        break;
      default:
        break;
    }
    return std::optional<ListedEntry>(ListedEntry{entry->d_name, kind});
  }
}

}  // namespace quillmere::platform::host
