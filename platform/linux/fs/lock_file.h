#pragma once

// Advisory whole-file locks that keep a second process of ours out of an
// operation. The lock lives as long as the LockFile object; the file itself is
// never removed, because removing a lock file lets two processes lock two
// different files under one name.

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error/platform_error.h"

namespace quillmere::platform::linux::fs {

enum class LockMode { Shared, Exclusive };

class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens (creating when missing, never truncating) and locks the file without
  // waiting. Returns nullopt when another open of the file holds a conflicting
  // lock, a PlatformError when the file cannot be opened or locked.
  [[nodiscard]] static std::expected<std::optional<LockFile>, error::PlatformError> try_lock(
      const std::filesystem::path& path, LockMode mode);

 private:
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillmere::platform::linux::fs
