#pragma once

// The stand-in service control manager. Services live where Windows keeps
// them, as keys under HKLM\SYSTEM\CurrentControlSet\Services (Type, Start,
// ImagePath, DisplayName, Description, DelayedAutostart, LaunchProtected,
// ErrorControl, ObjectName, and DeleteFlag for a service marked for deletion);
// their run states and injected failures are tables of the machine. A key
// without a Type value is not a service. Changing a service's configuration
// needs an elevated process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/registry.h"
#include "platform/windows/api/service_control.h"
#include "platform/windows/api/standin/standin_registry.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

inline constexpr std::string_view kServicesKeyPath = "SYSTEM\\CurrentControlSet\\Services";

struct StandinService {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> image_path;  // written as REG_EXPAND_SZ
  std::uint32_t type = service_type::kOwnProcess;
  std::uint32_t start = service_start::kDemand;
  std::optional<std::uint32_t> delayed_autostart;
  std::optional<std::string> description;
  std::optional<std::uint32_t> launch_protected;
  bool running = false;
  bool marked_for_deletion = false;
};

// Operations of injected failures: "openManager" and "enumerate" (service ""),
// "open", "queryConfig", "queryDescription", "queryDelayedAutoStart",
// "queryLaunchProtected", "queryStatus", "changeConfig", "changeDelayedAutoStart".
// A fault with the code `kHangingCallFault` (standin_registry.h) makes the call
// never return, as a hung service manager's call does.

struct ServiceFault {
  std::string service;
  std::string operation;
  WinStatus code = win_status::kAccessDenied;
};

class StandinServices final : public ServiceControlManager {
 public:
  StandinServices(std::shared_ptr<MachineStore> store, Registry& system_registry, std::function<bool()> is_elevated);

  WinResult<std::unique_ptr<ServiceManagerHandle>> open_manager(std::uint32_t access) override;

  bool add_service(const StandinService& service);
  bool set_running(std::string_view name, bool running);
  bool inject_fault(const ServiceFault& fault);
  bool clear_faults();
  [[nodiscard]] std::vector<ServiceFault> faults() const;
  // Names of the services recorded as running.
  [[nodiscard]] std::vector<std::string> running_services() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::platform::windows::api::standin
