#include "core/shared/processes/application_close.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log/log.h"

namespace quillmere::core::shared::processes {
namespace {

namespace platform_processes = platform::system_resources;
using error::CoreError;
using error::CoreErrorCode;

constexpr std::string_view kCloseLogTarget = "quillmere_core::shared::processes::close";

std::unexpected<CoreError> invalid(std::string text) {
  return std::unexpected(error::make_core_error(CoreErrorCode::InvalidInput, std::move(text)));
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::expected<void, CoreError> check_targets(const std::vector<ApplicationCloseTarget>& targets) {
  if (targets.empty() || targets.size() > kMaximumCloseTargets) {
    return invalid("the application close target count is invalid");
  }
  std::set<std::string_view> ids;
  for (const auto& target : targets) {
    if (blank(target.target_id) || target.target_id.size() > kMaximumCloseTargetIdBytes ||
        !ids.insert(target.target_id).second) {
      return invalid("the application close target identity is invalid");
    }
    const auto identities = target.image_names.size() + target.paths.size() + target.identities.size();
    if (identities == 0 || identities > kMaximumCloseTargetIdentities) {
      return invalid("the application close process identity count is invalid");
    }
  }
  return {};
}

std::string_view status_name(ApplicationCloseTargetStatus status) {
  return status == ApplicationCloseTargetStatus::Failed ? "failed" : "completed";
}

}  // namespace

std::string_view application_close_mode_name(ApplicationCloseMode mode) {
  return mode == ApplicationCloseMode::Force ? "force" : "graceful";
}

nlohmann::ordered_json application_close_result_to_json(const ApplicationCloseResult& result) {
  auto targets = nlohmann::ordered_json::array();
  for (const auto& target : result.targets) {
    targets.push_back(nlohmann::ordered_json{{"targetId", target.target_id},
                                             {"status", status_name(target.status)},
                                             {"matchedProcessCount", target.matched_process_count},
                                             {"requestedProcessCount", target.requested_process_count},
                                             {"remainingProcesses", target.remaining_processes}});
  }
  return nlohmann::ordered_json{{"mode", application_close_mode_name(result.mode)},
                                {"matchedProcessCount", result.matched_process_count},
                                {"requestedProcessCount", result.requested_process_count},
                                {"remainingProcessCount", result.remaining_process_count},
                                {"failedTargetCount", result.failed_target_count},
                                {"targets", std::move(targets)},
                                {"elapsedMs", result.elapsed_ms}};
}

std::expected<ApplicationCloseResult, CoreError> close_application_targets(
    const std::vector<ApplicationCloseTarget>& targets, ApplicationCloseMode mode,
    const platform_processes::ProcessView& port, const platform_processes::ProcessCloseTimings& timings) {
  if (auto checked = check_targets(targets); !checked) return std::unexpected(checked.error());
  // The close waits on the port's clock; its elapsed time is read from the same one.
  const auto started = port.clock().now();
  std::vector<platform_processes::ProcessCloseTarget> platform_targets;
  platform_targets.reserve(targets.size());
  for (const auto& target : targets) {
    platform_targets.push_back({target.image_names, target.paths, target.identities});
  }
  const auto platform_mode = mode == ApplicationCloseMode::Force ? platform_processes::ProcessCloseMode::Force
                                                                 : platform_processes::ProcessCloseMode::Graceful;
  const auto platform_results =
      platform_processes::close_application_processes(platform_targets, platform_mode, port, timings);

  ApplicationCloseResult result;
  result.mode = mode;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    ApplicationCloseTargetResult target{targets[index].target_id, ApplicationCloseTargetStatus::Failed, 0, 0, {}};
    std::string failure = "process control returned no result for the target";
    if (index < platform_results.size()) {
      const auto& platform_result = platform_results[index];
      if (platform_result) {
        target.matched_process_count = platform_result->matched_process_count;
        target.requested_process_count = platform_result->requested_process_count;
        target.remaining_processes = platform_result->remaining_process_names;
        // A process left running holds what the caller closes it for, however it was asked.
        target.status = target.remaining_processes.empty() ? ApplicationCloseTargetStatus::Completed
                                                           : ApplicationCloseTargetStatus::Failed;
        failure = "processes remained after the close";
      } else {
        failure = platform_result.error().diagnostic;
      }
    }
    if (target.status == ApplicationCloseTargetStatus::Failed) {
      ++result.failed_target_count;
      base::log::warn(kCloseLogTarget, "application_close_target_failed",
                      {{"target_id", target.target_id},
                       {"mode", std::string(application_close_mode_name(mode))},
                       {"remaining_process_count", std::to_string(target.remaining_processes.size())},
                       {"error", failure}});
    } else {
      base::log::info(kCloseLogTarget, "application_close_target_finished",
                      {{"target_id", target.target_id},
                       {"mode", std::string(application_close_mode_name(mode))},
                       {"matched_process_count", std::to_string(target.matched_process_count)},
                       {"requested_process_count", std::to_string(target.requested_process_count)},
                       {"remaining_process_count", std::to_string(target.remaining_processes.size())}});
    }
    result.matched_process_count += target.matched_process_count;
    result.requested_process_count += target.requested_process_count;
    result.remaining_process_count += target.remaining_processes.size();
    result.targets.push_back(std::move(target));
  }
  result.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(port.clock().now() - started).count());
  base::log::info(kCloseLogTarget, "application_close_batch_finished",
                  {{"mode", std::string(application_close_mode_name(mode))},
                   {"target_count", std::to_string(result.targets.size())},
                   {"matched_process_count", std::to_string(result.matched_process_count)},
                   {"requested_process_count", std::to_string(result.requested_process_count)},
                   {"remaining_process_count", std::to_string(result.remaining_process_count)},
                   {"failed_target_count", std::to_string(result.failed_target_count)},
                   {"elapsed_ms", std::to_string(result.elapsed_ms)}});
  return result;
}

ApplicationCloseResult close_answer_from_what_remains(
    ApplicationCloseMode mode, std::span<const std::string> target_ids, const ApplicationCloseResult& asked,
    const std::optional<std::vector<std::vector<std::string>>>& remaining) {
  ApplicationCloseResult answer;
  answer.mode = mode;
  answer.elapsed_ms = asked.elapsed_ms;
  for (std::size_t index = 0; index < target_ids.size(); ++index) {
    ApplicationCloseTargetResult target{target_ids[index], ApplicationCloseTargetStatus::Completed, 0, 0, {}};
    const auto closed = std::ranges::find(asked.targets, target_ids[index], &ApplicationCloseTargetResult::target_id);
    if (closed != asked.targets.end()) target = *closed;
    if (remaining && index < remaining->size()) {
      target.remaining_processes = (*remaining)[index];
    } else if (closed != asked.targets.end() && target.remaining_processes.empty() &&
               target.matched_process_count > 0) {
      // Without a look after the close, processes it found are not known to have ended.
      target.status = ApplicationCloseTargetStatus::Failed;
    }
    if (!target.remaining_processes.empty()) target.status = ApplicationCloseTargetStatus::Failed;
    answer.matched_process_count += target.matched_process_count;
    answer.requested_process_count += target.requested_process_count;
    answer.remaining_process_count += target.remaining_processes.size();
    answer.failed_target_count += target.status == ApplicationCloseTargetStatus::Failed ? 1 : 0;
    answer.targets.push_back(std::move(target));
  }
  return answer;
}

}  // namespace quillmere::core::shared::processes
