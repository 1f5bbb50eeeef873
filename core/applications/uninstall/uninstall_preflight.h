#pragma once

// The per-application result of an uninstall plan, as the page shows it: its
// preview (every planned component confirmed against a fresh inspection, or
// refused with the reason), and the two shapes used when a plan cannot be
// previewed or run at all.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/applications/uninstall/uninstall_plan.h"
#include "core/history/records.h"

namespace quillmere::core::applications::uninstall {

using history::ApplicationActionStatus;
using history::ApplicationUninstallActionResult;
using history::ApplicationUninstallFailureReason;

struct ApplicationUninstallPlanResult {
  std::string plan_id;
  std::string application_id;
  std::optional<std::string> application_name;
  std::uint64_t expected_bytes = 0;
  std::uint64_t previewed_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t previewed_item_count = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  bool released_bytes_is_estimate = false;
  bool restart_required = false;
  bool dry_run = true;
  std::vector<ApplicationUninstallActionResult> actions;
  bool history_saved = false;
  friend bool operator==(const ApplicationUninstallPlanResult&, const ApplicationUninstallPlanResult&) = default;
};

// Never fails: every mismatch is a failed action. Components the inspection
// lists but the plan did not select are not looked at.
[[nodiscard]] ApplicationUninstallPlanResult preflight_application_uninstall_plan(
    const ApplicationUninstallPlan& plan, const NativeComponentInspection& inspection);
[[nodiscard]] ApplicationUninstallPlanResult failed_uninstall_plan_result(
    const ApplicationUninstallPlan& plan, std::optional<std::string> application_name,
    std::optional<ApplicationUninstallFailureReason> reason);
[[nodiscard]] ApplicationUninstallPlanResult cancelled_uninstall_plan_result(
    const ApplicationUninstallPlan& plan, std::optional<std::string> application_name,
    std::optional<ApplicationUninstallFailureReason> reason);
// The inspection of every plan, in plan order.
[[nodiscard]] PlanResult<std::vector<NativeComponentInspection>> inspections_for_batch_plans(
    std::span<const ApplicationUninstallPlan> plans,
    const std::map<std::string, NativeComponentInspection, std::less<>>& inspections);

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

template <>
struct Record<core::applications::uninstall::ApplicationUninstallPlanResult> {
  using T = core::applications::uninstall::ApplicationUninstallPlanResult;
  static constexpr std::string_view name = "ApplicationUninstallPlanResult";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("applicationId", &T::application_id),
      field("applicationName", &T::application_name),
      field("expectedBytes", &T::expected_bytes),
      field("previewedBytes", &T::previewed_bytes),
      field("releasedBytes", &T::released_bytes),
      field("previewedItemCount", &T::previewed_item_count),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      field("releasedBytesIsEstimate", &T::released_bytes_is_estimate),
      field("restartRequired", &T::restart_required),
      field("dryRun", &T::dry_run),
      field("actions", &T::actions),
      field("historySaved", &T::history_saved));
};

}  // namespace quillmere::base::json
