#pragma once

// Input/output failures of the host, classified into one portable vocabulary
// of kinds, and their conversion into a PlatformError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error/platform_error.h"

namespace quillmere::platform::error {

// The vocabulary written after "kind=" and "error_kind=" in texts and logs.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int errno_value) noexcept;
// Codes of the Windows error space, for failures reported by the Windows
// logic (through the stand-in or, later, the real API).
[[nodiscard]] IoErrorKind io_error_kind_from_windows_code(std::uint32_t code) noexcept;

// One I/O failure: its kind, the operating-system code when there is one, and its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::int64_t> os_code;
  std::string message;

  // An errno value with its system text.
  [[nodiscard]] static IoError from_errno(int errno_value);
  // A std::error_code: generic and system categories carry errno values on this host.
  [[nodiscard]] static IoError from_error_code(const std::error_code& code);
  // A failure without an operating-system code (for example a short read).
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message);
};

// "<label>: kind=<kind> os_code=Some(<code>)|None error=<text>", code AccessDenied for a
// permission failure, InvalidData for invalid input or data, Io otherwise; NotAttempted;
// no failure reason.
[[nodiscard]] PlatformError platform_error_from_io(std::string_view label, const IoError& error);
[[nodiscard]] PlatformError platform_error_from_io(std::string_view label, const std::error_code& error);
[[nodiscard]] PlatformError platform_error_from_errno(std::string_view label, int errno_value);
// A failure told in its own words that still names the input/output failure underneath
// (`io_kind`, `os_code`).
[[nodiscard]] PlatformError platform_error_with_io_cause(PlatformErrorCode code, std::string diagnostic,
                                                         const std::error_code& cause);

}  // namespace quillmere::platform::error
