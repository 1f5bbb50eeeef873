#include "platform/windows/startup/startup_helper_items.h"

#include <algorithm>
#include <array>

#include "platform/windows/startup/advanced_autorun_items.h"
#include "platform/windows/startup/scheduled_task_items.h"
#include "platform/windows/startup/service_items.h"
#include "platform/windows/startup/startup_artifact_digest.h"
#include "platform/windows/startup/startup_folder_items.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

StartupChangeResult refused(PlatformErrorCode code, std::string text) {
  return std::unexpected(error::make_platform_error(code, std::move(text), MutationState::NotAttempted));
}

// The helper's reading is never cancelled.
bool never_cancelled() { return false; }

std::optional<StartupDesiredState> desired_from_wire(elevation::StartupWireState state) {
  switch (state) {
    case elevation::StartupWireState::enabled:
      return StartupDesiredState::enabled;
    case elevation::StartupWireState::disabled:
      return StartupDesiredState::disabled;
    case elevation::StartupWireState::removed:
      return StartupDesiredState::removed;
    default:
      return std::nullopt;
  }
}

bool beyond_current_user(StartupScope scope) {
  return scope == StartupScope::allUsers || scope == StartupScope::machine || scope == StartupScope::system;
}

}  // namespace

StartupHelperSources windows_startup_helper_sources(const api::WindowsApi& windows) {
  return {
      .services = [windows] { return list_service_startup_items(windows, never_cancelled); },
      .registry_run = [windows] { return list_registry_run_items(windows, never_cancelled); },
      .startup_folders = [windows] { return list_startup_folder_sources(windows, never_cancelled); },
      .scheduled_tasks = [windows] { return list_scheduled_task_items(windows, never_cancelled); },
      .advanced_autoruns = [windows] { return list_advanced_autorun_items(windows, never_cancelled); },
      .apply =
          [windows](const PlatformStartupChangeRequest& request) {
            return apply_startup_change_to_source(windows, request);
          },
  };
}

bool startup_helper_source_allowed(std::string_view source_id) {
  static constexpr std::array<std::string_view, 6> kAllowed{kServicesSourceId,          kRegistryRunSourceId,
                                                            kScheduledTasksSourceId,    kAdvancedAutorunsSourceId,
                                                            kUserStartupFolderSourceId, kCommonStartupFolderSourceId};
  return std::ranges::find(kAllowed, source_id) != kAllowed.end();
}

StartupChangeResult apply_startup_helper_item(const elevation::StartupHelperRequestItem& item,
                                              std::span<const PlatformStartupSourceScan> fresh,
                                              const StartupHelperSources& sources) {
  if (!startup_helper_source_allowed(item.source_id)) {
    return refused(PlatformErrorCode::Unsupported, "startup helper source is not allowlisted");
  }
  const PlatformStartupItem* found = nullptr;
  for (const auto& scan : fresh) {
    if (scan.source_id != item.source_id) continue;
    for (const auto& candidate : scan.items) {
      if (candidate.provider_item_id == item.provider_item_id) {
        found = &candidate;
        break;
      }
    }
    break;
  }
  if (found == nullptr) return refused(PlatformErrorCode::ItemChanged, "startup helper target no longer exists");
  const auto desired = desired_from_wire(item.desired_state);
  const auto capability = found->control_capability;
  const bool eligible =
      capability == StartupControlCapability::elevationRequired ||
      (desired == StartupDesiredState::removed &&
       (capability == StartupControlCapability::toggleable || capability == StartupControlCapability::removeOnly) &&
       beyond_current_user(found->scope));
  if (!desired || !eligible || startup_artifact_digest(*found) != item.expected_artifact_digest) {
    return refused(PlatformErrorCode::ItemChanged, "startup helper target changed after preflight");
  }
  return sources.apply(PlatformStartupChangeRequest{*found, item.provider_item_id, item.source_id, *desired});
}

std::vector<StartupChangeResult> apply_startup_helper_items(std::span<const elevation::StartupHelperRequestItem> items,
                                                            const StartupHelperSources& sources) {
  const auto named = [&](auto&& matches) { return std::ranges::any_of(items, matches); };
  std::vector<PlatformStartupSourceScan> fresh;
  // One source after another, each at most once, in a fixed order.
  if (named([](const auto& item) { return item.source_id == kServicesSourceId; })) {
    fresh.push_back(sources.services());
  }
  if (named([](const auto& item) { return item.source_id == kRegistryRunSourceId; })) {
    fresh.push_back(sources.registry_run());
  }
  if (named([](const auto& item) { return item.source_id.starts_with("windows.startup_folder."); })) {
    for (auto& scan : sources.startup_folders()) fresh.push_back(std::move(scan));
  }
  if (named([](const auto& item) { return item.source_id == kScheduledTasksSourceId; })) {
    fresh.push_back(sources.scheduled_tasks());
  }
  if (named([](const auto& item) { return item.source_id == kAdvancedAutorunsSourceId; })) {
    fresh.push_back(sources.advanced_autoruns());
  }
  std::vector<StartupChangeResult> results;
  results.reserve(items.size());
  for (const auto& item : items) results.push_back(apply_startup_helper_item(item, fresh, sources));
  return results;
}

}  // namespace quillmere::platform::windows::startup
