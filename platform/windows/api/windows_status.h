#pragma once

// Status codes of the Windows error space that Windows logic tests for. The
// registry, installer and process interfaces report failures by these numbers
// so that the logic above them can map them exactly as it would on Windows.

#include <cstdint>
#include <expected>

namespace quillmere::platform::windows::api {

using WinStatus = std::uint32_t;

template <typename T>
using WinResult = std::expected<T, WinStatus>;

namespace win_status {
inline constexpr WinStatus kSuccess = 0;
inline constexpr WinStatus kInvalidFunction = 1;
inline constexpr WinStatus kFileNotFound = 2;
inline constexpr WinStatus kPathNotFound = 3;
inline constexpr WinStatus kAccessDenied = 5;
inline constexpr WinStatus kInvalidHandle = 6;
inline constexpr WinStatus kInvalidData = 13;
inline constexpr WinStatus kInvalidDrive = 15;
inline constexpr WinStatus kNoMoreFiles = 18;
inline constexpr WinStatus kGenFailure = 31;
inline constexpr WinStatus kSharingViolation = 32;
inline constexpr WinStatus kNotSupported = 50;
inline constexpr WinStatus kBadNetPath = 53;
inline constexpr WinStatus kBadNetName = 67;
inline constexpr WinStatus kInvalidParameter = 87;
inline constexpr WinStatus kBrokenPipe = 109;
inline constexpr WinStatus kInsufficientBuffer = 122;
inline constexpr WinStatus kMoreData = 234;
inline constexpr WinStatus kNoMoreItems = 259;
inline constexpr WinStatus kElevationRequired = 740;
inline constexpr WinStatus kKeyDeleted = 1018;
inline constexpr WinStatus kUnknownProduct = 1605;
inline constexpr WinStatus kCancelled = 1223;
inline constexpr WinStatus kRevisionMismatch = 1306;
inline constexpr WinStatus kInstallFailure = 1603;
inline constexpr WinStatus kSuccessRebootRequired = 3010;
}  // namespace win_status

}  // namespace quillmere::platform::windows::api
