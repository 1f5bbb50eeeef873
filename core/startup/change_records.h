#pragma once

// What a startup change asks for, the plan the user confirms, and what became
// of each item. Records are written by the record kernel in declared order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "core/startup/catalog_records.h"

namespace quillmere::core::startup {

struct StartupChangeSelection {
  std::string scan_id;
  std::vector<std::string> item_ids;
  StartupDesiredState desired_state = StartupDesiredState::disabled;
};

enum class StartupSkipReason : std::uint8_t {
  alreadyInDesiredState,
  catalogExpired,
  itemChanged,
  itemMissing,
  stateUnknown,
  unsupportedCapability,
  requiresElevation,
  targetUnavailable,
};
enum class StartupChangeWarning : std::uint8_t { affectsOtherTriggers, itemCurrentlyRunning };

struct StartupChangePlanItem {
  std::string item_id;
  std::string display_name{};
  StartupSourceKind source_kind = StartupSourceKind::registryRun;
  StartupScope scope = StartupScope::currentUser;
  StartupConfiguredState previous_state = StartupConfiguredState::unknown;
  StartupDesiredState desired_state = StartupDesiredState::disabled;
  std::vector<StartupChangeWarning> warnings{};
  bool requires_elevation = false;

  friend bool operator==(const StartupChangePlanItem&, const StartupChangePlanItem&) = default;
};

struct StartupSkippedItem {
  std::string item_id;
  std::string display_name;
  StartupSkipReason reason = StartupSkipReason::itemMissing;

  friend bool operator==(const StartupSkippedItem&, const StartupSkippedItem&) = default;
};

struct StartupChangePlan {
  std::uint32_t schema_version = 2;
  std::string plan_id;
  std::string scan_id;
  std::string catalog_revision;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  StartupDesiredState desired_state = StartupDesiredState::disabled;
  std::vector<StartupChangePlanItem> items;
  std::vector<StartupSkippedItem> skipped_items;
  bool requires_confirmation = false;

  friend bool operator==(const StartupChangePlan&, const StartupChangePlan&) = default;
};

enum class StartupChangeStatus : std::uint8_t { changed, unchanged, failed };
enum class StartupChangeFailureReason : std::uint8_t {
  itemChanged,
  permissionDenied,
  userCancelled,
  unsupported,
  verificationFailed,
  platformFailure,
};

struct StartupChangeItemResult {
  std::string item_id;
  StartupChangeStatus status = StartupChangeStatus::failed;
  StartupConfiguredState configured_state = StartupConfiguredState::unknown;
  bool verified = false;
  std::optional<StartupChangeFailureReason> failure_reason;

  friend bool operator==(const StartupChangeItemResult&, const StartupChangeItemResult&) = default;
};

struct StartupChangeResult {
  std::string plan_id;
  std::uint64_t changed_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<StartupChangeItemResult> items;
  std::optional<StartupCatalog> catalog;
  // False when the run's record could not be written to the history: the changes stand, but the
  // history page will not show them.
  bool history_saved = true;
};

}  // namespace quillmere::core::startup

namespace quillmere::base::json {

template <>
struct Enum<core::startup::StartupSkipReason> {
  static constexpr std::string_view name = "StartupSkipReason";
  static constexpr std::array<std::string_view, 8> names{
      "alreadyInDesiredState", "catalogExpired",        "itemChanged",       "itemMissing",
      "stateUnknown",          "unsupportedCapability", "requiresElevation", "targetUnavailable"};
};
template <>
struct Enum<core::startup::StartupChangeWarning> {
  static constexpr std::string_view name = "StartupChangeWarning";
  static constexpr std::array<std::string_view, 2> names{"affectsOtherTriggers", "itemCurrentlyRunning"};
};
template <>
struct Enum<core::startup::StartupChangeStatus> {
  static constexpr std::string_view name = "StartupChangeStatus";
  static constexpr std::array<std::string_view, 3> names{"changed", "unchanged", "failed"};
};
template <>
struct Enum<core::startup::StartupChangeFailureReason> {
  static constexpr std::string_view name = "StartupChangeFailureReason";
  static constexpr std::array<std::string_view, 6> names{"itemChanged", "permissionDenied",   "userCancelled",
                                                         "unsupported", "verificationFailed", "platformFailure"};
};

template <>
struct Record<core::startup::StartupChangeSelection> {
  using R = core::startup::StartupChangeSelection;
  static constexpr std::string_view name = "StartupChangeSelection";
  static constexpr auto fields = field_list(field("scanId", &R::scan_id), field("itemIds", &R::item_ids),
                                            field("desiredState", &R::desired_state));
};

template <>
struct Record<core::startup::StartupChangePlanItem> {
  using R = core::startup::StartupChangePlanItem;
  static constexpr std::string_view name = "StartupChangePlanItem";
  static constexpr auto fields = field_list(field("itemId", &R::item_id),
                                            field("displayName", &R::display_name),
                                            field("sourceKind", &R::source_kind),
                                            field("scope", &R::scope),
                                            field("previousState", &R::previous_state),
                                            field("desiredState", &R::desired_state),
                                            field("warnings", &R::warnings),
                                            field("requiresElevation", &R::requires_elevation));
};

template <>
struct Record<core::startup::StartupSkippedItem> {
  using R = core::startup::StartupSkippedItem;
  static constexpr std::string_view name = "StartupSkippedItem";
  static constexpr auto fields =
      field_list(field("itemId", &R::item_id), field("displayName", &R::display_name), field("reason", &R::reason));
};

template <>
struct Record<core::startup::StartupChangePlan> {
  using R = core::startup::StartupChangePlan;
  static constexpr std::string_view name = "StartupChangePlan";
  static constexpr auto fields = field_list(field("schemaVersion", &R::schema_version),
                                            field("planId", &R::plan_id),
                                            field("scanId", &R::scan_id),
                                            field("catalogRevision", &R::catalog_revision),
                                            field("createdAtMs", &R::created_at_ms),
                                            field("expiresAtMs", &R::expires_at_ms),
                                            field("desiredState", &R::desired_state),
                                            field("items", &R::items),
                                            field("skippedItems", &R::skipped_items),
                                            field("requiresConfirmation", &R::requires_confirmation));
};

template <>
struct Record<core::startup::StartupChangeItemResult> {
  using R = core::startup::StartupChangeItemResult;
  static constexpr std::string_view name = "StartupChangeItemResult";
  static constexpr auto fields = field_list(
      field("itemId", &R::item_id), field("status", &R::status), field("configuredState", &R::configured_state),
      field("verified", &R::verified), field("failureReason", &R::failure_reason, required));
};

template <>
struct Record<core::startup::StartupChangeResult> {
  using R = core::startup::StartupChangeResult;
  static constexpr std::string_view name = "StartupChangeResult";
  static constexpr auto fields = field_list(field("planId", &R::plan_id), field("changedCount", &R::changed_count),
                                            field("failedCount", &R::failed_count), field("items", &R::items),
                                            field("catalog", &R::catalog, required),
                                            field("historySaved", &R::history_saved, defaulted));
};

}  // namespace quillmere::base::json
