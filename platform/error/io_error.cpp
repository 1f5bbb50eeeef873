#include "platform/error/io_error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"

template <>
struct quillmere::base::json::Enum<quillmere::platform::error::IoErrorKind> {
  static constexpr std::string_view name = "IoErrorKind";
  static constexpr std::array<std::string_view, 42> names = {
      "NotFound",
      "PermissionDenied",
      "ConnectionRefused",
      "ConnectionReset",
      "HostUnreachable",
      "NetworkUnreachable",
      "ConnectionAborted",
      "NotConnected",
      "AddrInUse",
      "AddrNotAvailable",
      "NetworkDown",
      "BrokenPipe",
      "AlreadyExists",
      "WouldBlock",
      "NotADirectory",
      "IsADirectory",
      "DirectoryNotEmpty",
      "ReadOnlyFilesystem",
      "FilesystemLoop",
      "StaleNetworkFileHandle",
      "InvalidInput",
      "InvalidData",
      "TimedOut",
      "WriteZero",
      "StorageFull",
      "NotSeekable",
      "QuotaExceeded",
      "FileTooLarge",
      "ResourceBusy",
      "ExecutableFileBusy",
      "Deadlock",
      "CrossesDevices",
      "TooManyLinks",
      "InvalidFilename",
      "ArgumentListTooLong",
      "Interrupted",
      "Unsupported",
      "UnexpectedEof",
      "OutOfMemory",
      "InProgress",
      "Other",
      "Uncategorized",
  };
};
static_assert(quillmere::base::json::Enum<quillmere::platform::error::IoErrorKind>::names.size() ==
              static_cast<std::size_t>(quillmere::platform::error::IoErrorKind::Uncategorized) + 1);

namespace quillmere::platform::error {
namespace {

std::string system_text(int errno_value) {
  // strerror_r (GNU form) may or may not use the buffer; its result is what counts.
  char buffer[256] = {};
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fmt::format("error {}", errno_value);
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept { return base::json::enum_name(kind); }

IoErrorKind io_error_kind_from_errno(int errno_value) noexcept {
  switch (errno_value) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EDQUOT:
      return IoErrorKind::QuotaExceeded;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EINPROGRESS:
      return IoErrorKind::InProgress;
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Uncategorized;
  }
}

IoErrorKind io_error_kind_from_windows_code(std::uint32_t code) noexcept {
  switch (code) {
    case 2:   // file not found
    case 3:   // path not found
    case 15:  // invalid drive
    case 53:  // bad network path
    case 67:  // bad network name
      return IoErrorKind::NotFound;
    case 5:
      return IoErrorKind::PermissionDenied;
    case 87:
      return IoErrorKind::InvalidInput;
    case 39:   // handle disk full
    case 112:  // disk full
      return IoErrorKind::StorageFull;
    case 8:   // not enough memory
    case 14:  // out of memory
      return IoErrorKind::OutOfMemory;
    case 17:
      return IoErrorKind::CrossesDevices;  // not same device
    case 19:
      return IoErrorKind::ReadOnlyFilesystem;  // write protected
    case 32:                                   // sharing violation
    case 33:                                   // lock violation
    case 170:                                  // busy
      return IoErrorKind::ResourceBusy;
    case 50:
      return IoErrorKind::Unsupported;
    case 80:   // file exists
    case 183:  // already exists
      return IoErrorKind::AlreadyExists;
    case 109:
      return IoErrorKind::BrokenPipe;
    case 123:  // invalid name
    case 206:  // filename too long
      return IoErrorKind::InvalidFilename;
    case 145:
      return IoErrorKind::DirectoryNotEmpty;
    case 267:
      return IoErrorKind::NotADirectory;
    case 1460:
      return IoErrorKind::TimedOut;
    default:
      return IoErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int errno_value) {
  return IoError{
      .kind = io_error_kind_from_errno(errno_value), .os_code = errno_value, .message = system_text(errno_value)};
}

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return IoError{.kind = IoErrorKind::Other, .os_code = std::nullopt, .message = code.message()};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{.kind = kind, .os_code = std::nullopt, .message = std::move(message)};
}

PlatformError platform_error_from_io(std::string_view label, const IoError& error) {
  const std::string os_code = error.os_code ? fmt::format("Some({})", *error.os_code) : std::string("None");
  PlatformErrorCode code = PlatformErrorCode::Io;
  if (error.kind == IoErrorKind::PermissionDenied) {
    code = PlatformErrorCode::AccessDenied;
  } else if (error.kind == IoErrorKind::InvalidInput || error.kind == IoErrorKind::InvalidData) {
    code = PlatformErrorCode::InvalidData;
  }
  auto failure = make_platform_error(code, fmt::format("{}: kind={} os_code={} error={}", label,
                                                       io_error_kind_name(error.kind), os_code, error.message));
  failure.io_kind = error.kind;
  failure.os_code = error.os_code;
  return failure;
}

PlatformError platform_error_from_io(std::string_view label, const std::error_code& error) {
  return platform_error_from_io(label, IoError::from_error_code(error));
}

PlatformError platform_error_from_errno(std::string_view label, int errno_value) {
  return platform_error_from_io(label, IoError::from_errno(errno_value));
}

PlatformError platform_error_with_io_cause(PlatformErrorCode code, std::string diagnostic,
                                           const std::error_code& cause) {
  auto failure = make_platform_error(code, std::move(diagnostic));
  const auto io = IoError::from_error_code(cause);
  failure.io_kind = io.kind;
  failure.os_code = io.os_code;
  return failure;
}

}  // namespace quillmere::platform::error
