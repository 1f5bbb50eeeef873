#include "core/startup/catalog_aggregation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/startup/startup_listing.h"
#include "platform/windows/startup/startup_test_world.h"

namespace quillmere::core::startup {
namespace {

namespace ws = platform::windows::startup;
using ws::PlatformStartupItem;
using ws::PlatformStartupSourceScan;

PlatformStartupItem item(std::string provider_item_id) {
  PlatformStartupItem result;
  result.provider_item_id = std::move(provider_item_id);
  result.display_name = "Item " + result.provider_item_id;
  result.triggers = {StartupTrigger::userLogon};
  result.configured_state = StartupConfiguredState::enabled;
  result.control_capability = StartupControlCapability::toggleable;
  return result;
}

PlatformStartupSourceScan source(std::string id, std::vector<PlatformStartupItem> items, bool required = true,
                                 StartupCoverageStatus status = StartupCoverageStatus::complete) {
  PlatformStartupSourceScan scan;
  scan.source_id = std::move(id);
  scan.items = std::move(items);
  scan.required = required;
  scan.status = status;
  return scan;
}

const StartupGroup& group_of(const AggregatedStartupCatalog& catalog, const std::string& item_id) {
  for (const auto& group : catalog.groups) {
    if (std::ranges::find(group.item_ids, item_id) != group.item_ids.end()) return group;
  }
  throw std::runtime_error("no group holds " + item_id);
}

TEST(StartupIdentity, TheDigestCoversTheDomainTextThenEachPartWithItsLength) {
  std::string bytes = "quillmere-startup-id-v1";
  auto sized = [&bytes](std::string_view text) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
    bytes.append(text);
  };
  sized("item");
  sized("windows.services");
  sized("service:vendorupdate");
  EXPECT_EQ(derive_startup_item_id("item", {"windows.services", "service:vendorupdate"}),
            shared::hash::to_hex(shared::hash::blake3(std::string_view(bytes))));
  // The length prefix keeps a moved boundary between parts from giving the same id.
  EXPECT_NE(derive_startup_item_id("item", {"ab", "c"}), derive_startup_item_id("item", {"a", "bc"}));
}

TEST(StartupAggregation, ItemIdsOwnersAndGroupsFollowSourcesAndKeys) {
  auto with_owner = item("registry:a");
  with_owner.identity.owner_key = "X";
  with_owner.target.identity_key = "path:c:\\a.exe";
  with_owner.identity.confidence = StartupIdentityConfidence::strong;
  auto with_target = item("registry:b");
  with_target.target.identity_key = "X";
  with_target.identity.confidence = StartupIdentityConfidence::unresolved;
  auto same_target_elsewhere = item("task:\\b");
  same_target_elsewhere.target.identity_key = "X";
  auto unresolved = item("registry:c");
  unresolved.identity.confidence = StartupIdentityConfidence::exact;
  auto empty_owner_1 = item("registry:d");
  empty_owner_1.identity.owner_key = "";
  auto empty_owner_2 = item("service:e");
  empty_owner_2.identity.owner_key = "";
  auto duplicate = item("registry:c");

  const auto catalog = aggregate_startup_catalog(
      {source("windows.registry.run", {with_owner, with_target, unresolved, empty_owner_1, duplicate}),
       source("windows.scheduled_tasks", {same_target_elsewhere, empty_owner_2})});

  ASSERT_EQ(catalog.artifacts.size(), 7u);
  EXPECT_TRUE(std::ranges::is_sorted(catalog.artifacts, {}, &StartupArtifact::item_id));
  const auto id = [](std::string_view source_id, std::string_view provider_id) {
    return derive_startup_item_id("item", {source_id, provider_id});
  };
  // One provider id in two sources gives two ids; twice in one source, one id and one group.
  EXPECT_NE(id("windows.registry.run", "registry:c"), id("windows.scheduled_tasks", "registry:c"));
  const auto duplicated = id("windows.registry.run", "registry:c");
  EXPECT_EQ(std::ranges::count(catalog.artifacts, duplicated, &StartupArtifact::item_id), 2);
  EXPECT_EQ(group_of(catalog, duplicated).item_ids, (std::vector<std::string>{duplicated, duplicated}));

  // Owner key X and target key X are different owners; equal target keys share one across sources.
  const auto owner_group = group_of(catalog, id("windows.registry.run", "registry:a"));
  const auto target_group = group_of(catalog, id("windows.registry.run", "registry:b"));
  EXPECT_NE(owner_group.group_id, target_group.group_id);
  EXPECT_EQ(target_group.item_ids.size(), 2u);
  EXPECT_EQ(target_group.group_id, derive_startup_item_id("group", {derive_startup_item_id("target", {"X"})}));
  // An empty owner key still decides the owner.
  EXPECT_EQ(group_of(catalog, id("windows.registry.run", "registry:d")).item_ids.size(), 2u);

  // A target key without owner key makes the confidence probable; an owner key keeps the provider's.
  auto artifact = [&](const std::string& item_id) {
    return *std::ranges::find(catalog.artifacts, item_id, &StartupArtifact::item_id);
  };
  EXPECT_EQ(artifact(id("windows.registry.run", "registry:b")).identity_confidence,
            StartupIdentityConfidence::probable);
  EXPECT_EQ(artifact(id("windows.registry.run", "registry:a")).identity_confidence, StartupIdentityConfidence::strong);
  EXPECT_EQ(artifact(duplicated).identity_confidence, StartupIdentityConfidence::exact);
  EXPECT_EQ(catalog.summary.item_count, 7u);
  EXPECT_EQ(catalog.summary.group_count, catalog.groups.size());
}

TEST(StartupAggregation, TheRevisionCoversStatesTimesAndOrderButNotDescriptions) {
  const auto base_item = [] {
    auto value = item("registry:a");
    value.target.identity_key = "path:c:\\a.exe";
    return value;
  };
  const auto revision = [](std::vector<PlatformStartupSourceScan> scans) {
    return aggregate_startup_catalog(std::move(scans)).catalog_revision;
  };
  const auto original = revision({source("s1", {base_item()}), source("s2", {})});

  struct Case {
    const char* name;
    std::function<void(PlatformStartupItem&)> change;
    bool changes_revision;
  };
  const std::vector<Case> cases = {
      {"configured state", [](auto& i) { i.configured_state = StartupConfiguredState::disabled; }, true},
      {"runtime state", [](auto& i) { i.runtime_state = StartupRuntimeState::running; }, true},
      {"modification time", [](auto& i) { i.modified_at_ms = 5; }, true},
      {"target key", [](auto& i) { i.target.identity_key = "path:c:\\b.exe"; }, true},
      {"absent time hashes as zero", [](auto& i) { i.modified_at_ms = 0; }, false},
      {"display name", [](auto& i) { i.display_name = "Other"; }, false},
      {"publisher and trust",
       [](auto& i) {
         i.identity.publisher = "P";
         i.trust = StartupTrustState::verified;
       },
       false},
      {"arguments and capability",
       [](auto& i) {
         i.target.arguments = {"-x"};
         i.control_capability = StartupControlCapability::viewOnly;
       },
       false},
  };
  for (const auto& test : cases) {
    auto changed = base_item();
    test.change(changed);
    EXPECT_EQ(revision({source("s1", {changed}), source("s2", {})}) != original, test.changes_revision) << test.name;
  }
  // An empty source still counts; so does the order of the sources.
  EXPECT_NE(revision({source("s1", {base_item()})}), original);
  EXPECT_NE(revision({source("s2", {}), source("s1", {base_item()})}), original);
}

TEST(StartupAggregation, RemovalFollowsKindCapabilityAndExtension) {
  using C = StartupControlCapability;
  struct Case {
    StartupSourceKind kind;
    C capability;
    std::optional<std::string> configuration_path;
    bool missing_target;
    bool removable;
  };
  const std::vector<Case> cases = {
      {StartupSourceKind::registryRun, C::removeOnly, std::nullopt, false, true},
      {StartupSourceKind::registryRun, C::policyManaged, std::nullopt, false, false},
      {StartupSourceKind::startupFolder, C::toggleable, "C:\\S\\App.LNK", false, true},
      {StartupSourceKind::startupFolder, C::toggleable, "C:\\S\\App.url", false, false},
      {StartupSourceKind::startupFolder, C::removeOnly, "C:\\S\\App.lnk", false, false},
      {StartupSourceKind::startupFolder, C::toggleable, std::nullopt, false, false},
      {StartupSourceKind::scheduledTask, C::elevationRequired, std::nullopt, false, true},
      {StartupSourceKind::scheduledTask, C::systemManaged, std::nullopt, false, false},
      {StartupSourceKind::launchAgent, C::toggleable, "/L/a.plist", false, true},
      {StartupSourceKind::backgroundTask, C::removeOnly, std::nullopt, false, false},
      {StartupSourceKind::backgroundTask, C::removeOnly, std::nullopt, true, true},
      {StartupSourceKind::advancedAutoRun, C::removeOnly, std::nullopt, false, true},
      {StartupSourceKind::service, C::elevationRequired, std::nullopt, false, false},
  };
  for (const auto& test : cases) {
    auto value = item("x");
    value.source_kind = test.kind;
    value.control_capability = test.capability;
    value.configuration_path = test.configuration_path;
    if (test.missing_target) value.diagnostics = {StartupDiagnosticCode::missingTarget};
    EXPECT_EQ(startup_item_supports_removal(value), test.removable)
        << static_cast<int>(test.kind) << " " << static_cast<int>(test.capability);
    const auto catalog = aggregate_startup_catalog({source("s", {value})});
    EXPECT_EQ(catalog.artifacts[0].removable_orphan, test.removable && test.missing_target);
  }
}

TEST(StartupAggregation, CompletenessCountsOnlyRequiredSources) {
  EXPECT_TRUE(aggregate_startup_catalog({}).complete);
  EXPECT_FALSE(aggregate_startup_catalog({source("a", {}, true, StartupCoverageStatus::partial)}).complete);
  EXPECT_TRUE(aggregate_startup_catalog({source("a", {}, false, StartupCoverageStatus::failed)}).complete);
  auto not_applicable = item("x");
  not_applicable.configured_state = StartupConfiguredState::notApplicable;
  const auto catalog = aggregate_startup_catalog({source("b", {not_applicable}), source("a", {})});
  EXPECT_EQ(catalog.summary.unknown_state_count, 1u);
  EXPECT_EQ(catalog.summary.enabled_count, 0u);
  ASSERT_EQ(catalog.coverage.size(), 2u);
  EXPECT_EQ(catalog.coverage[0].source_id, "a");
  EXPECT_EQ(catalog.coverage[1].item_count, 1u);
}

TEST(StartupGroups, TheRepresentativeAndTheSummariesOfMembers) {
  const auto member = [](std::string id, StartupIdentityConfidence confidence, StartupConfiguredState state,
                         StartupControlCapability capability, std::vector<StartupTrigger> triggers) {
    StartupArtifact artifact;
    artifact.item_id = std::move(id);
    artifact.display_name = "Display " + artifact.item_id;
    artifact.identity_confidence = confidence;
    artifact.configured_state = state;
    artifact.control_capability = capability;
    artifact.triggers = std::move(triggers);
    artifact.trust = StartupTrustState::system;
    return artifact;
  };
  using S = StartupConfiguredState;
  using C = StartupControlCapability;
  using T = StartupTrigger;
  auto strong = member("1", StartupIdentityConfidence::strong, S::enabled, C::toggleable, {T::userLogon, T::boot});
  strong.publisher = "Strong Ltd";
  strong.owner_name = "Strong App";
  auto exact = member("2", StartupIdentityConfidence::exact, S::unknown, C::elevationRequired, {T::boot, T::event});
  const std::array<const StartupArtifact*, 1> rest{&exact};
  const auto group = build_startup_group("owner", strong, rest);
  EXPECT_EQ(group.name, "Display 2");  // the exact member, which has no owner name
  EXPECT_EQ(group.publisher, std::nullopt);
  EXPECT_EQ(group.triggers, (std::vector<T>{T::boot, T::userLogon, T::event}));
  EXPECT_EQ(group.configured_state, StartupGroupConfiguredState::unknown);
  EXPECT_EQ(group.control_state, StartupGroupControlState::partiallyManageable);
  EXPECT_TRUE(group.system_item);

  struct Case {
    std::vector<std::pair<S, C>> members;
    StartupGroupConfiguredState state;
    StartupGroupControlState control;
  };
  const std::vector<Case> cases = {
      {{{S::enabled, C::toggleable}}, StartupGroupConfiguredState::allEnabled, StartupGroupControlState::allToggleable},
      {{{S::enabled, C::removeOnly}, {S::disabled, C::removeOnly}},
       StartupGroupConfiguredState::partiallyEnabled,
       StartupGroupControlState::viewOnly},
      {{{S::disabled, C::elevationRequired}, {S::disabled, C::elevationRequired}},
       StartupGroupConfiguredState::allDisabled,
       StartupGroupControlState::requiresElevation},
      {{{S::notApplicable, C::viewOnly}}, StartupGroupConfiguredState::unknown, StartupGroupControlState::viewOnly},
  };
  for (const auto& test : cases) {
    std::vector<StartupArtifact> members;
    for (std::size_t i = 0; i < test.members.size(); ++i) {
      members.push_back(member(std::to_string(i), StartupIdentityConfidence::strong, test.members[i].first,
                               test.members[i].second, {}));
    }
    members.back().trust = StartupTrustState::verified;
    std::vector<const StartupArtifact*> others;
    for (std::size_t i = 1; i < members.size(); ++i) others.push_back(&members[i]);
    const auto built = build_startup_group("o", members.front(), others);
    EXPECT_EQ(built.configured_state, test.state);
    EXPECT_EQ(built.control_state, test.control);
    EXPECT_FALSE(built.system_item);
  }
}

TEST(StartupCatalogGolden, TheFixtureWorldGivesTheExpectedCatalog) {
  ws::testing::StartupTestWorld world;
  const auto windows = world->api();
  auto scans = ws::list_windows_startup_items(windows, [] { return false; });
  for (auto& scan : scans) scan.elapsed_ms = 0;
  auto aggregated = aggregate_startup_catalog(std::move(scans));
  StartupCatalog catalog;
  catalog.catalog_revision = aggregated.catalog_revision;
  catalog.complete = aggregated.complete;
  catalog.artifacts = std::move(aggregated.artifacts);
  catalog.groups = std::move(aggregated.groups);
  catalog.coverage = std::move(aggregated.coverage);
  catalog.summary = aggregated.summary;
  const auto written = base::json::write_json(catalog);
  ASSERT_TRUE(written);
  const auto actual = nlohmann::ordered_json::parse(*written);

  const std::filesystem::path golden_file =
      std::filesystem::path(platform::windows::api::standin::standin_fixture_world("startup_sources_machine.json"))
          .replace_extension(".golden.json");
  if (std::getenv("QUILLMERE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_file) << actual.dump(1) << "\n";
  std::ifstream in(golden_file);
  ASSERT_TRUE(in) << golden_file;
  const auto expected = nlohmann::ordered_json::parse(in);
  ASSERT_EQ(actual["artifacts"].size(), expected["artifacts"].size());
  for (std::size_t i = 0; i < actual["artifacts"].size(); ++i) {
    EXPECT_EQ(actual["artifacts"][i], expected["artifacts"][i]) << i;
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace quillmere::core::startup
