#pragma once

// The startup catalog the front end receives: every startup item as an
// artifact, the items gathered by owner into groups, how each source was read,
// and the counts. Records are written by the record kernel in the order
// declared here; absent optional values are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::core::startup {

using platform::windows::startup::StartupConfiguredState;
using platform::windows::startup::StartupControlCapability;
using platform::windows::startup::StartupCoverageReason;
using platform::windows::startup::StartupCoverageStatus;
using platform::windows::startup::StartupDesiredState;
using platform::windows::startup::StartupDiagnosticCode;
using platform::windows::startup::StartupIdentityConfidence;
using platform::windows::startup::StartupRuntimeState;
using platform::windows::startup::StartupScope;
using platform::windows::startup::StartupSourceKind;
using platform::windows::startup::StartupSummarySource;
using platform::windows::startup::StartupTargetKind;
using platform::windows::startup::StartupTrigger;
using platform::windows::startup::StartupTrustState;

enum class StartupGroupConfiguredState : std::uint8_t { allEnabled, partiallyEnabled, allDisabled, unknown };
enum class StartupGroupControlState : std::uint8_t { allToggleable, requiresElevation, partiallyManageable, viewOnly };

struct StartupTarget {
  StartupTargetKind kind = StartupTargetKind::unknown;
  std::optional<std::string> path;
  std::optional<std::string> executable_name;
  std::vector<std::string> arguments;

  friend bool operator==(const StartupTarget&, const StartupTarget&) = default;
};

struct StartupArtifact {
  std::string item_id;
  std::string source_id;
  StartupSourceKind source_kind = StartupSourceKind::registryRun;
  StartupScope scope = StartupScope::currentUser;
  std::vector<StartupTrigger> triggers;
  std::string display_name;
  std::optional<std::string> configuration_path;
  StartupTarget target;
  std::optional<std::string> owner_name;
  std::optional<std::string> publisher;
  std::optional<std::string> summary;
  StartupSummarySource summary_source = StartupSummarySource::unavailable;
  std::optional<std::string> version;
  std::optional<std::string> icon_path;
  StartupIdentityConfidence identity_confidence = StartupIdentityConfidence::unresolved;
  StartupConfiguredState configured_state = StartupConfiguredState::unknown;
  StartupRuntimeState runtime_state = StartupRuntimeState::unknown;
  StartupControlCapability control_capability = StartupControlCapability::viewOnly;
  StartupTrustState trust = StartupTrustState::unknown;
  std::optional<std::uint64_t> modified_at_ms;
  std::vector<StartupDiagnosticCode> diagnostics;
  bool removal_supported = false;
  bool removable_orphan = false;
  // Kept for aggregation, never written.
  std::string owner_id;
  std::string fingerprint;

  friend bool operator==(const StartupArtifact&, const StartupArtifact&) = default;
};

struct StartupGroup {
  std::string group_id;
  std::string name;
  std::optional<std::string> publisher;
  std::optional<std::string> summary;
  StartupSummarySource summary_source = StartupSummarySource::unavailable;
  std::optional<std::string> version;
  std::optional<std::string> icon_path;
  StartupIdentityConfidence identity_confidence = StartupIdentityConfidence::unresolved;
  std::vector<std::string> item_ids;
  std::vector<StartupSourceKind> source_kinds;
  std::vector<StartupTrigger> triggers;
  std::vector<StartupScope> scopes;
  StartupGroupConfiguredState configured_state = StartupGroupConfiguredState::unknown;
  StartupGroupControlState control_state = StartupGroupControlState::viewOnly;
  bool system_item = false;

  friend bool operator==(const StartupGroup&, const StartupGroup&) = default;
};

struct StartupSourceCoverage {
  std::string source_id;
  bool required = true;
  StartupCoverageStatus status = StartupCoverageStatus::complete;
  std::optional<StartupCoverageReason> reason;
  std::uint64_t item_count = 0;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const StartupSourceCoverage&, const StartupSourceCoverage&) = default;
};

struct StartupCatalogSummary {
  std::uint64_t item_count = 0;
  std::uint64_t group_count = 0;
  std::uint64_t enabled_count = 0;
  std::uint64_t disabled_count = 0;
  std::uint64_t unknown_state_count = 0;
  std::uint64_t elevation_required_count = 0;
  std::uint64_t system_item_count = 0;

  friend bool operator==(const StartupCatalogSummary&, const StartupCatalogSummary&) = default;
};

struct StartupCatalog {
  std::uint32_t schema_version = 3;
  std::string scan_id;
  std::string catalog_revision;
  std::uint64_t scanned_at_ms = 0;
  bool complete = true;
  std::vector<StartupArtifact> artifacts;
  std::vector<StartupGroup> groups;
  std::vector<StartupSourceCoverage> coverage;
  StartupCatalogSummary summary;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const StartupCatalog&, const StartupCatalog&) = default;
};

}  // namespace quillmere::core::startup

namespace quillmere::base::json {

template <>
struct Enum<core::startup::StartupGroupConfiguredState> {
  static constexpr std::string_view name = "StartupGroupConfiguredState";
  static constexpr std::array<std::string_view, 4> names{"allEnabled", "partiallyEnabled", "allDisabled", "unknown"};
};
template <>
struct Enum<core::startup::StartupGroupControlState> {
  static constexpr std::string_view name = "StartupGroupControlState";
  static constexpr std::array<std::string_view, 4> names{"allToggleable", "requiresElevation", "partiallyManageable",
                                                         "viewOnly"};
};

template <>
struct Record<core::startup::StartupTarget> {
  using R = core::startup::StartupTarget;
  static constexpr std::string_view name = "StartupTarget";
  static constexpr auto fields =
      field_list(field("kind", &R::kind), field("path", &R::path, required),
                 field("executableName", &R::executable_name, required), field("arguments", &R::arguments));
};

template <>
struct Record<core::startup::StartupArtifact> {
  using R = core::startup::StartupArtifact;
  static constexpr std::string_view name = "StartupArtifact";
  static constexpr auto fields = field_list(
      field("itemId", &R::item_id),
      field("sourceId", &R::source_id),
      field("sourceKind", &R::source_kind),
      field("scope", &R::scope),
      field("triggers", &R::triggers),
      field("displayName", &R::display_name),
      field("configurationPath", &R::configuration_path, required),
      field("target", &R::target),
      field("ownerName", &R::owner_name, required),
      field("publisher", &R::publisher, required),
      field("summary", &R::summary, required),
      field("summarySource", &R::summary_source),
      field("version", &R::version, required),
      field("iconPath", &R::icon_path, required),
      field("identityConfidence", &R::identity_confidence),
      field("configuredState", &R::configured_state),
      field("runtimeState", &R::runtime_state),
      field("controlCapability", &R::control_capability),
      field("trust", &R::trust),
      field("modifiedAtMs", &R::modified_at_ms, required),
      field("diagnostics", &R::diagnostics),
      field("removalSupported", &R::removal_supported),
      field("removableOrphan", &R::removable_orphan));
};

template <>
struct Record<core::startup::StartupGroup> {
  using R = core::startup::StartupGroup;
  static constexpr std::string_view name = "StartupGroup";
  static constexpr auto fields = field_list(
      field("groupId", &R::group_id),
      field("name", &R::name),
      field("publisher", &R::publisher, required),
      field("summary", &R::summary, required),
      field("summarySource", &R::summary_source),
      field("version", &R::version, required),
      field("iconPath", &R::icon_path, required),
      field("identityConfidence", &R::identity_confidence),
      field("itemIds", &R::item_ids),
      field("sourceKinds", &R::source_kinds),
      field("triggers", &R::triggers),
      field("scopes", &R::scopes),
      field("configuredState", &R::configured_state),
      field("controlState", &R::control_state),
      field("systemItem", &R::system_item));
};

template <>
struct Record<core::startup::StartupSourceCoverage> {
  using R = core::startup::StartupSourceCoverage;
  static constexpr std::string_view name = "StartupSourceCoverage";
  static constexpr auto fields = field_list(field("sourceId", &R::source_id),   field("required", &R::required),
                                            field("status", &R::status),        field("reason", &R::reason, required),
                                            field("itemCount", &R::item_count), field("elapsedMs", &R::elapsed_ms));
};

template <>
struct Record<core::startup::StartupCatalogSummary> {
  using R = core::startup::StartupCatalogSummary;
  static constexpr std::string_view name = "StartupCatalogSummary";
  static constexpr auto fields = field_list(field("itemCount", &R::item_count),
                                            field("groupCount", &R::group_count),
                                            field("enabledCount", &R::enabled_count),
                                            field("disabledCount", &R::disabled_count),
                                            field("unknownStateCount", &R::unknown_state_count),
                                            field("elevationRequiredCount", &R::elevation_required_count),
                                            field("systemItemCount", &R::system_item_count));
};

template <>
struct Record<core::startup::StartupCatalog> {
  using R = core::startup::StartupCatalog;
  static constexpr std::string_view name = "StartupCatalog";
  static constexpr auto fields = field_list(field("schemaVersion", &R::schema_version),
                                            field("scanId", &R::scan_id),
                                            field("catalogRevision", &R::catalog_revision),
                                            field("scannedAtMs", &R::scanned_at_ms),
                                            field("complete", &R::complete),
                                            field("artifacts", &R::artifacts),
                                            field("groups", &R::groups),
                                            field("coverage", &R::coverage),
                                            field("summary", &R::summary),
                                            field("elapsedMs", &R::elapsed_ms));
};

}  // namespace quillmere::base::json
