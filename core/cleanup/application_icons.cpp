#include "core/cleanup/application_icons.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/log/log.h"
#include "core/applications/catalog/inventory_probes.h"
#include "core/cleanup/scan_measurement.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

namespace {

void add_application_ids(const rules::DeclarativeApplicabilitySource& condition, std::vector<std::string>& ids) {
  switch (condition.kind) {
    case rules::ApplicabilityKind::application_installed:
      ids.insert(ids.end(), condition.values.begin(), condition.values.end());
      break;
    case rules::ApplicabilityKind::application_version:
      ids.push_back(condition.identifier);
      break;
    case rules::ApplicabilityKind::any_of:
    case rules::ApplicabilityKind::all_of:
      for (const auto& item : condition.items) add_application_ids(item, ids);
      break;
    default:
      // A negated condition names an application that must be absent.
      break;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string key(text);
  std::ranges::transform(key, key.begin(), ascii_lower);
  return key;
}

struct IconRequest {
  std::string process_name;
  std::string key;
  std::vector<std::string> candidates;
};

}  // namespace

std::vector<std::string> collect_rule_application_ids(
    std::span<const rules::DeclarativeApplicabilitySource> conditions) {
  std::vector<std::string> ids;
  for (const auto& condition : conditions) add_application_ids(condition, ids);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

RuleApplicationIds rule_application_ids_of(std::span<const rules::CompiledCleanupRule> rules) {
  RuleApplicationIds map;
  for (const auto& rule : rules) map[rule.id] = collect_rule_application_ids(rule.applicability);
  return map;
}

std::vector<CleanupApplicationIcon> resolve_cleanup_application_icons(
    const std::vector<CleanupRuleScanResult>& items, const applications::catalog::ApplicationInventory& inventory,
    const shared::processes::RunningProcessIndex* running, const RuleApplicationIds& rule_applications) {
  std::vector<IconRequest> requests;
  for (const auto& item : items) {
    const auto rule = rule_applications.find(item.rule_id);
    for (const auto& process : item.running_processes) {
      const auto key = ascii_lowered(process);
      auto request = std::ranges::find(requests, key, &IconRequest::key);
      if (request == requests.end()) {
        requests.push_back({process, key, {}});
        request = requests.end() - 1;
      }
      if (rule == rule_applications.end()) continue;
      for (const auto& id : rule->second) {
        const auto id_key = ascii_lowered(id);
        if (std::ranges::none_of(request->candidates,
                                 [&](const auto& held) { return ascii_lowered(held) == id_key; })) {
          request->candidates.push_back(id);
        }
      }
    }
  }
  std::optional<applications::catalog::InventoryProcessIndex> executables;
  if (running != nullptr) {
    executables.emplace();
    executables->executable_paths.insert(running->executable_paths.begin(), running->executable_paths.end());
    executables->process_count = running->process_count;
    // The snapshot keeps executables by their host key; match in the same form.
    executables->normalize_path = [](std::string_view path) {
      return platform::system_resources::host_path_key(std::filesystem::path(path));
    };
  }
  std::vector<CleanupApplicationIcon> icons;
  for (const auto& request : requests) {
    std::optional<std::string> icon;
    if (executables) {
      icon = applications::catalog::match_inventory_application_by_executable(inventory.applications,
                                                                              request.process_name, *executables);
    }
    if (!icon)
      icon = applications::catalog::match_inventory_application_by_path(inventory.applications, request.process_name);
    if (!icon && !request.candidates.empty()) {
      icon = applications::catalog::match_inventory_application_by_process_names(inventory.applications,
                                                                                 request.candidates);
    }
    if (icon) icons.push_back({request.process_name, *icon});
  }
  log::debug(kScanLogTarget, "cleanup_application_icons_resolved",
             {{"requested_process_count", static_cast<std::uint64_t>(requests.size())},
              {"resolved_count", static_cast<std::uint64_t>(icons.size())},
              {"unresolved_count", static_cast<std::uint64_t>(requests.size() - icons.size())}});
  return icons;
}

}  // namespace quillmere::core::cleanup
