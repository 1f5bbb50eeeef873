#include "core/cleanup/close_applications.h"

#include <set>

#include "base/log/log.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/cleanup/rules/rule_set.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

namespace {

constexpr std::string_view kCloseLogTarget = "quillmere_core::cleanup::close";

// What a rule needs closed: the application's names and the folders it must not work in.
struct RuleCloseTarget {
  std::string id;
  std::vector<std::string> names;
  std::vector<std::string> folders;
};

// The names of each target's processes that may work in its folders, found by one look.
std::vector<std::vector<std::string>> names_holding(const shared::processes::RunningProcessIndex& index,
                                                    const std::vector<RuleCloseTarget>& targets,
                                                    const std::optional<std::filesystem::path>& home) {
  std::vector<std::vector<std::string>> names;
  for (const auto& target : targets) {
    auto& held = names.emplace_back();
    for (const auto& holder : index.processes_holding(target.names, target.folders, home)) {
      held.push_back(holder.process.image_name);
    }
  }
  return names;
}

}  // namespace

std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError> close_cleanup_rule_applications(
    std::span<const std::string> rule_ids, shared::processes::ApplicationCloseMode mode,
    shared::operations::OperationCoordinator& coordinator, const CleanupServices& given,
    const ApplicationCloser& closer, const platform::host::Clock& clock) {
  const auto services = complete_cleanup_services(given);
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::application_close);
  if (!guard) return std::unexpected(guard.error());
  const std::set<std::string> unique(rule_ids.begin(), rule_ids.end());
  if (rule_ids.empty() || unique.size() != rule_ids.size()) {
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "the cleanup application close selection is invalid"));
  }
  auto catalog = rules::compile_cleanup_rule_catalog(services.platform, *services.environment, clock);
  if (!catalog)
    return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(catalog.error().diagnostic)));
  std::vector<RuleCloseTarget> targets;
  for (const auto& id : rule_ids) {
    // A project folder in use is held by the coding agent's application, wherever in the home it works.
    if (is_project_artifact_cleaner_id(id) && services.cleaners->contains(id)) {
      const auto names = project_roots::codex_application_process_names();
      std::vector<std::string> folders;
      if (auto home = services.environment->variable("HOME")) folders.push_back(std::move(*home));
      targets.push_back({id, std::vector<std::string>(names.begin(), names.end()), std::move(folders)});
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
    targets.push_back({id, found->required_stopped_processes, found->roots});
  }

  // A rule's processes are those the run would be held by: its application's, working in its
  // folders. Only those shown to be the application and to work there are asked to close, each by
  // its identity; a name alone may be any program's, and another home's browser is not ours to end.
  const auto home = cleanup_rules_home(services);
  auto before = services.capture_processes();
  if (!before) return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(before.error())));
  std::vector<shared::processes::ApplicationCloseTarget> asked_targets;
  for (const auto& target : targets) {
    shared::processes::ApplicationCloseTarget asked{target.id, {}, {}, {}};
    for (const auto& holder : before->processes_holding(target.names, target.folders, home)) {
      if (!holder.identified || asked.identities.size() == shared::processes::kMaximumCloseTargetIdentities) continue;
      if (std::ranges::find(asked.identities, holder.process.identity) == asked.identities.end()) {
        asked.identities.push_back(holder.process.identity);
      }
    }
    if (!asked.identities.empty()) asked_targets.push_back(std::move(asked));
  }
  shared::processes::ApplicationCloseResult closed;
  closed.mode = mode;
  if (!asked_targets.empty()) {
    auto result = closer
                      ? closer(asked_targets, mode)
                      : std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>(
                            std::unexpected(make_core_error(CoreErrorCode::OperationFailed, "no application closer")));
    if (!result) return result;
    closed = std::move(*result);
  }
  // The answer is what runs now, by the same rule: a rule whose processes are not all gone, those
  // that could not be asked included, is not closed, and the run that follows leaves it alone.
  std::optional<std::vector<std::vector<std::string>>> remaining;
  if (auto after = services.capture_processes()) remaining = names_holding(*after, targets, home);
  std::vector<std::string> ids;
  for (const auto& target : targets) ids.push_back(target.id);
  auto answer = shared::processes::close_answer_from_what_remains(mode, ids, closed, remaining);
  log::info(kCloseLogTarget, "cleanup_application_close_finished",
            {{"operation_id", guard->operation_id()},
             {"mode", std::string(shared::processes::application_close_mode_name(mode))},
             {"rule_count", static_cast<std::uint64_t>(ids.size())},
             {"requested_process_count", answer.requested_process_count},
             {"remaining_process_count", answer.remaining_process_count},
             {"failed_target_count", answer.failed_target_count}});
  guard->mark_completed();
  return answer;
}

}  // namespace quillmere::core::cleanup
