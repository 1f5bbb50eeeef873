#pragma once

// The startup source "windows.scheduled_tasks": registered tasks that start
// with the machine or with a user's log-on, in every task folder, each
// classified by whether the user's own, non-elevated token may change it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/windows/api/security.h"
#include "platform/windows/api/task_scheduler.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

struct TaskAccessContext {
  std::unique_ptr<api::AccessToken> interactive_token;
  std::uint64_t security_descriptor_failures = 0;
  std::uint64_t descriptor_conversion_failures = 0;
  std::uint64_t access_check_failures = 0;
};

[[nodiscard]] TaskAccessContext open_task_access_context(const api::WindowsApi& windows);

struct NotStartupTask {};
struct ScheduledTaskRead : std::variant<PlatformStartupItem, NotStartupTask, StartupCoverageReason> {
  using variant::variant;
};

// The trigger kind of a Task Scheduler trigger type.
[[nodiscard]] StartupTrigger startup_trigger_of_task_trigger(std::int32_t type);
// "task:" and the task path with A-Z lowered.
[[nodiscard]] std::string task_provider_item_id(std::string_view task_path);

[[nodiscard]] ScheduledTaskRead read_scheduled_task_item(const api::WindowsApi& windows, api::RegisteredTask& task,
                                                         TaskAccessContext& context);

[[nodiscard]] PlatformStartupSourceScan list_scheduled_task_items(const api::WindowsApi& windows,
                                                                  const CancellationCheck& is_cancelled);

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {

struct ScheduledTaskLocation {
  std::string folder_path;
  std::string task_name;
};
// The folder and name a provider item id stands for; nothing for an id that
// does not name one task ("task:\a\b" gives "\a" and "b").
[[nodiscard]] std::optional<ScheduledTaskLocation> split_scheduled_task_id(std::string_view provider_item_id);

// Enables, disables or deletes a task after finding it again and checking it
// still equals the planned item.
[[nodiscard]] StartupChangeResult change_scheduled_task_item(const api::WindowsApi& windows,
                                                             const PlatformStartupChangeRequest& request);

}  // namespace quillmere::platform::windows::startup
