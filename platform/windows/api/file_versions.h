#pragma once

// The version resource of a file named by a Windows path, as the system's
// version-information reader returns it; values are looked up in it with
// platform/windows/version_info (query_version_value and friends).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

namespace version_status {
inline constexpr WinStatus kBadExeFormat = 193;
inline constexpr WinStatus kResourceDataNotFound = 1812;
inline constexpr WinStatus kResourceTypeNotFound = 1813;
}  // namespace version_status

class FileVersions {
 public:
  virtual ~FileVersions() = default;
  // The size a buffer for the version resource needs.
  virtual WinResult<std::uint32_t> version_info_size(std::string_view windows_path) = 0;
  virtual WinResult<std::vector<std::uint8_t>> version_info(std::string_view windows_path) = 0;
};

}  // namespace quillmere::platform::windows::api
