#include "core/startup/catalog_aggregation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "base/json/enum_names.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::core::startup {
namespace {

using shared::hash::Blake3Hasher;

void feed_u64(Blake3Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void feed_sized(Blake3Hasher& hasher, std::string_view text) {
  feed_u64(hasher, text.size());
  hasher.update(text);
}

bool has_diagnostic(const std::vector<StartupDiagnosticCode>& diagnostics, StartupDiagnosticCode code) {
  return std::ranges::find(diagnostics, code) != diagnostics.end();
}

bool extension_is(const std::optional<std::string>& path, std::string_view wanted) {
  if (!path) return false;
  const auto extension = platform::windows::startup::windows_path_extension(*path);
  return extension && platform::windows::startup::ascii_lowercase(*extension) == wanted;
}

std::optional<std::string> display_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return startup_display_path(*path);
}

template <class E>
void add_sorted_unique(std::vector<E>& values, E value) {
  const auto at = std::ranges::lower_bound(values, value);
  if (at == values.end() || *at != value) values.insert(at, value);
}

StartupArtifact build_artifact(std::string_view source_id, PlatformStartupItem& item) {
  using platform::windows::startup::StartupDiagnosticCode;
  StartupArtifact artifact;
  artifact.item_id = startup_catalog_item_id(source_id, item);
  const auto& identity_key = item.target.identity_key;
  if (item.identity.owner_key) {
    artifact.owner_id = derive_startup_item_id("owner", {*item.identity.owner_key});
  } else if (!identity_key.empty()) {
    artifact.owner_id = derive_startup_item_id("target", {identity_key});
  } else {
    artifact.owner_id = derive_startup_item_id("unresolved", {artifact.item_id});
  }
  {
    Blake3Hasher hasher;
    hasher.update(std::string_view("quillmere-startup-id-v1"));
    feed_sized(hasher, "fingerprint");
    feed_sized(hasher, source_id);
    feed_sized(hasher, item.provider_item_id);
    feed_sized(hasher, identity_key);
    feed_sized(hasher, base::json::enum_log_name(item.configured_state));
    feed_sized(hasher, base::json::enum_log_name(item.runtime_state));
    std::array<std::uint8_t, 8> time{};
    const auto modified = item.modified_at_ms.value_or(0);
    for (std::size_t i = 0; i < 8; ++i) time[i] = static_cast<std::uint8_t>(modified >> (8 * i));
    feed_u64(hasher, time.size());
    hasher.update(time);
    artifact.fingerprint = shared::hash::to_hex(hasher.finalize());
  }
  artifact.source_id = std::string(source_id);
  artifact.source_kind = item.source_kind;
  artifact.scope = item.scope;
  artifact.triggers = item.triggers;
  artifact.display_name = item.display_name;
  artifact.configuration_path = display_path(item.configuration_path);
  artifact.target.kind = item.target.kind;
  artifact.target.path = display_path(item.target.path);
  artifact.target.executable_name = item.target.executable_name;
  artifact.target.arguments = item.target.arguments;
  artifact.owner_name = item.identity.owner_name;
  artifact.publisher = item.identity.publisher;
  artifact.summary = item.identity.summary;
  artifact.summary_source = item.identity.summary_source;
  artifact.version = item.identity.version;
  artifact.icon_path = display_path(item.identity.icon_path);
  artifact.identity_confidence = !item.identity.owner_key && !identity_key.empty() ? StartupIdentityConfidence::probable
                                                                                   : item.identity.confidence;
  artifact.configured_state = item.configured_state;
  artifact.runtime_state = item.runtime_state;
  artifact.control_capability = item.control_capability;
  artifact.trust = item.trust;
  artifact.modified_at_ms = item.modified_at_ms;
  artifact.diagnostics = item.diagnostics;
  artifact.removal_supported = startup_item_supports_removal(item);
  artifact.removable_orphan =
      artifact.removal_supported && has_diagnostic(item.diagnostics, StartupDiagnosticCode::missingTarget);
  return artifact;
}

}  // namespace

std::string derive_startup_item_id(std::string_view label, std::span<const std::string_view> parts) {
  Blake3Hasher hasher;
  hasher.update(std::string_view("quillmere-startup-id-v1"));
  feed_sized(hasher, label);
  for (const auto part : parts) feed_sized(hasher, part);
  return shared::hash::to_hex(hasher.finalize());
}

std::string derive_startup_item_id(std::string_view label, std::initializer_list<std::string_view> parts) {
  return derive_startup_item_id(label, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string startup_catalog_item_id(std::string_view source_id, const PlatformStartupItem& item) {
  return derive_startup_item_id("item", {source_id, item.provider_item_id});
}

std::string startup_display_path(std::string_view path) {
  return platform::windows::path::strip_verbatim_path_prefix(path);
}

bool startup_item_supports_removal(const PlatformStartupItem& item) {
  using C = StartupControlCapability;
  const auto capability = item.control_capability;
  const bool toggle_or_elevated = capability == C::toggleable || capability == C::elevationRequired;
  switch (item.source_kind) {
    case StartupSourceKind::registryRun:
      return toggle_or_elevated || capability == C::removeOnly;
    case StartupSourceKind::startupFolder:
      return extension_is(item.configuration_path, "lnk") && toggle_or_elevated;
    case StartupSourceKind::scheduledTask:
      return toggle_or_elevated;
    case StartupSourceKind::launchAgent:
    case StartupSourceKind::launchDaemon:
      return extension_is(item.configuration_path, "plist") && toggle_or_elevated;
    case StartupSourceKind::backgroundTask:
      return capability == C::removeOnly && has_diagnostic(item.diagnostics, StartupDiagnosticCode::missingTarget);
    case StartupSourceKind::advancedAutoRun:
      return capability == C::removeOnly;
    case StartupSourceKind::service:
    case StartupSourceKind::packagedStartupTask:
    case StartupSourceKind::loginItem:
    case StartupSourceKind::embeddedItem:
      return false;
  }
  return false;
}

StartupGroup build_startup_group(std::string_view owner_id, const StartupArtifact& first,
                                 std::span<const StartupArtifact* const> rest) {
  const StartupArtifact* representative = &first;
  for (const auto* member : rest) {
    if (member->identity_confidence < representative->identity_confidence) representative = member;
  }
  StartupGroup group;
  group.group_id = derive_startup_item_id("group", {owner_id});
  group.name = representative->owner_name.value_or(representative->display_name);
  group.publisher = representative->publisher;
  group.summary = representative->summary;
  group.summary_source = representative->summary_source;
  group.version = representative->version;
  group.icon_path = representative->icon_path;
  group.identity_confidence = representative->identity_confidence;

  std::size_t count = 0, enabled = 0, disabled = 0, toggleable = 0, elevation = 0;
  bool all_system = true;
  auto add = [&](const StartupArtifact& member) {
    ++count;
    group.item_ids.push_back(member.item_id);
    add_sorted_unique(group.source_kinds, member.source_kind);
    for (const auto trigger : member.triggers) add_sorted_unique(group.triggers, trigger);
    add_sorted_unique(group.scopes, member.scope);
    if (member.configured_state == StartupConfiguredState::enabled) ++enabled;
    if (member.configured_state == StartupConfiguredState::disabled) ++disabled;
    if (member.control_capability == StartupControlCapability::toggleable) ++toggleable;
    if (member.control_capability == StartupControlCapability::elevationRequired) ++elevation;
    if (member.trust != StartupTrustState::system) all_system = false;
  };
  add(first);
  for (const auto* member : rest) add(*member);

  if (enabled == count) {
    group.configured_state = StartupGroupConfiguredState::allEnabled;
  } else if (disabled == count) {
    group.configured_state = StartupGroupConfiguredState::allDisabled;
  } else if (enabled > 0 && disabled > 0) {
    group.configured_state = StartupGroupConfiguredState::partiallyEnabled;
  } else {
    group.configured_state = StartupGroupConfiguredState::unknown;
  }
  if (toggleable == count) {
    group.control_state = StartupGroupControlState::allToggleable;
  } else if (elevation == count) {
    group.control_state = StartupGroupControlState::requiresElevation;
  } else if (toggleable == 0 && elevation == 0) {
    group.control_state = StartupGroupControlState::viewOnly;
  } else {
    group.control_state = StartupGroupControlState::partiallyManageable;
  }
  group.system_item = all_system;
  return group;
}

AggregatedStartupCatalog aggregate_startup_catalog(std::vector<PlatformStartupSourceScan> scans) {
  AggregatedStartupCatalog catalog;
  Blake3Hasher revision;
  revision.update(std::string_view("quillmere-startup-catalog-v1"));
  for (auto& scan : scans) {
    feed_sized(revision, scan.source_id);
    feed_u64(revision, scan.items.size());
    for (auto& item : scan.items) {
      auto artifact = build_artifact(scan.source_id, item);
      revision.update(std::string_view(artifact.fingerprint));
      catalog.artifacts.push_back(std::move(artifact));
    }
    catalog.coverage.push_back(StartupSourceCoverage{scan.source_id, scan.required, scan.status, scan.reason,
                                                     scan.items.size(), scan.elapsed_ms});
  }
  std::ranges::stable_sort(catalog.artifacts, {}, &StartupArtifact::item_id);
  std::ranges::stable_sort(catalog.coverage, {}, &StartupSourceCoverage::source_id);

  std::map<std::string_view, std::vector<const StartupArtifact*>> owners;
  for (const auto& artifact : catalog.artifacts) owners[artifact.owner_id].push_back(&artifact);
  for (const auto& [owner_id, members] : owners) {
    // A map entry exists only once a member was added to it.
    catalog.groups.push_back(
        build_startup_group(owner_id, *members.front(), std::span<const StartupArtifact* const>(members).subspan(1)));
  }
  catalog.catalog_revision = shared::hash::to_hex(revision.finalize());

  auto& summary = catalog.summary;
  summary.item_count = catalog.artifacts.size();
  summary.group_count = catalog.groups.size();
  for (const auto& artifact : catalog.artifacts) {
    switch (artifact.configured_state) {
      case StartupConfiguredState::enabled:
        ++summary.enabled_count;
        break;
      case StartupConfiguredState::disabled:
        ++summary.disabled_count;
        break;
      case StartupConfiguredState::unknown:
      case StartupConfiguredState::notApplicable:
        ++summary.unknown_state_count;
        break;
    }
    if (artifact.control_capability == StartupControlCapability::elevationRequired) {
      ++summary.elevation_required_count;
    }
    if (artifact.trust == StartupTrustState::system) ++summary.system_item_count;
  }
  catalog.complete = std::ranges::none_of(catalog.coverage, [](const StartupSourceCoverage& entry) {
    return entry.required && entry.status != StartupCoverageStatus::complete;
  });
  return catalog;
}

}  // namespace quillmere::core::startup
