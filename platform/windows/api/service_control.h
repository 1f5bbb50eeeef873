#pragma once

// The service control manager as Windows logic uses it: the manager opened
// with access rights, the services it lists, a service opened by name, its
// configuration, description, delayed-start and launch-protection settings and
// status, and changes of its start type and delayed-start flag. Failures are
// Windows status codes (windows_status.h and the service codes below).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

namespace service_access {
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerEnumerate = 0x0004;
inline constexpr std::uint32_t kQueryConfig = 0x0001;
inline constexpr std::uint32_t kChangeConfig = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
}  // namespace service_access

namespace service_type {
inline constexpr std::uint32_t kKernelDriver = 0x01;
inline constexpr std::uint32_t kFileSystemDriver = 0x02;
inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kShareProcess = 0x20;
inline constexpr std::uint32_t kWin32 = 0x30;
}  // namespace service_type

namespace service_start {
inline constexpr std::uint32_t kBoot = 0;
inline constexpr std::uint32_t kSystem = 1;
inline constexpr std::uint32_t kAuto = 2;
inline constexpr std::uint32_t kDemand = 3;
inline constexpr std::uint32_t kDisabled = 4;
}  // namespace service_start

namespace service_state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kRunning = 4;
// Which states an enumeration lists.
inline constexpr std::uint32_t kActive = 1;
inline constexpr std::uint32_t kInactive = 2;
inline constexpr std::uint32_t kAll = 3;
}  // namespace service_state

namespace service_status_code {
inline constexpr WinStatus kServiceDoesNotExist = 1060;
inline constexpr WinStatus kServiceMarkedForDelete = 1072;
}  // namespace service_status_code

struct ServiceStatusEntry {
  std::string name;          // the service's key name
  std::string display_name;  // empty when the service has none
  std::uint32_t service_type = 0;
  std::uint32_t current_state = service_state::kStopped;
};

struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = service_start::kDemand;
  std::uint32_t error_control = 1;
  std::string binary_path;  // the image path as configured, not expanded
  std::string display_name;
  std::string start_name;
};

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = service_state::kStopped;
};

// An opened service; destroying it closes the handle. Each call needs the
// access right the service was opened with (kAccessDenied otherwise).
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual WinResult<ServiceConfig> query_config() = 0;
  // Empty when the service has no description.
  virtual WinResult<std::string> query_description() = 0;
  virtual WinResult<std::uint32_t> query_delayed_auto_start() = 0;
  // 0 when the service is not launch-protected.
  virtual WinResult<std::uint32_t> query_launch_protected() = 0;
  virtual WinResult<ServiceStatus> query_status() = 0;
  virtual WinStatus change_start_type(std::uint32_t start_type) = 0;
  virtual WinStatus change_delayed_auto_start(bool delayed) = 0;
};

class ServiceManagerHandle {
 public:
  virtual ~ServiceManagerHandle() = default;
  // The services of the given types and states, ordered by name without regard to case.
  virtual WinResult<std::vector<ServiceStatusEntry>> enum_services(std::uint32_t type_mask,
                                                                   std::uint32_t state_mask) = 0;
  // kServiceDoesNotExist, kServiceMarkedForDelete or kAccessDenied when it cannot be opened.
  virtual WinResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name, std::uint32_t access) = 0;
};

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual WinResult<std::unique_ptr<ServiceManagerHandle>> open_manager(std::uint32_t access) = 0;
};

}  // namespace quillmere::platform::windows::api
