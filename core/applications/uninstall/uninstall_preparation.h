#pragma once

// Turning the user's selection into a sealed batch plan and its preview. Every
// selected application is inspected once more, its plan made from that
// inspection, and the plan previewed against it.

#include <expected>
#include <string>
#include <vector>

#include "core/applications/uninstall/uninstall_execution.h"
#include "platform/host/clock.h"

namespace quillmere::core::applications::uninstall {

struct ApplicationUninstallBatchSelection {
  std::string application_id;
  std::vector<std::string> component_ids;
};

struct ApplicationUninstallBatchPreparation {
  ApplicationUninstallBatchPlan plan;
  ApplicationUninstallBatchResult preview;
};

[[nodiscard]] PlanResult<void> validate_uninstall_batch_selection(
    const std::vector<ApplicationUninstallBatchSelection>& selections);

// The batch plan and its dry-run preview, from a catalog the caller holds; stamped and timed on
// `clock` (the program's).
[[nodiscard]] PlanResult<ApplicationUninstallBatchPreparation> plan_uninstall_batch(
    std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, const RegistrationStateQuery& query_state,
    const platform::host::Clock& clock);

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

template <>
struct Record<core::applications::uninstall::ApplicationUninstallBatchSelection> {
  using T = core::applications::uninstall::ApplicationUninstallBatchSelection;
  static constexpr std::string_view name = "ApplicationUninstallBatchSelection";
  static constexpr auto fields =
      field_list(field("applicationId", &T::application_id), field("componentIds", &T::component_ids));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallBatchPreparation> {
  using T = core::applications::uninstall::ApplicationUninstallBatchPreparation;
  static constexpr std::string_view name = "ApplicationUninstallBatchPreparation";
  static constexpr auto fields = field_list(field("plan", &T::plan), field("preview", &T::preview));
};

}  // namespace quillmere::base::json
