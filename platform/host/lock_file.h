#pragma once

// Advisory whole-file locks that keep a second process of ours out of an
// operation. The lock lives as long as the LockFile object; the file itself is
// never removed, because removing a lock file lets two processes lock two
// different files under one name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

enum class LockMode { Shared, Exclusive };

// Which step failed: the lock file could not be opened (or created), or it
// was opened and the host refused the lock for another reason than a holder.
enum class LockFileStep : std::uint8_t { open, acquire };

struct LockFileError {
  LockFileStep step = LockFileStep::open;
  error::IoError cause;

  // "open lock file: kind=…" or "lock file: kind=…".
  [[nodiscard]] error::PlatformError platform_error() const;
};

class LockFile {
 public:
  // Opens (creating when missing, never truncating, as an own file of
  // file_system.h: a link, pipe or other non-regular entry at the name is set
  // aside, and logged) and locks the file without waiting. Returns nullopt when another
  // open of the file holds a conflicting lock.
  [[nodiscard]] static std::expected<std::optional<LockFile>, LockFileError> try_lock(const std::filesystem::path& path,
                                                                                      LockMode mode);

 private:
  explicit LockFile(UniqueDescriptor descriptor) noexcept : descriptor_(std::move(descriptor)) {}
  // Closing the last descriptor of the file releases the lock.
  UniqueDescriptor descriptor_;
};

}  // namespace quillmere::platform::host
