#include "core/cleanup/inventory_rule_probes.h"

#include <gtest/gtest.h>

#include "test_support/temp_folder.h"

namespace quillmere::core::applications::catalog {
namespace {

using cleanup::rules::ApplicabilityKind;
using cleanup::rules::DeclarativeApplicabilitySource;
using R = cleanup::rules::RuleApplicability;

DeclarativeApplicabilitySource condition(ApplicabilityKind kind, std::vector<std::string> values = {},
                                         std::string identifier = {}) {
  DeclarativeApplicabilitySource c;
  c.kind = kind;
  c.values = std::move(values);
  c.identifier = std::move(identifier);
  return c;
}

struct Flags {
  bool system = true, applications = true, tools = true;
};

std::shared_ptr<const ApplicationInventory> inventory(Flags flags) {
  PlatformApplicationInventory facts;
  platform::inventory::InstalledApplicationRecord chrome;
  chrome.name = "google chrome ";
  chrome.version = "120.0.1";
  facts.applications.push_back(chrome);
  platform::inventory::InstalledApplicationRecord unversioned;
  unversioned.name = "Notes";
  facts.applications.push_back(unversioned);
  platform::inventory::ToolExecutable docker;
  docker.name = "docker.exe";
  facts.tools.push_back(docker);
  facts.applications_complete = flags.applications;
  facts.tools_complete = flags.tools;
  return std::make_shared<const ApplicationInventory>(
      build_application_inventory_index(std::move(facts), flags.system));
}

R evaluate(const DeclarativeApplicabilitySource& c, const cleanup::rules::ApplicationInventory& rules_inventory,
           const cleanup::rules::ProcessSnapshot* snapshot = nullptr) {
  test_support::TempFolder folder;
  cleanup::rules::CompiledCleanupRule rule;
  rule.roots = {(folder.path() / "absent").string()};
  const auto environment = cleanup::rules::host_rule_environment();
  return cleanup::rules::evaluate_applicability_condition(c, rule, rules_inventory, snapshot, *environment);
}

TEST(InventoryRuleProbesTest, CompletenessDecidesBetweenNotSatisfiedAndUnknown) {
  using K = ApplicabilityKind;
  const auto installed = condition(K::application_installed, {"Google Chrome", "com.google.Chrome"});
  const auto absent = condition(K::application_installed, {"Firefox"});
  const auto docker = condition(K::executable_available, {"Docker.exe"});
  const auto docker_bare = condition(K::executable_available, {"docker"});
  struct Case {
    const char* name;
    DeclarativeApplicabilitySource condition;
    Flags flags;
    R expected;
  };
  const Case cases[] = {
      {"installed by key", installed, {}, R::applicable},
      {"absent, everything complete", absent, {}, R::not_applicable},
      {"absent, stale or empty capture", absent, {.system = false}, R::unknown},
      {"absent, application list incomplete", absent, {.applications = false}, R::unknown},
      {"tool by its searched name", docker, {}, R::applicable},
      {"tool without extension", docker_bare, {}, R::not_applicable},
      {"tool without extension, search incomplete", docker_bare, {.tools = false}, R::unknown},
      {"tool answers ignore the capture state", docker_bare, {.system = false}, R::not_applicable},
      {"version in range",
       [] {
         auto c = condition(K::application_version, {}, "GOOGLE CHROME");
         c.minimum = "100";
         return c;
       }(),
       {},
       R::applicable},
      {"installed without a version", condition(K::application_version, {}, "notes"), {}, R::unknown},
  };
  for (const auto& c : cases) {
    const auto rules_inventory = cleanup::rule_inventory_from(inventory(c.flags));
    EXPECT_EQ(evaluate(c.condition, *rules_inventory), c.expected) << c.name;
  }
}

TEST(InventoryRuleProbesTest, ProcessConditionsUseTheRunningProcessIndex) {
  const std::vector<RunningProcess> processes{{"chrome.exe", "C:\\Program Files\\Google\\chrome.exe"}};
  const auto snapshot = cleanup::rule_process_snapshot_from(
      std::make_shared<const InventoryProcessIndex>(build_inventory_process_index(processes)));
  const auto rules_inventory = cleanup::rule_inventory_from(inventory({}));
  using K = ApplicabilityKind;
  EXPECT_EQ(evaluate(condition(K::process_running, {"chrome"}), *rules_inventory, snapshot.get()), R::applicable);
  EXPECT_EQ(evaluate(condition(K::process_running, {"D:\\x\\chrome.exe"}), *rules_inventory, snapshot.get()),
            R::applicable);
  EXPECT_EQ(evaluate(condition(K::process_running, {"firefox"}), *rules_inventory, snapshot.get()), R::not_applicable);
  EXPECT_EQ(evaluate(condition(K::process_running, {"chrome"}), *rules_inventory, nullptr), R::unknown);
}

}  // namespace
}  // namespace quillmere::core::applications::catalog
