#pragma once

// The stand-in Task Scheduler: a task store of the machine with folders and
// registered tasks (enabled and hidden flags, run state, triggers, actions,
// registration texts, principal and security descriptor) and failures injected
// per task, per folder or for the connection. Enabling, disabling and deleting
// a task needs write access to it in its security descriptor for the caller's
// token (the limited half of the user's token unless the process is elevated).
//
// A task as JSON (the world description's "tasks" section and the store's own form):
//   {"path": "\\Vendor\\Updater", "enabled": true, "hidden": false, "state": 3,
//    "triggers": [8, 9], "actions": [{"type": 0, "path": "C:\\…\\up.exe", "arguments": "/run"}],
//    "description": "…", "author": "…", "principal": {"userId": "…", "runLevel": 0},
//    "securityDescriptor": "O:BAG:SYD:(A;;FA;;;BA)", "faults": {"definition": -2147024891}}
// Task fault names: "path", "name", "enabled", "state", "definition", "triggers",
// "triggerType", "actions", "actionType", "registrationInfo", "description",
// "author", "principal", "securityDescriptor", "putEnabled", "delete".
// A folder: {"path": "\\Vendor", "faults": {"getTasks": -2147024891}} with the
// fault names "getFolder", "getTasks", "getFolders", "taskItem", "folderItem",
// and "connect" on the root folder "\".

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/windows/api/standin/standin_security.h"
#include "platform/windows/api/task_scheduler.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

struct StandinTaskAction {
  std::int32_t type = task_action_type::kExec;
  std::string path;
  std::string arguments;
  std::string working_directory;
};

// Tasks registered by an administrator: others may only read them.
inline constexpr std::string_view kDefaultTaskSecurityDescriptor = "O:BAG:SYD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;AU)";

struct StandinTask {
  std::string path;
  bool enabled = true;
  bool hidden = false;
  std::int32_t state = task_state::kReady;
  std::vector<std::int32_t> triggers;
  std::vector<StandinTaskAction> actions;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> user_id;
  std::int32_t run_level = 0;
  std::string security_descriptor = std::string(kDefaultTaskSecurityDescriptor);
  std::map<std::string, HResult> faults;
};

struct StandinTaskFolder {
  std::string path;
  std::map<std::string, HResult> faults;
};

[[nodiscard]] std::expected<StandinTask, std::string> task_from_json(const nlohmann::ordered_json& json);
[[nodiscard]] nlohmann::ordered_json task_to_json(const StandinTask& task);

class StandinTaskScheduler final : public TaskScheduler {
 public:
  // `caller` gives the token groups that changes are checked against.
  StandinTaskScheduler(std::shared_ptr<MachineStore> store, std::function<TokenGroups()> caller);

  ComResult<std::unique_ptr<TaskService>> connect() override;

  // Registers (or replaces) a task and creates its folders.
  bool register_task(const StandinTask& task);
  // Adds a folder (and its parents) or replaces its faults.
  bool add_folder(const StandinTaskFolder& folder);
  [[nodiscard]] std::optional<StandinTask> task(std::string_view path) const;
  [[nodiscard]] std::vector<StandinTask> tasks() const;
  [[nodiscard]] std::vector<StandinTaskFolder> folders() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::platform::windows::api::standin
