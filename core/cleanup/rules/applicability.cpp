#include "core/cleanup/rules/applicability.h"

#include <filesystem>

#include "core/applications/uninstall/version_comparison.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::core::cleanup::rules {

namespace {

using R = RuleApplicability;

// The inventory's own key: trimmed and fully lower-cased, so "STRASSE" and a
// final capital sigma meet the keys the inventory stored.
std::string key(std::string_view value) { return platform::inventory::inventory_key(value); }

bool in_set(const std::set<std::string>& set, std::string_view value) { return set.contains(key(value)); }

// Any value known: applicable; else not applicable only when the list is complete.
R any_known(const std::vector<std::string>& values, bool complete, auto&& known) {
  for (const auto& value : values) {
    if (known(value)) return R::applicable;
  }
  return complete ? R::not_applicable : R::unknown;
}

R combine_any(const std::vector<R>& results) {
  bool unknown = false;
  for (auto r : results) {
    if (r == R::applicable) return R::applicable;
    if (r == R::unknown) unknown = true;
  }
  return unknown ? R::unknown : R::not_applicable;
}

}  // namespace

bool InventoryFacts::has_application(std::string_view identifier) const {
  return in_set(applications, identifier) || application_version_texts.contains(key(identifier));
}
std::optional<std::vector<std::string>> InventoryFacts::application_versions(std::string_view identifier) const {
  const auto it = application_version_texts.find(key(identifier));
  if (it == application_version_texts.end()) return std::nullopt;
  return it->second;
}
bool InventoryFacts::has_tool(std::string_view name) const { return in_set(tools, name); }
bool InventoryFacts::has_file_system(std::string_view name) const { return in_set(file_systems, name); }
bool InventoryFacts::has_capability(std::string_view name) const { return in_set(capabilities, name); }

namespace {

class HostInventory final : public ApplicationInventory {
 public:
  bool captured() const override { return true; }
  bool applications_complete() const override { return false; }
  bool tools_complete() const override { return true; }
  bool file_systems_complete() const override { return false; }
  bool capabilities_complete() const override { return false; }
  bool has_application(std::string_view identifier) const override { return has_tool(identifier); }
  std::optional<std::vector<std::string>> application_versions(std::string_view) const override { return std::nullopt; }
  bool has_tool(std::string_view name) const override {
    const std::string wanted(trim_unicode_space(name));
    if (wanted.empty() || wanted.find('/') != std::string::npos) return false;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const auto folder = rest.substr(0, colon);
      if (!folder.empty()) {
        std::error_code error;
        const std::filesystem::path candidate = std::filesystem::path(folder) / wanted;
        const auto status = std::filesystem::status(candidate, error);
        if (!error && std::filesystem::is_regular_file(status) &&
            (status.permissions() & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec)) != std::filesystem::perms::none) {
          return true;
        }
      }
      if (colon == std::string_view::npos) return false;
      rest = rest.substr(colon + 1);
    }
  }
  bool has_file_system(std::string_view) const override { return false; }
  bool has_capability(std::string_view) const override { return false; }
  std::string system_version() const override { return {}; }
};

}  // namespace

std::unique_ptr<ApplicationInventory> host_application_inventory() { return std::make_unique<HostInventory>(); }

RuleApplicability probe_path_state(const RuleEnvironment& environment, std::string_view path) {
  switch (environment.probe_path(path)) {
    case PathState::directory:
    case PathState::link:
    case PathState::other:
      return R::applicable;
    case PathState::not_found:
      return R::not_applicable;
    case PathState::unknown:
      return R::unknown;
  }
  return R::unknown;
}

RuleApplicability version_in_range(std::string_view version, const std::optional<std::string>& minimum,
                                   const std::optional<std::string>& maximum_exclusive) {
  if (trim_unicode_space(version).empty()) return R::unknown;
  if (version.size() == 7 && ascii_iequals(version, "unknown")) return R::unknown;
  using applications::uninstall::compare_version_texts;
  if (!applications::uninstall::version_text_has_numbers(version)) return R::unknown;
  if (minimum && compare_version_texts(version, *minimum) < 0) return R::not_applicable;
  if (maximum_exclusive && compare_version_texts(version, *maximum_exclusive) >= 0) return R::not_applicable;
  return R::applicable;
}

RuleApplicability evaluate_applicability_condition(const DeclarativeApplicabilitySource& condition,
                                                   const CompiledCleanupRule& rule,
                                                   const ApplicationInventory& inventory,
                                                   const ProcessSnapshot* snapshot,
                                                   const RuleEnvironment& environment) {
  using K = ApplicabilityKind;
  switch (condition.kind) {
    case K::any_root_exists: {
      bool unknown = false;
      for (const auto& root : rule.roots) {
        const auto state = probe_path_state(environment, root);
        if (state == R::applicable) return R::applicable;
        if (state == R::unknown) unknown = true;
      }
      return unknown ? R::unknown : R::not_applicable;
    }
    case K::path_exists:
      return probe_path_state(environment, condition.path);
    case K::application_installed:
      return any_known(condition.values, inventory.captured() && inventory.applications_complete(),
                       [&](const std::string& v) { return inventory.has_application(v); });
    case K::executable_available:
      return any_known(condition.values, inventory.tools_complete(),
                       [&](const std::string& v) { return inventory.has_tool(v); });
    case K::file_system_in:
      return any_known(condition.values, inventory.file_systems_complete(),
                       [&](const std::string& v) { return inventory.has_file_system(v); });
    case K::capability_available:
      return any_known(condition.values, inventory.capabilities_complete(),
                       [&](const std::string& v) { return inventory.has_capability(v); });
    case K::system_version:
      return version_in_range(inventory.system_version(), condition.minimum, condition.maximum_exclusive);
    case K::application_version: {
      const auto versions = inventory.application_versions(condition.identifier);
      if (!versions) {
        if (inventory.has_application(condition.identifier) || !inventory.captured()) return R::unknown;
        return inventory.applications_complete() ? R::not_applicable : R::unknown;
      }
      if (versions->empty()) return R::not_applicable;
      std::vector<R> results;
      for (const auto& text : *versions) {
        const auto r = version_in_range(text, condition.minimum, condition.maximum_exclusive);
        if (r == R::applicable) return r;
        results.push_back(r);
      }
      return combine_any(results);
    }
    case K::process_running: {
      if (snapshot == nullptr) return R::unknown;
      for (const auto& value : condition.values) {
        if (snapshot->contains(value)) return R::applicable;
      }
      return R::not_applicable;
    }
    case K::any_of: {
      bool unknown = false;
      for (const auto& item : condition.items) {
        const auto r = evaluate_applicability_condition(item, rule, inventory, snapshot, environment);
        if (r == R::applicable) return r;
        if (r == R::unknown) unknown = true;
      }
      return unknown ? R::unknown : R::not_applicable;
    }
    case K::all_of: {
      bool unknown = false;
      for (const auto& item : condition.items) {
        const auto r = evaluate_applicability_condition(item, rule, inventory, snapshot, environment);
        if (r == R::not_applicable) return r;
        if (r == R::unknown) unknown = true;
      }
      return unknown ? R::unknown : R::applicable;
    }
    case K::not_: {
      if (condition.items.empty()) return R::unknown;
      const auto r = evaluate_applicability_condition(condition.items.front(), rule, inventory, snapshot, environment);
      return r == R::applicable ? R::not_applicable : r == R::not_applicable ? R::applicable : R::unknown;
    }
  }
  return R::unknown;
}

RuleApplicability evaluate_rule_applicability(const ApplicationInventory& inventory, const CompiledCleanupRule& rule,
                                              const ProcessSnapshot* snapshot, const RuleEnvironment& environment) {
  bool unknown = false;
  for (const auto& condition : rule.applicability) {
    const auto r = evaluate_applicability_condition(condition, rule, inventory, snapshot, environment);
    if (r == R::not_applicable) return r;
    if (r == R::unknown) unknown = true;
  }
  return unknown ? R::unknown : R::applicable;
}

bool applicability_requires_process_snapshot(const CompiledCleanupRule& rule) {
  auto needs = [](const auto& self, const DeclarativeApplicabilitySource& c) -> bool {
    if (c.kind == ApplicabilityKind::process_running) return true;
    for (const auto& item : c.items) {
      if (self(self, item)) return true;
    }
    return false;
  };
  for (const auto& c : rule.applicability) {
    if (needs(needs, c)) return true;
  }
  return false;
}

}  // namespace quillmere::core::cleanup::rules
