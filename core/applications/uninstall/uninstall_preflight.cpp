#include "core/applications/uninstall/uninstall_preflight.h"

#include "base/numeric/saturating.h"

namespace quillmere::core::applications::uninstall {

namespace {

ApplicationUninstallPlanResult preflight_empty_result(const ApplicationUninstallPlan& plan,
                                                      std::optional<std::string> application_name) {
  ApplicationUninstallPlanResult result;
  result.plan_id = plan.plan_id;
  result.application_id = plan.application_id;
  result.application_name = std::move(application_name);
  result.expected_bytes = plan.expected_bytes;
  return result;
}

ApplicationUninstallActionResult preflight_action_for(const ApplicationUninstallPlanItem& item,
                                                      ApplicationActionStatus status,
                                                      std::optional<ApplicationUninstallFailureReason> reason) {
  return {item.component_id, item.kind, status, reason, item.expected_bytes, 0, std::nullopt};
}

bool preflight_component_matches(const InspectedComponent& component, const ApplicationUninstallPlanItem& item) {
  return component.kind == item.kind && component.expected_bytes == item.expected_bytes &&
         component.expected_file_count == item.expected_file_count &&
         component.snapshot_fingerprint == item.expected_snapshot_fingerprint;
}

}  // namespace

ApplicationUninstallPlanResult preflight_application_uninstall_plan(const ApplicationUninstallPlan& plan,
                                                                    const NativeComponentInspection& inspection) {
  std::map<std::string_view, const InspectedComponent*> by_id;
  for (const auto& component : inspection.components) by_id.emplace(component.component_id, &component);
  ApplicationUninstallPlanResult result = preflight_empty_result(plan, inspection.display_name);
  for (const auto& item : plan.items) {
    const auto found = by_id.find(item.component_id);
    if (found == by_id.end()) {
      result.actions.push_back(preflight_action_for(item, ApplicationActionStatus::failed,
                                                    ApplicationUninstallFailureReason::componentUnavailable));
      ++result.failed_item_count;
    } else if (!preflight_component_matches(*found->second, item)) {
      result.actions.push_back(preflight_action_for(item, ApplicationActionStatus::failed,
                                                    ApplicationUninstallFailureReason::componentChanged));
      ++result.failed_item_count;
    } else {
      result.actions.push_back(preflight_action_for(item, ApplicationActionStatus::previewed, std::nullopt));
      ++result.previewed_item_count;
      result.previewed_bytes = base::numeric::saturating_add(result.previewed_bytes, found->second->expected_bytes);
    }
  }
  return result;
}

ApplicationUninstallPlanResult failed_uninstall_plan_result(const ApplicationUninstallPlan& plan,
                                                            std::optional<std::string> application_name,
                                                            std::optional<ApplicationUninstallFailureReason> reason) {
  ApplicationUninstallPlanResult result = preflight_empty_result(plan, std::move(application_name));
  for (const auto& item : plan.items)
    result.actions.push_back(preflight_action_for(item, ApplicationActionStatus::failed, reason));
  result.failed_item_count = plan.items.size();
  return result;
}

ApplicationUninstallPlanResult cancelled_uninstall_plan_result(
    const ApplicationUninstallPlan& plan, std::optional<std::string> application_name,
    std::optional<ApplicationUninstallFailureReason> reason) {
  ApplicationUninstallPlanResult result = preflight_empty_result(plan, std::move(application_name));
  for (const auto& item : plan.items) {
    result.actions.push_back(preflight_action_for(item, ApplicationActionStatus::cancelled, reason));
  }
  result.dry_run = false;
  return result;
}

PlanResult<std::vector<NativeComponentInspection>> inspections_for_batch_plans(
    std::span<const ApplicationUninstallPlan> plans,
    const std::map<std::string, NativeComponentInspection, std::less<>>& inspections) {
  std::vector<NativeComponentInspection> found;
  found.reserve(plans.size());
  for (const auto& plan : plans) {
    const auto it = inspections.find(plan.application_id);
    if (it == inspections.end()) return std::unexpected(std::string("application uninstall inspection is unavailable"));
    found.push_back(it->second);
  }
  return found;
}

}  // namespace quillmere::core::applications::uninstall
