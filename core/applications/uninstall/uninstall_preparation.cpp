#include "core/applications/uninstall/uninstall_preparation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/log/log.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::core::applications::uninstall {

namespace {

constexpr std::string_view kUninstallPreparationLog = "quillmere_core::applications::uninstall::service";

bool selection_text_trimmed(std::string_view text) {
  return !text.empty() && platform::inventory::trim_unicode_white_space(text) == text;
}

}  // namespace

PlanResult<void> validate_uninstall_batch_selection(const std::vector<ApplicationUninstallBatchSelection>& selections) {
  if (selections.empty()) return std::unexpected(std::string("application uninstall batch contains no applications"));
  if (selections.size() > kMaxBatchPlans) {
    return std::unexpected(std::string("application uninstall batch contains too many applications"));
  }
  const auto invalid = [] { return std::unexpected(std::string("application uninstall batch selection is invalid")); };
  std::set<std::string_view> applications;
  for (const auto& selection : selections) {
    if (!selection_text_trimmed(selection.application_id) || !applications.insert(selection.application_id).second ||
        selection.component_ids.empty()) {
      return invalid();
    }
    std::set<std::string_view> components;
    for (const auto& id : selection.component_ids) {
      if (!selection_text_trimmed(id) || !components.insert(id).second) return invalid();
    }
  }
  return {};
}

PlanResult<ApplicationUninstallBatchPreparation> plan_uninstall_batch(
    std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, const RegistrationStateQuery& query_state,
    const platform::host::Clock& clock) {
  const auto started = clock.now();
  const auto now_ms = clock.unix_ms();
  if (!catalog.catalog_actionable)
    return std::unexpected(std::string("application uninstall catalog is not actionable"));
  if (!catalog.catalog_revision) {
    return std::unexpected(std::string("application uninstall catalog revision is unavailable"));
  }
  std::vector<ApplicationUninstallPlan> plans;
  std::map<std::string, NativeComponentInspection, std::less<>> inspections;
  for (const auto& selection : selections) {
    const auto candidate =
        std::ranges::find(catalog.candidates, selection.application_id, &ApplicationUninstallCandidate::application_id);
    if (candidate == catalog.candidates.end()) {
      return std::unexpected(std::string("application uninstall candidate is unavailable"));
    }
    if (!is_actionable(candidate->capability)) {
      return std::unexpected(std::string("application is not ready for uninstall planning"));
    }
    auto inspection = inspect_native_uninstall_component(*candidate, *catalog.catalog_revision, query_state, now_ms);
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    auto plan = build_uninstall_plan_from_inspection(*inspection, selection.component_ids, now_ms);
    if (!plan) return std::unexpected(std::move(plan.error()));
    inspections.insert_or_assign(selection.application_id, std::move(*inspection));
    plans.push_back(std::move(*plan));
  }
  auto batch = new_application_uninstall_batch_plan(*catalog.catalog_revision, std::move(plans), now_ms);
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto found = inspections_for_batch_plans(batch->plans, inspections);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<ApplicationUninstallPlanResult> previews;
  std::uint64_t components = 0;
  for (std::size_t i = 0; i < batch->plans.size(); ++i) {
    previews.push_back(preflight_application_uninstall_plan(batch->plans[i], (*found)[i]));
    components += batch->plans[i].items.size();
  }
  ApplicationUninstallBatchPreparation preparation{
      *batch, summarize_uninstall_batch_results(*batch, true, std::move(previews))};
  base::log::info(kUninstallPreparationLog, "application_uninstall_batch_prepared",
                  {{"operation_id", operation_id},
                   {"application_count", preparation.plan.plans.size()},
                   {"component_count", components},
                   {"expected_bytes", preparation.plan.expected_bytes},
                   {"failed_count", preparation.preview.failed_application_count},
                   {"elapsed_ms", clock.elapsed_ms(started)}});
  return preparation;
}

}  // namespace quillmere::core::applications::uninstall
