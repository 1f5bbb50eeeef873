#include "platform/windows/startup/startup_change_dispatch.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "platform/windows/startup/advanced_autorun_items.h"
#include "platform/windows/startup/scheduled_task_items.h"
#include "platform/windows/startup/service_start_type_change.h"
#include "platform/windows/startup/startup_folder_items.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

StartupChangeResult failure(PlatformErrorCode code, std::string text, MutationState state) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

}  // namespace

bool startup_change_needs_elevation(const PlatformStartupChangeRequest& request) {
  const auto scope = request.item.scope;
  return request.item.control_capability == StartupControlCapability::elevationRequired ||
         (request.desired_state == StartupDesiredState::removed &&
          (scope == StartupScope::allUsers || scope == StartupScope::machine || scope == StartupScope::system));
}

StartupChangeResult apply_startup_change_to_source(const api::WindowsApi& windows,
                                                   const PlatformStartupChangeRequest& request) {
  if (request.source_id == kRegistryRunSourceId) return change_registry_run_item(windows, request);
  if (request.source_id == kScheduledTasksSourceId) return change_scheduled_task_item(windows, request);
  if (request.source_id == kServicesSourceId) return change_service_start_type(windows, request);
  if (request.source_id == kAdvancedAutorunsSourceId) return remove_advanced_autorun_item(windows, request);
  if (request.source_id == kUserStartupFolderSourceId || request.source_id == kCommonStartupFolderSourceId) {
    return change_startup_folder_item(windows, request);
  }
  return failure(PlatformErrorCode::Unsupported, "startup source does not support configured-state changes",
                 MutationState::NotAttempted);
}

StartupHelperBatch unavailable_startup_helper() {
  return
      [](std::span<const PlatformStartupChangeRequest>) -> std::expected<StartupChangeResults, error::PlatformError> {
        return std::unexpected(
            error::make_platform_error(PlatformErrorCode::Unsupported, "the elevated startup helper is not available"));
      };
}

std::expected<StartupChangeResults, error::PlatformError> apply_windows_startup_changes(
    const api::WindowsApi& windows, std::span<const PlatformStartupChangeRequest> requests,
    const StartupHelperBatch& helper) {
  const auto start = monotonic_now_ns(windows);
  std::vector<std::size_t> elevated;
  std::vector<std::size_t> direct;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    (startup_change_needs_elevation(requests[i]) ? elevated : direct).push_back(i);
  }
  std::vector<std::optional<StartupChangeResult>> slots(requests.size());

  std::size_t privileged_result_count = 0;
  if (!elevated.empty()) {
    std::vector<PlatformStartupChangeRequest> batch;
    for (const auto index : elevated) batch.push_back(requests[index]);
    auto answered = helper(batch);
    if (!answered) return std::unexpected(std::move(answered.error()));
    privileged_result_count = answered->size();
    for (std::size_t i = 0; i < elevated.size(); ++i) {
      slots[elevated[i]] =
          answered->size() == elevated.size()
              ? std::move((*answered)[i])
              : failure(PlatformErrorCode::InvalidData, "startup helper returned an invalid batch result count",
                        MutationState::MayHaveChanged);
    }
  }

  std::vector<std::optional<StartupChangeResult>> direct_slots(direct.size());
  std::vector<std::mutex> slot_locks(direct.size());
  if (!direct.empty()) {
    std::atomic<std::size_t> next = 0;
    auto work = [&] {
      while (true) {
        const auto index = next.fetch_add(1);
        if (index >= direct.size()) return;
        try {
          auto result = apply_startup_change_to_source(windows, requests[direct[index]]);
          const std::scoped_lock lock(slot_locks[index]);
          direct_slots[index] = std::move(result);
        } catch (...) {
          // The slot stays empty and is reported below; the worker goes on with the next request.
        }
      }
    };
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < std::min(direct.size(), kStartupChangeConcurrency); ++i) workers.emplace_back(work);
  }
  std::size_t worker_panic_count = 0;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    if (!direct_slots[i]) {
      ++worker_panic_count;
      direct_slots[i] = failure(PlatformErrorCode::OperationFailed, "startup change worker terminated unexpectedly",
                                MutationState::MayHaveChanged);
    }
    slots[direct[i]] = std::move(direct_slots[i]);
  }
  std::size_t missing_result_count = 0;
  for (const auto& slot : slots) missing_result_count += slot ? 0 : 1;
  base::log::info("quillmere_platform::windows::startup", "windows_startup_change_batch_finished",
                  {{"target_count", requests.size()},
                   {"direct_count", direct.size()},
                   {"privileged_count", elevated.size()},
                   {"privileged_result_count", privileged_result_count},
                   {"concurrency_limit", kStartupChangeConcurrency},
                   {"worker_panic_count", worker_panic_count},
                   {"missing_result_count", missing_result_count},
                   {"elapsed_ms", elapsed_millis_since(windows, start)}});

  StartupChangeResults results;
  for (auto& slot : slots) {
    results.push_back(slot ? std::move(*slot)
                           : failure(PlatformErrorCode::InvalidData, "startup change produced no result",
                                     MutationState::MayHaveChanged));
  }
  return results;
}

}  // namespace quillmere::platform::windows::startup
