#pragma once

// The stand-in machine's services, task store, security, file facilities,
// clipboard and volumes, kept beside its registry and filled in by world descriptions:
//
//   "services": [{"name": "VendorSvc", "displayName": "…", "imagePath": "\"C:\\…\\svc.exe\" -k",
//                 "type": 16, "start": 2, "delayedAutostart": 1, "description": "…",
//                 "launchProtected": 0, "running": true, "markedForDeletion": false}],
//   "serviceFaults": [{"service": "VendorSvc", "operation": "open", "code": 5}],
//   "taskFolders": [{"path": "\\Locked", "faults": {"getTasks": -2147024891}}],
//   "tasks": [ …one task as in standin_tasks.h… ],
//   "signatures": {"C:\\…\\svc.exe": "trusted"},
//   "clipboard": {"formats": 2, "sequenceNumber": 7, "historyStatus": "enabled",
//                 "history": [{"id": "…", "pinned": false, "text": "…"}], "faults": {"open": 5},
//                 "historyDelayMs": 0},
//   "comFaults": {"initialize": -2147417850},
//   "shell": {"handlers": ["ms-settings"], "openFailure": 1155, "opened": ["ms-settings:…"]},
//   "volumeFaults": [{"drive": "D:", "operation": "queryFileLayout", "code": 1}]
//
// A service entry writes only the registry values it names, so a dumped world
// (whose service keys travel in "registry") lists services by name and run state.
//
// The fixture world "startup_machine.json" (StandinTestMachine("startup_machine.json"))
// fills every one of these: services of each start type (delayed, launch-protected,
// under the Windows folder, marked for deletion, a driver), tasks in folders
// (log-on, boot, hidden, system, a refused folder), startup-folder shortcuts,
// executables with version resources and their signature trust, and a clipboard.

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/windows/api/standin/standin_clipboard.h"
#include "platform/windows/api/standin/standin_com.h"
#include "platform/windows/api/standin/standin_files.h"
#include "platform/windows/api/standin/standin_security.h"
#include "platform/windows/api/standin/standin_services.h"
#include "platform/windows/api/standin/standin_shell.h"
#include "platform/windows/api/standin/standin_tasks.h"
#include "platform/windows/api/standin/standin_volumes.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::api::standin {

class StandinMachine;

class StandinExtensions {
 public:
  // Opens its own connection to the machine's database; nothing when that fails.
  static std::unique_ptr<StandinExtensions> open(StandinMachine& machine);
  ~StandinExtensions();

  // Sets the members of `api` that these facilities serve.
  void complete(WindowsApi& api) noexcept;

  [[nodiscard]] StandinServices& services() noexcept { return *services_; }
  [[nodiscard]] StandinTaskScheduler& tasks() noexcept { return *tasks_; }
  [[nodiscard]] StandinSecurity& security() noexcept { return *security_; }
  [[nodiscard]] StandinFiles& files() noexcept { return *files_; }
  [[nodiscard]] StandinClipboard& clipboard() noexcept { return *clipboard_; }
  [[nodiscard]] StandinComRuntime& com() noexcept { return *com_; }
  [[nodiscard]] StandinShell& shell() noexcept { return *shell_; }
  [[nodiscard]] StandinVolumes& volumes() noexcept { return *volumes_; }

  std::expected<void, std::string> import_world(const nlohmann::ordered_json& world);
  // Adds this part of the machine to a dumped world.
  void dump_world(nlohmann::ordered_json& world) const;

 private:
  StandinExtensions() = default;

  std::unique_ptr<StandinServices> services_;
  std::unique_ptr<StandinTaskScheduler> tasks_;
  std::unique_ptr<StandinSecurity> security_;
  std::unique_ptr<StandinFiles> files_;
  std::unique_ptr<StandinClipboard> clipboard_;
  std::unique_ptr<StandinComRuntime> com_;
  std::unique_ptr<StandinShell> shell_;
  std::unique_ptr<StandinVolumes> volumes_;
};

}  // namespace quillmere::platform::windows::api::standin
