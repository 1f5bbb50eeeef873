#include "core/cleanup/close_applications.h"

#include <set>

#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/cleanup/rules/rule_set.h"

namespace quillmere::core::cleanup {

using shared::error::CoreErrorCode;
using shared::error::make_core_error;

std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError> close_cleanup_rule_applications(
    std::span<const std::string> rule_ids, shared::processes::ApplicationCloseMode mode,
    shared::operations::OperationCoordinator& coordinator, const CleanupServices& given,
    const ApplicationCloser& closer) {
  const auto services = complete_cleanup_services(given);
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::application_close);
  if (!guard) return std::unexpected(guard.error());
  const std::set<std::string> unique(rule_ids.begin(), rule_ids.end());
  if (rule_ids.empty() || unique.size() != rule_ids.size()) {
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "the cleanup application close selection is invalid"));
  }
  auto catalog = rules::compile_cleanup_rule_catalog(services.platform, *services.environment);
  if (!catalog)
    return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(catalog.error().diagnostic)));
  std::vector<shared::processes::ApplicationCloseTarget> targets;
  for (const auto& id : rule_ids) {
    // A project folder in use is held by the coding agent's application.
    if (is_project_artifact_cleaner_id(id) && services.cleaners->contains(id)) {
      const auto names = project_roots::codex_application_process_names();
      targets.push_back({id, std::vector<std::string>(names.begin(), names.end()), {}, {}});
      continue;
    }
    const rules::CompiledCleanupRule* found = nullptr;
    for (const auto& rule : *catalog) {
      if (rule.id == id) {
        found = &rule;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(make_core_error(CoreErrorCode::InvalidInput,
                                             "the cleanup application close request contains an unknown rule"));
    }
    if (found->required_stopped_processes.empty()) {
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "the cleanup rule does not define a close requirement"));
    }
    targets.push_back({id, found->required_stopped_processes, {}, {}});
  }
  auto result = closer ? closer(targets, mode)
                       : std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>(
                             std::unexpected(make_core_error(CoreErrorCode::OperationFailed, "no application closer")));
  if (result) guard->mark_completed();
  return result;
}

}  // namespace quillmere::core::cleanup
