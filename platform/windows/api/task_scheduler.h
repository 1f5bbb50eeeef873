#pragma once

// Task Scheduler as Windows logic uses it: a connected service, folders by
// path, the registered tasks and subfolders of a folder, each task's path,
// name, enabled flag, state, definition (triggers, actions, registration
// information, principal) and security descriptor, enabling and disabling a
// task and deleting it. Every call that can fail answers the failing HRESULT.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/com_result.h"

namespace quillmere::platform::windows::api {

namespace task_trigger_type {
inline constexpr std::int32_t kEvent = 0;
inline constexpr std::int32_t kTime = 1;
inline constexpr std::int32_t kDaily = 2;
inline constexpr std::int32_t kWeekly = 3;
inline constexpr std::int32_t kMonthly = 4;
inline constexpr std::int32_t kMonthlyDayOfWeek = 5;
inline constexpr std::int32_t kIdle = 6;
inline constexpr std::int32_t kRegistration = 7;
inline constexpr std::int32_t kBoot = 8;
inline constexpr std::int32_t kLogon = 9;
inline constexpr std::int32_t kSessionStateChange = 11;
}  // namespace task_trigger_type

namespace task_action_type {
inline constexpr std::int32_t kExec = 0;
inline constexpr std::int32_t kComHandler = 5;
inline constexpr std::int32_t kSendEmail = 6;
inline constexpr std::int32_t kShowMessage = 7;
}  // namespace task_action_type

namespace task_state {
inline constexpr std::int32_t kUnknown = 0;
inline constexpr std::int32_t kDisabled = 1;
inline constexpr std::int32_t kQueued = 2;
inline constexpr std::int32_t kReady = 3;
inline constexpr std::int32_t kRunning = 4;
}  // namespace task_state

// Flags of a task enumeration: hidden tasks are listed only with kHidden.
namespace task_enum {
inline constexpr std::int32_t kHidden = 1;
}

// Parts of a security descriptor to return (owner, group, DACL).
namespace security_information {
inline constexpr std::uint32_t kOwner = 1;
inline constexpr std::uint32_t kGroup = 2;
inline constexpr std::uint32_t kDacl = 4;
}  // namespace security_information

// The program-start part of an action; empty texts stand for absent properties.
struct TaskExecAction {
  ComResult<std::string> path;
  ComResult<std::string> arguments;
  ComResult<std::string> working_directory;
};

struct TaskAction {
  ComResult<std::int32_t> type = task_action_type::kExec;
  // Present when the action answers the program-start interface.
  std::optional<TaskExecAction> exec;
};

struct TaskRegistrationInfo {
  ComResult<std::string> description;
  ComResult<std::string> author;
};

struct TaskPrincipal {
  ComResult<std::string> user_id;
  ComResult<std::int32_t> run_level;  // 0 least privilege, 1 highest
};

// A task's definition as read; each collection and each element carries its own result.
struct TaskDefinition {
  ComResult<std::vector<ComResult<std::int32_t>>> trigger_types;
  ComResult<std::vector<ComResult<TaskAction>>> actions;
  ComResult<TaskRegistrationInfo> registration_info;
  ComResult<TaskPrincipal> principal;
};

class RegisteredTask {
 public:
  virtual ~RegisteredTask() = default;
  virtual ComResult<std::string> path() = 0;
  virtual ComResult<std::string> name() = 0;
  virtual ComResult<bool> enabled() = 0;
  virtual ComResult<std::int32_t> state() = 0;
  virtual ComResult<TaskDefinition> definition() = 0;
  // The descriptor as SDDL text.
  virtual ComResult<std::string> security_descriptor(std::uint32_t information) = 0;
  // Needs write access to the task for the caller's token.
  virtual HResult put_enabled(bool enabled) = 0;
};

class TaskFolder;
using RegisteredTaskPtr = std::unique_ptr<RegisteredTask>;
using TaskFolderPtr = std::unique_ptr<TaskFolder>;

class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  virtual ComResult<std::string> path() = 0;
  // The folder's tasks in registration order; each element is got on its own and may fail.
  virtual ComResult<std::vector<ComResult<RegisteredTaskPtr>>> tasks(std::int32_t flags) = 0;
  virtual ComResult<std::vector<ComResult<TaskFolderPtr>>> folders() = 0;
  // A task of this folder by name (without regard to case); kFileNotFound when missing.
  virtual ComResult<RegisteredTaskPtr> task(std::string_view name) = 0;
  virtual HResult delete_task(std::string_view name) = 0;
};

class TaskService {
 public:
  virtual ~TaskService() = default;
  // "\" is the root folder; other paths are matched without regard to case.
  virtual ComResult<TaskFolderPtr> folder(std::string_view path) = 0;
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Creates and connects a service for the current user on the local machine.
  virtual ComResult<std::unique_ptr<TaskService>> connect() = 0;
};

}  // namespace quillmere::platform::windows::api
