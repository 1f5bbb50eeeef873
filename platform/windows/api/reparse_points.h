#pragma once

// The reparse data of a file-system object itself (opened without following
// it), as FSCTL_GET_REPARSE_POINT returns it: the tag, the data length and the
// tag's own data, for example an application execution alias.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

inline constexpr std::uint32_t kReparseTagAppExecLink = 0x8000001Bu;
inline constexpr WinStatus kNotAReparsePoint = 4390;

class ReparsePoints {
 public:
  virtual ~ReparsePoints() = default;
  // At most `limit` bytes; a missing object answers its open failure, an
  // object without reparse data ERROR_NOT_A_REPARSE_POINT.
  [[nodiscard]] virtual WinResult<std::vector<std::uint8_t>> read_reparse_data(std::string_view windows_path,
                                                                               std::size_t limit) const = 0;
};

}  // namespace quillmere::platform::windows::api
