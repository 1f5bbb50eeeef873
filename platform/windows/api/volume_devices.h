#pragma once

// The machine's local volumes as devices: a volume is opened by its root (the
// device "\\.\X:" of the root "X:\") and answers the file system's control
// requests (DeviceIoControl) synchronously. Roots are named as the program
// names its paths.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

class VolumeDevice {
 public:
  virtual ~VolumeDevice() = default;
  // One control request: the number of bytes written into `output`, or the status the request
  // ended with (ERROR_INVALID_FUNCTION for a request the volume's file system does not serve).
  [[nodiscard]] virtual WinResult<std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> input,
                                                         std::span<std::uint8_t> output) = 0;
};

class VolumeDevices {
 public:
  virtual ~VolumeDevices() = default;
  // Whether the path is exactly the root of a local volume.
  [[nodiscard]] virtual bool is_volume_root(std::string_view path) const = 0;
  [[nodiscard]] virtual WinResult<std::unique_ptr<VolumeDevice>> open_volume(std::string_view root) = 0;
  // The 64-bit file index of the root folder's identity: its file reference number.
  [[nodiscard]] virtual WinResult<std::uint64_t> root_file_index(std::string_view root) = 0;
  // The name of the volume's file system as the volume reports it ("NTFS").
  [[nodiscard]] virtual WinResult<std::string> file_system_name(std::string_view root) = 0;
};

// The system's text for a status, with its number: "Access is denied. (os error 5)".
[[nodiscard]] std::string win_status_text(WinStatus status);

}  // namespace quillmere::platform::windows::api
