#include "platform/windows/startup/scheduled_task_items.h"

#include "platform/windows/startup/startup_artifact_digest.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/log/log.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_artifact_digest.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

constexpr std::string_view kTaskLogTarget = "quillmere_platform::windows::startup::tasks";

StartupCoverageReason reason_for(api::HResult result) {
  return result == api::hresult::kAccessDenied ? StartupCoverageReason::accessDenied
                                               : StartupCoverageReason::apiUnavailable;
}

void count_up(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

std::optional<std::string> present_text(const api::ComResult<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return *text;
}

StartupControlCapability classify_access(const api::WindowsApi& windows, api::RegisteredTask& task,
                                         TaskAccessContext& context) {
  auto* security = windows.security;
  if (!context.interactive_token || security == nullptr) return StartupControlCapability::elevationRequired;
  const auto sddl = task.security_descriptor(api::security_information::kOwner | api::security_information::kGroup |
                                             api::security_information::kDacl);
  if (!sddl) {
    count_up(context.security_descriptor_failures);
    return StartupControlCapability::elevationRequired;
  }
  const auto descriptor = security->descriptor_from_sddl(*sddl);
  if (!descriptor) {
    count_up(context.descriptor_conversion_failures);
    return StartupControlCapability::elevationRequired;
  }
  const auto granted = security->access_check(**descriptor, *context.interactive_token, api::file_access::kGenericWrite,
                                              api::file_access::kMapping);
  if (!granted) {
    count_up(context.access_check_failures);
    return StartupControlCapability::elevationRequired;
  }
  return *granted ? StartupControlCapability::toggleable : StartupControlCapability::elevationRequired;
}

struct Walk {
  const api::WindowsApi& windows;
  const CancellationCheck& is_cancelled;
  TaskAccessContext& context;
  std::vector<PlatformStartupItem>& items;
  std::optional<StartupCoverageReason>& first_failure;

  bool cancelled() const { return is_cancelled && is_cancelled(); }
  void record(StartupCoverageReason reason) {
    if (!first_failure) first_failure = reason;
  }

  void folder(api::TaskFolder& folder) {
    if (cancelled()) return;
    if (auto tasks = folder.tasks(api::task_enum::kHidden); !tasks) {
      record(reason_for(tasks.error()));
    } else {
      for (auto& task : *tasks) {
        if (cancelled()) return;
        if (!task) {
          record(reason_for(task.error()));
          continue;
        }
        auto read = read_scheduled_task_item(windows, **task, context);
        if (auto* item = std::get_if<PlatformStartupItem>(&read)) {
          items.push_back(std::move(*item));
        } else if (auto* reason = std::get_if<StartupCoverageReason>(&read)) {
          record(*reason);
        }
      }
    }
    auto folders = folder.folders();
    if (!folders) {
      record(reason_for(folders.error()));
      return;
    }
    for (auto& child : *folders) {
      if (cancelled()) return;
      if (!child) {
        record(reason_for(child.error()));
        continue;
      }
      this->folder(**child);
    }
  }
};

}  // namespace

TaskAccessContext open_task_access_context(const api::WindowsApi& windows) {
  TaskAccessContext context;
  auto* security = windows.security;
  if (security == nullptr) return context;
  auto process = security->open_process_token();
  if (!process) return context;
  const auto type = security->elevation_type(**process);
  if (!type) return context;
  if (*type == api::TokenElevationType::Full) {
    auto linked = security->linked_token(**process);
    if (!linked) return context;
    if (auto duplicate = security->duplicate_for_identification(**linked)) {
      context.interactive_token = std::move(*duplicate);
    }
  } else if (auto duplicate = security->duplicate_for_identification(**process)) {
    context.interactive_token = std::move(*duplicate);
  }
  return context;
}

StartupTrigger startup_trigger_of_task_trigger(std::int32_t type) {
  namespace t = api::task_trigger_type;
  if (type == t::kEvent) return StartupTrigger::event;
  if (type >= t::kTime && type <= t::kMonthlyDayOfWeek) return StartupTrigger::scheduled;
  if (type == t::kBoot) return StartupTrigger::boot;
  if (type == t::kLogon) return StartupTrigger::userLogon;
  return StartupTrigger::unknown;
}

std::string task_provider_item_id(std::string_view task_path) { return "task:" + ascii_lowercase(task_path); }

ScheduledTaskRead read_scheduled_task_item(const api::WindowsApi& windows, api::RegisteredTask& task,
                                           TaskAccessContext& context) {
  auto definition = task.definition();
  if (!definition) return reason_for(definition.error());
  if (!definition->trigger_types) return reason_for(definition->trigger_types.error());
  std::vector<StartupTrigger> triggers;
  for (const auto& type : *definition->trigger_types) {
    if (!type) return reason_for(type.error());
    const auto kind = startup_trigger_of_task_trigger(*type);
    if (std::ranges::find(triggers, kind) == triggers.end()) triggers.push_back(kind);
  }
  const bool boot = std::ranges::find(triggers, StartupTrigger::boot) != triggers.end();
  const bool logon = std::ranges::find(triggers, StartupTrigger::userLogon) != triggers.end();
  if (!boot && !logon) return NotStartupTask{};

  const auto task_path = task.path();
  if (!task_path) return reason_for(task_path.error());
  const auto name = task.name();
  const auto enabled = task.enabled();
  const auto state = task.state();

  if (!definition->actions) return reason_for(definition->actions.error());
  const api::TaskExecAction* exec = nullptr;
  for (const auto& action : *definition->actions) {
    if (!action) return reason_for(action.error());
    if (!action->type) return reason_for(action->type.error());
    if (*action->type != api::task_action_type::kExec || !action->exec) continue;
    exec = &*action->exec;
    break;
  }

  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::scheduledTask;
  item.scope = boot ? StartupScope::machine : StartupScope::user;
  item.provider_item_id = task_provider_item_id(*task_path);
  item.display_name = name ? *name : *task_path;
  item.triggers = triggers;
  std::optional<std::string> target_path;
  if (exec != nullptr) {
    target_path = expand_percent_environment_variables(windows, present_text(exec->path).value_or(""));
    if (const auto arguments = present_text(exec->arguments)) {
      item.target.arguments = split_windows_command_line(*arguments);
    }
    item.target.identity_key = "path:" + path::normalize_windows_path(*target_path);
    item.target.kind = classify_startup_target_kind(target_path);
    item.target.executable_name = windows_path_file_name(*target_path);
    item.target.path = target_path;
  } else {
    item.target.identity_key = item.provider_item_id;
    item.target.kind = StartupTargetKind::task;
  }

  std::optional<std::string> description;
  std::optional<std::string> author;
  if (definition->registration_info) {
    description = present_text(definition->registration_info->description);
    author = present_text(definition->registration_info->author);
  }

  const bool single_exec = definition->actions->size() == 1 && exec != nullptr;
  if (!single_exec) item.diagnostics.push_back(StartupDiagnosticCode::unsupportedFormat);
  if (target_path) {
    switch (probe_target_presence(windows, *target_path)) {
      case TargetPresence::missing:
        item.diagnostics.push_back(StartupDiagnosticCode::missingTarget);
        break;
      case TargetPresence::undetermined:
        item.diagnostics.push_back(StartupDiagnosticCode::stateUnavailable);
        break;
      case TargetPresence::present:
        break;
    }
  }

  const bool system_task = item.provider_item_id.substr(5).starts_with("\\microsoft\\windows\\");
  item.trust = verify_executable_trust(windows, target_path, system_task);
  const auto metadata = target_path ? read_executable_version_metadata(windows, *target_path) : std::nullopt;
  if (target_path && windows_path_metadata_readable(windows, *target_path)) item.identity.icon_path = target_path;

  item.identity.owner_key = item.target.identity_key;
  item.identity.owner_name = metadata && metadata->product_name ? *metadata->product_name : item.display_name;
  item.identity.publisher = author ? author : (metadata ? metadata->company_name : std::nullopt);
  if (description) {
    item.identity.summary = description;
    item.identity.summary_source = StartupSummarySource::taskDescription;
  } else if (metadata && metadata->file_description) {
    item.identity.summary = metadata->file_description;
    item.identity.summary_source = StartupSummarySource::versionInfo;
  } else {
    item.identity.summary_source = StartupSummarySource::sourceLabel;
  }
  if (metadata) item.identity.version = metadata->product_version;
  item.identity.confidence = StartupIdentityConfidence::strong;
  item.configured_state = enabled && *enabled ? StartupConfiguredState::enabled : StartupConfiguredState::disabled;
  item.runtime_state =
      state && *state == api::task_state::kRunning ? StartupRuntimeState::running : StartupRuntimeState::stopped;
  const auto capability = classify_access(windows, task, context);
  item.control_capability = system_task ? StartupControlCapability::systemManaged : capability;
  return item;
}

PlatformStartupSourceScan list_scheduled_task_items(const api::WindowsApi& windows,
                                                    const CancellationCheck& is_cancelled) {
  SourceScanInProgress scan(windows, kScheduledTasksSourceId, true);
  auto finish = [&scan](StartupCoverageStatus status, std::optional<StartupCoverageReason> reason) {
    return scan.finish(status, reason);
  };

  if (windows.com == nullptr || windows.com->initialize_multithreaded() < 0) {
    return finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  }
  struct ComGuard {
    api::ComRuntime* com;
    ~ComGuard() { com->uninitialize(); }
  } com_guard{windows.com};

  if (windows.tasks == nullptr)
    return finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  auto service = windows.tasks->connect();
  if (!service) return finish(StartupCoverageStatus::unavailable, reason_for(service.error()));
  auto root = (*service)->folder("\\");
  if (!root) return finish(StartupCoverageStatus::unavailable, reason_for(root.error()));

  auto context = open_task_access_context(windows);
  std::optional<StartupCoverageReason> first_failure;
  Walk{windows, is_cancelled, context, scan.items(), first_failure}.folder(**root);

  std::size_t toggleable = 0, elevation = 0, system = 0, missing = 0;
  for (const auto& item : scan.items()) {
    if (item.control_capability == StartupControlCapability::toggleable) ++toggleable;
    if (item.control_capability == StartupControlCapability::elevationRequired) ++elevation;
    if (item.control_capability == StartupControlCapability::systemManaged) ++system;
    if (std::ranges::find(item.diagnostics, StartupDiagnosticCode::missingTarget) != item.diagnostics.end()) ++missing;
  }
  base::log::info(kTaskLogTarget, "windows_scheduled_task_access_classified",
                  {{"item_count", scan.items().size()},
                   {"toggleable_count", toggleable},
                   {"elevation_required_count", elevation},
                   {"system_managed_count", system},
                   {"missing_target_count", missing},
                   {"removable_candidate_count", toggleable + elevation},
                   {"interactive_token_available", context.interactive_token != nullptr},
                   {"security_descriptor_failure_count", context.security_descriptor_failures},
                   {"descriptor_conversion_failure_count", context.descriptor_conversion_failures},
                   {"access_check_failure_count", context.access_check_failures}});

  if (is_cancelled && is_cancelled()) return finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
  return finish(first_failure ? StartupCoverageStatus::partial : StartupCoverageStatus::complete, first_failure);
}

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

error::PlatformError task_scheduler_failure(api::HResult result, MutationState state = MutationState::NotAttempted) {
  char code[11];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  return error::make_platform_error(
      result == api::hresult::kAccessDenied ? PlatformErrorCode::AccessDenied : PlatformErrorCode::OperationFailed,
      std::string("task scheduler operation failed: ") + code, state);
}

std::string reason_name(StartupCoverageReason reason) {
  return reason == StartupCoverageReason::accessDenied ? "AccessDenied" : "ApiUnavailable";
}

struct FoundTask {
  api::RegisteredTaskPtr task;
  PlatformStartupItem item;
};

// Searches as the listing walks: a folder's tasks, then its subfolders, depth first.
std::expected<std::optional<FoundTask>, error::PlatformError> find_scheduled_task_item(const api::WindowsApi& windows,
                                                                                       api::TaskFolder& folder,
                                                                                       std::string_view id,
                                                                                       TaskAccessContext& context) {
  // A folder whose tasks cannot be listed is passed over, as the listing passes it over: no
  // planned item can come from it, and it must not block changes to the tasks of other folders.
  auto tasks = folder.tasks(api::task_enum::kHidden);
  if (!tasks) tasks.emplace();
  for (auto& task : *tasks) {
    if (!task) return std::unexpected(task_scheduler_failure(task.error()));
    auto read = read_scheduled_task_item(windows, **task, context);
    if (auto* reason = std::get_if<StartupCoverageReason>(&read)) {
      return std::unexpected(error::make_platform_error(PlatformErrorCode::OperationFailed,
                                                        "inspect scheduled task: " + reason_name(*reason)));
    }
    if (auto* item = std::get_if<PlatformStartupItem>(&read); item && item->provider_item_id == id) {
      return FoundTask{std::move(*task), std::move(*item)};
    }
  }
  auto folders = folder.folders();
  if (!folders) return std::unexpected(task_scheduler_failure(folders.error()));
  for (auto& child : *folders) {
    if (!child) return std::unexpected(task_scheduler_failure(child.error()));
    auto found = find_scheduled_task_item(windows, **child, id, context);
    if (!found || *found) return found;
  }
  return std::optional<FoundTask>{};
}

}  // namespace

std::optional<ScheduledTaskLocation> split_scheduled_task_id(std::string_view provider_item_id) {
  if (!provider_item_id.starts_with("task:")) return std::nullopt;
  const auto rest = provider_item_id.substr(5);
  if (rest.empty() || rest.front() != '\\' || rest.find('/') != std::string_view::npos || rest.back() == '\\') {
    return std::nullopt;
  }
  const auto last = rest.rfind('\\');
  const auto folder = rest.substr(0, last);
  // Every segment of the folder after its leading separator is named.
  if (last != 0 && (folder.find("\\\\") != std::string_view::npos || folder.back() == '\\')) return std::nullopt;
  return ScheduledTaskLocation{last == 0 ? std::string("\\") : std::string(folder), std::string(rest.substr(last + 1))};
}

StartupChangeResult change_scheduled_task_item(const api::WindowsApi& windows,
                                               const PlatformStartupChangeRequest& request) {
  if (windows.com == nullptr) return std::unexpected(task_scheduler_failure(api::hresult::kNotImplemented));
  if (const auto initialized = windows.com->initialize_multithreaded(); initialized < 0) {
    return std::unexpected(task_scheduler_failure(initialized));
  }
  struct ComGuard {
    api::ComRuntime* com;
    ~ComGuard() { com->uninitialize(); }
  } com_guard{windows.com};
  if (windows.tasks == nullptr) return std::unexpected(task_scheduler_failure(api::hresult::kNotImplemented));
  auto service = windows.tasks->connect();
  if (!service) return std::unexpected(task_scheduler_failure(service.error()));
  auto root = (*service)->folder("\\");
  if (!root) return std::unexpected(task_scheduler_failure(root.error()));
  auto context = open_task_access_context(windows);

  auto found = find_scheduled_task_item(windows, **root, request.provider_item_id, context);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::ItemChanged, "scheduled task no longer exists"));
  }
  auto& [task, fresh] = **found;
  // What decides how the task starts and what it starts, not whether it happens to run now.
  if (startup_artifact_digest(fresh) != startup_artifact_digest(request.item)) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::ItemChanged, "scheduled task changed after preflight"));
  }
  if (fresh.control_capability != StartupControlCapability::toggleable &&
      fresh.control_capability != StartupControlCapability::elevationRequired) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::Unsupported,
                                                      "scheduled task is not available for controlled changes"));
  }

  if (request.desired_state == StartupDesiredState::removed) {
    const auto location = split_scheduled_task_id(fresh.provider_item_id);
    if (!location) {
      return std::unexpected(
          error::make_platform_error(PlatformErrorCode::InvalidPath, "scheduled task identity is invalid"));
    }
    auto folder = (*service)->folder(location->folder_path);
    if (!folder) return std::unexpected(task_scheduler_failure(folder.error()));
    if (const auto deleted = (*folder)->delete_task(location->task_name); deleted < 0) {
      return std::unexpected(task_scheduler_failure(deleted));
    }
    auto again = find_scheduled_task_item(windows, **root, fresh.provider_item_id, context);
    if (!again) {
      again.error().mutation_state = MutationState::MayHaveChanged;
      return std::unexpected(std::move(again.error()));
    }
    return PlatformStartupChangeOutcome{fresh.configured_state, StartupConfiguredState::notApplicable, !*again};
  }

  const bool enable = request.desired_state == StartupDesiredState::enabled;
  const bool write = enable ? fresh.configured_state != StartupConfiguredState::enabled
                            : fresh.configured_state == StartupConfiguredState::enabled;
  if (write) {
    if (const auto result = task->put_enabled(enable); result < 0) {
      return std::unexpected(task_scheduler_failure(result, MutationState::MayHaveChanged));
    }
  }
  // Once the flag may have been written, a failed read-back says so.
  const auto state = write ? MutationState::MayHaveChanged : MutationState::NotAttempted;
  auto reread = read_scheduled_task_item(windows, *task, context);
  if (auto* reason = std::get_if<StartupCoverageReason>(&reread)) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::OperationFailed,
                                                      "verify scheduled task: " + reason_name(*reason), state));
  }
  if (std::holds_alternative<NotStartupTask>(reread)) {
    return std::unexpected(
        error::make_platform_error(PlatformErrorCode::ItemChanged, "scheduled task trigger changed", state));
  }
  const auto configured = std::get<PlatformStartupItem>(reread).configured_state;
  const auto wanted = enable ? StartupConfiguredState::enabled : StartupConfiguredState::disabled;
  return PlatformStartupChangeOutcome{fresh.configured_state, configured, configured == wanted};
}

}  // namespace quillmere::platform::windows::startup
