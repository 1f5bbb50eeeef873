#pragma once

// Whether a compiled rule applies on this machine: applicable, not
// applicable, or unknown when the facts at hand cannot tell. Unknown keeps a
// rule active.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/rule_environment.h"

namespace quillmere::core::cleanup::rules {

enum class RuleApplicability : std::uint8_t { applicable, not_applicable, unknown };

// What the installed-application inventory knows, as the rules ask it.
// Lookups trim the value and ignore letter case.
class ApplicationInventory {
 public:
  virtual ~ApplicationInventory() = default;
  [[nodiscard]] virtual bool captured() const = 0;
  [[nodiscard]] virtual bool applications_complete() const = 0;
  [[nodiscard]] virtual bool tools_complete() const = 0;
  [[nodiscard]] virtual bool file_systems_complete() const = 0;
  [[nodiscard]] virtual bool capabilities_complete() const = 0;
  [[nodiscard]] virtual bool has_application(std::string_view identifier) const = 0;
  // Nothing when the inventory holds no version entry for the application.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> application_versions(
      std::string_view identifier) const = 0;
  [[nodiscard]] virtual bool has_tool(std::string_view name) const = 0;
  [[nodiscard]] virtual bool has_file_system(std::string_view name) const = 0;
  [[nodiscard]] virtual bool has_capability(std::string_view name) const = 0;
  [[nodiscard]] virtual std::string system_version() const = 0;
};

// An inventory given by its facts (also the empty, uncaptured inventory).
struct InventoryFacts final : ApplicationInventory {
  bool is_captured = false;
  bool applications_are_complete = false;
  bool tools_are_complete = false;
  bool file_systems_are_complete = false;
  bool capabilities_are_complete = false;
  // Keys in lower case.
  std::map<std::string, std::vector<std::string>> application_version_texts;
  std::set<std::string> applications;
  std::set<std::string> tools;
  std::set<std::string> file_systems;
  std::set<std::string> capabilities;
  std::string operating_system_version;

  bool captured() const override { return is_captured; }
  bool applications_complete() const override { return applications_are_complete; }
  bool tools_complete() const override { return tools_are_complete; }
  bool file_systems_complete() const override { return file_systems_are_complete; }
  bool capabilities_complete() const override { return capabilities_are_complete; }
  bool has_application(std::string_view identifier) const override;
  std::optional<std::vector<std::string>> application_versions(std::string_view identifier) const override;
  bool has_tool(std::string_view name) const override;
  bool has_file_system(std::string_view name) const override;
  bool has_capability(std::string_view name) const override;
  std::string system_version() const override { return operating_system_version; }
};

// This machine: tools and applications are the executables on the search
// path; the tool list counts as complete, the application list does not.
[[nodiscard]] std::unique_ptr<ApplicationInventory> host_application_inventory();

// Running processes by name or path.
class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  [[nodiscard]] virtual bool contains(std::string_view name_or_path) const = 0;
};

[[nodiscard]] RuleApplicability evaluate_rule_applicability(const ApplicationInventory& inventory,
                                                            const CompiledCleanupRule& rule,
                                                            const ProcessSnapshot* snapshot,
                                                            const RuleEnvironment& environment);
[[nodiscard]] RuleApplicability evaluate_applicability_condition(const DeclarativeApplicabilitySource& condition,
                                                                 const CompiledCleanupRule& rule,
                                                                 const ApplicationInventory& inventory,
                                                                 const ProcessSnapshot* snapshot,
                                                                 const RuleEnvironment& environment);
[[nodiscard]] bool applicability_requires_process_snapshot(const CompiledCleanupRule& rule);
[[nodiscard]] RuleApplicability probe_path_state(const RuleEnvironment& environment, std::string_view path);
[[nodiscard]] RuleApplicability version_in_range(std::string_view version, const std::optional<std::string>& minimum,
                                                 const std::optional<std::string>& maximum_exclusive);

}  // namespace quillmere::core::cleanup::rules

namespace quillmere::base::json {
template <>
struct Enum<core::cleanup::rules::RuleApplicability> {
  static constexpr std::string_view name = "RuleApplicability";
  static constexpr std::array<std::string_view, 3> names{"applicable", "notApplicable", "unknown"};
};
}  // namespace quillmere::base::json
