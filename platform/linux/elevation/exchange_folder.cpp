#include "platform/elevation/exchange_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kExchangeFolderMode = 0700;

bool exchange_folder_is_private(const struct stat& status, std::uint32_t owner_uid) {
  return S_ISDIR(status.st_mode) && status.st_uid == owner_uid && (status.st_mode & 07777) == kExchangeFolderMode;
}

}  // namespace

fs::path user_runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return runtime;
  }
  std::error_code error;
  auto temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

std::expected<ExchangeFolder, error::IoError> create_private_exchange_folder(const fs::path& runtime_folder) {
  host::UniqueDescriptor parent(::open(runtime_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return std::unexpected(error::IoError::from_errno(errno));
  std::array<unsigned char, 12> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  std::string name = "quillmere-exchange-";
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (const unsigned char byte : random) {
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0x0F]);
  }
  // mkdir never follows a link at the last step and fails when the name exists.
  if (::mkdirat(parent.get(), name.c_str(), kExchangeFolderMode) != 0) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  ExchangeFolder created;
  created.path = runtime_folder / name;
  created.folder.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!created.folder) return std::unexpected(error::IoError::from_errno(errno));
  struct stat status {};
  // The umask may have taken bits away but never adds any; set the mode exactly.
  if (::fchmod(created.folder.get(), kExchangeFolderMode) != 0 || ::fstat(created.folder.get(), &status) != 0) {
    return std::unexpected(error::IoError::from_errno(errno));
  }
  if (!exchange_folder_is_private(status, ::geteuid())) {
    return std::unexpected(
        error::IoError::custom(error::IoErrorKind::PermissionDenied, "exchange folder is not private"));
  }
  return created;
}

bool check_private_exchange_folder(const fs::path& folder, std::uint32_t owner_uid) {
  host::UniqueDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  return opened && ::fstat(opened.get(), &status) == 0 && exchange_folder_is_private(status, owner_uid);
}

}  // namespace quillmere::platform::elevation
