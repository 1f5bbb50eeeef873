#include "platform/windows/api/volume_devices.h"

namespace quillmere::platform::windows::api {
namespace {

std::string_view win_status_message(WinStatus status) {
  switch (status) {
    case win_status::kInvalidFunction:
      return "Incorrect function.";
    case win_status::kFileNotFound:
      return "The system cannot find the file specified.";
    case win_status::kPathNotFound:
      return "The system cannot find the path specified.";
    case win_status::kAccessDenied:
      return "Access is denied.";
    case win_status::kInvalidDrive:
      return "The system cannot find the drive specified.";
    case win_status::kGenFailure:
      return "A device attached to the system is not functioning.";
    case win_status::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win_status::kNotSupported:
      return "The request is not supported.";
    case win_status::kInvalidParameter:
      return "The parameter is incorrect.";
    default:
      return "Unknown error.";
  }
}

}  // namespace

std::string win_status_text(WinStatus status) {
  return std::string(win_status_message(status)) + " (os error " + std::to_string(status) + ")";
}

}  // namespace quillmere::platform::windows::api
