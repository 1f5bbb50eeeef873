#pragma once

// Files an elevated helper reads or writes live in a folder only the
// application's user may enter: created by the unprivileged side, exclusively,
// with mode 0700, inside its own runtime folder, and checked by the elevated
// side before any use, so that no other user can plant, swap or link the files.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::elevation {

struct ExchangeFolder {
  std::filesystem::path path;
  host::UniqueDescriptor folder;  // opened without following links, close-on-exec
};

// A new folder with a random name inside `runtime_folder` (which must be a real
// directory of this user, not a link). AlreadyExists never happens twice: the
// name is random and the creation exclusive.
[[nodiscard]] std::expected<ExchangeFolder, error::IoError> create_private_exchange_folder(
    const std::filesystem::path& runtime_folder);

// $XDG_RUNTIME_DIR when it is an absolute path, else the system's temporary folder.
[[nodiscard]] std::filesystem::path user_runtime_folder();

// True when `folder` is a directory (not a link) owned by `owner_uid` with no
// access for anyone else.
[[nodiscard]] bool check_private_exchange_folder(const std::filesystem::path& folder, std::uint32_t owner_uid);

}  // namespace quillmere::platform::elevation
