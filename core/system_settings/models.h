#pragma once

// The records the settings commands answer with and read: the catalog of a
// scan, the selection the page sends, the change plan and the change result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "core/shared/platforms/host_platform.h"
#include "core/system_settings/catalog.h"
#include "core/system_settings/setting_value.h"

namespace quillmere::core::system_settings {

// The catalogs this program builds are Windows catalogs.
using core::shared::HostPlatform;

struct SystemSettingItem {
  std::string setting_id;
  SystemSettingCategory category = SystemSettingCategory::performance;
  SystemSettingSelectionKind selection_kind = SystemSettingSelectionKind::custom;
  SystemSettingRiskLevel risk_level = SystemSettingRiskLevel::standard;
  SystemSettingStatus status = SystemSettingStatus::unavailable;
  bool selected_by_default = false;
  bool restore_available = false;
  bool requires_restart = false;
  bool requires_elevation = false;
  std::optional<SystemSettingDiagnostic> diagnostic;
  // The recorded original value (its JSON text) when the record holds one for this setting that
  // the program cannot vouch for: shown to the user, and offered for restoring only once confirmed.
  std::optional<std::string> unconfirmed_original;
  friend bool operator==(const SystemSettingItem&, const SystemSettingItem&) = default;
};

struct SystemSettingsSummary {
  std::uint64_t item_count = 0;
  std::uint64_t recommended_count = 0;
  std::uint64_t optimized_count = 0;
  std::uint64_t selected_count = 0;
  std::uint64_t unavailable_count = 0;
  friend bool operator==(const SystemSettingsSummary&, const SystemSettingsSummary&) = default;
};

struct SystemSettingsCatalog {
  std::uint32_t schema_version = 4;
  std::string scan_id;
  std::string catalog_revision;
  HostPlatform platform = HostPlatform::windows;
  std::uint64_t scanned_at_ms = 0;
  std::vector<SystemSettingItem> items;
  SystemSettingsSummary summary;
  std::uint64_t elapsed_ms = 0;
  bool recovery_available = false;
  friend bool operator==(const SystemSettingsCatalog&, const SystemSettingsCatalog&) = default;
};

struct SystemSettingChangeSelectionItem {
  std::string setting_id;
  SystemSettingTargetState target = SystemSettingTargetState::optimized;
};
struct SystemSettingsChangeSelection {
  std::string scan_id;
  std::vector<SystemSettingChangeSelectionItem> items;
};

struct SystemSettingsChangePlanItem {
  std::string setting_id;
  SystemSettingCategory category = SystemSettingCategory::performance;
  SystemSettingTargetState target = SystemSettingTargetState::optimized;
  bool requires_restart = false;
  bool requires_elevation = false;
  friend bool operator==(const SystemSettingsChangePlanItem&, const SystemSettingsChangePlanItem&) = default;
};
struct SystemSettingsSkippedItem {
  std::string setting_id;
  SystemSettingSkipReason reason = SystemSettingSkipReason::settingMissing;
  friend bool operator==(const SystemSettingsSkippedItem&, const SystemSettingsSkippedItem&) = default;
};
struct SystemSettingsChangePlan {
  std::uint32_t schema_version = 3;
  std::string plan_id;
  std::string scan_id;
  std::string catalog_revision;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<SystemSettingsChangePlanItem> items;
  std::vector<SystemSettingsSkippedItem> skipped_items;
  bool requires_confirmation = false;
  bool requires_restart = false;
  friend bool operator==(const SystemSettingsChangePlan&, const SystemSettingsChangePlan&) = default;
};

struct SystemSettingChangeItemResult {
  std::string setting_id;
  bool verified = false;
  SystemSettingChangeStatus status = SystemSettingChangeStatus::failed;
  std::optional<SystemSettingChangeOutcome> failure_reason;
  friend bool operator==(const SystemSettingChangeItemResult&, const SystemSettingChangeItemResult&) = default;
};
struct SystemSettingsChangeResult {
  std::string plan_id;
  std::uint64_t changed_count = 0;
  std::uint64_t failed_count = 0;
  bool requires_restart = false;
  bool recovery_available = false;
  std::vector<SystemSettingChangeItemResult> items;
  std::optional<SystemSettingsCatalog> catalog;
  // False when the run's record could not be written to the history: the changes stand, but the
  // history page will not show them.
  bool history_saved = true;
  friend bool operator==(const SystemSettingsChangeResult&, const SystemSettingsChangeResult&) = default;
};

}  // namespace quillmere::core::system_settings

namespace quillmere::base::json {

namespace ss = core::system_settings;

template <>
struct Enum<ss::SystemSettingCategory> {
  static constexpr std::string_view name = "SystemSettingCategory";
  static constexpr std::array<std::string_view, 6> names{"performance", "productivity", "privacy",
                                                         "storage",     "gaming",       "appearance"};
};
template <>
struct Enum<ss::SystemSettingRiskLevel> {
  static constexpr std::string_view name = "SystemSettingRiskLevel";
  static constexpr std::array<std::string_view, 3> names{"standard", "caution", "high"};
};
template <>
struct Enum<ss::SystemSettingSelectionKind> {
  static constexpr std::string_view name = "SystemSettingSelectionKind";
  static constexpr std::array<std::string_view, 2> names{"oneClick", "custom"};
};

template <>
struct Record<ss::SystemSettingItem> {
  using R = ss::SystemSettingItem;
  static constexpr std::string_view name = "SystemSettingItem";
  static constexpr auto fields = field_list(
      field("settingId", &R::setting_id), field("category", &R::category), field("selectionKind", &R::selection_kind),
      field("riskLevel", &R::risk_level), field("status", &R::status),
      field("selectedByDefault", &R::selected_by_default), field("restoreAvailable", &R::restore_available),
      field("requiresRestart", &R::requires_restart), field("requiresElevation", &R::requires_elevation),
      field("diagnostic", &R::diagnostic), field("unconfirmedOriginal", &R::unconfirmed_original));
};
template <>
struct Record<ss::SystemSettingsSummary> {
  using R = ss::SystemSettingsSummary;
  static constexpr std::string_view name = "SystemSettingsSummary";
  static constexpr auto fields =
      field_list(field("itemCount", &R::item_count), field("recommendedCount", &R::recommended_count),
                 field("optimizedCount", &R::optimized_count), field("selectedCount", &R::selected_count),
                 field("unavailableCount", &R::unavailable_count));
};
template <>
struct Record<ss::SystemSettingsCatalog> {
  using R = ss::SystemSettingsCatalog;
  static constexpr std::string_view name = "SystemSettingsCatalog";
  static constexpr auto fields =
      field_list(field("schemaVersion", &R::schema_version), field("scanId", &R::scan_id),
                 field("catalogRevision", &R::catalog_revision), field("platform", &R::platform),
                 field("scannedAtMs", &R::scanned_at_ms), field("items", &R::items), field("summary", &R::summary),
                 field("elapsedMs", &R::elapsed_ms), field("recoveryAvailable", &R::recovery_available));
};
template <>
struct Record<ss::SystemSettingChangeSelectionItem> {
  using R = ss::SystemSettingChangeSelectionItem;
  static constexpr std::string_view name = "SystemSettingChangeSelectionItem";
  static constexpr auto fields = field_list(field("settingId", &R::setting_id), field("target", &R::target));
};
template <>
struct Record<ss::SystemSettingsChangeSelection> {
  using R = ss::SystemSettingsChangeSelection;
  static constexpr std::string_view name = "SystemSettingsChangeSelection";
  static constexpr auto fields = field_list(field("scanId", &R::scan_id), field("items", &R::items));
};
template <>
struct Record<ss::SystemSettingsChangePlanItem> {
  using R = ss::SystemSettingsChangePlanItem;
  static constexpr std::string_view name = "SystemSettingsChangePlanItem";
  static constexpr auto fields =
      field_list(field("settingId", &R::setting_id), field("category", &R::category), field("target", &R::target),
                 field("requiresRestart", &R::requires_restart), field("requiresElevation", &R::requires_elevation));
};
template <>
struct Record<ss::SystemSettingsSkippedItem> {
  using R = ss::SystemSettingsSkippedItem;
  static constexpr std::string_view name = "SystemSettingsSkippedItem";
  static constexpr auto fields = field_list(field("settingId", &R::setting_id), field("reason", &R::reason));
};
template <>
struct Record<ss::SystemSettingsChangePlan> {
  using R = ss::SystemSettingsChangePlan;
  static constexpr std::string_view name = "SystemSettingsChangePlan";
  static constexpr auto fields = field_list(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("scanId", &R::scan_id),
      field("catalogRevision", &R::catalog_revision), field("createdAtMs", &R::created_at_ms),
      field("expiresAtMs", &R::expires_at_ms), field("items", &R::items), field("skippedItems", &R::skipped_items),
      field("requiresConfirmation", &R::requires_confirmation), field("requiresRestart", &R::requires_restart));
};
template <>
struct Record<ss::SystemSettingChangeItemResult> {
  using R = ss::SystemSettingChangeItemResult;
  static constexpr std::string_view name = "SystemSettingChangeItemResult";
  static constexpr auto fields =
      field_list(field("settingId", &R::setting_id), field("status", &R::status), field("verified", &R::verified),
                 field("failureReason", &R::failure_reason));
};
template <>
struct Record<ss::SystemSettingsChangeResult> {
  using R = ss::SystemSettingsChangeResult;
  static constexpr std::string_view name = "SystemSettingsChangeResult";
  static constexpr auto fields = field_list(
      field("planId", &R::plan_id), field("changedCount", &R::changed_count), field("failedCount", &R::failed_count),
      field("requiresRestart", &R::requires_restart), field("recoveryAvailable", &R::recovery_available),
      field("items", &R::items), field("catalog", &R::catalog), field("historySaved", &R::history_saved, defaulted));
};

}  // namespace quillmere::base::json
