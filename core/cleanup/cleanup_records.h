#pragma once

// The records cleanup reports in: one scanned rule or cleaner, its measured
// sources, the whole scan result, the request of an execution and its result
// and progress. The per-rule execution outcome is the history's own record,
// since the history keeps it unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/custom.h"
#include "core/history/cleanup_details.h"
#include "core/history/operation_record.h"
#include "core/history/records.h"
#include "core/storage/analysis/models.h"

namespace quillmere::core::cleanup {

using history::CleanupActionKind;
using history::CleanupActionResult;
using history::CleanupActionStatus;
using history::CleanupReasonCode;
using rules::CleanupCategory;

enum class ScanItemStatus : std::uint8_t {
  found,
  clean,
  not_applicable,
  requires_close,
  review_only,
  limited,
  requires_elevation,
};

// Why a source is held back, as the scan found it: an application that must close, part of it
// left unmeasured, files Git tracks in it, repository data or a key pair in it, or Git that could
// not say whether it tracks any.
enum class CleanupSourceBlockReason : std::uint8_t {
  requires_close,
  incomplete_measurement,
  git_tracked,
  authored_content,
  tracking_unknown,
};

enum class CleanupRuleGroup : std::uint8_t {
  custom,
  system,
  user_cache,
  browser,
  application,
  development,
  project,
  xcode,
  application_optimization,
  ai,
  container,
};

enum class CleanupRisk : std::uint8_t { safe, recoverable };

struct CleanupSourceDetail {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<CleanupSourceBlockReason> block_reason;

  friend bool operator==(const CleanupSourceDetail&, const CleanupSourceDetail&) = default;
};

// A root of a rule the scan (or the run) left out, with the reason the page tells.
using history::CleanupLeftOutRoot;
// The most left-out locations a rule's result names.
inline constexpr std::size_t kLeftOutRootsNamed = 16;

// Why an item cannot be measured or cleaned now, told to the user in place of its status.
enum class CleanupItemReason : std::uint8_t {
  // The tool's service is not running (the Docker daemon): its build cache cannot be read.
  docker_not_running,
};

struct CleanupRuleScanResult {
  std::string rule_id;
  CleanupCategory category = CleanupCategory::custom;
  CleanupRuleGroup group = CleanupRuleGroup::custom;
  CleanupRisk risk = CleanupRisk::recoverable;
  bool default_selected = false;
  bool recommended_selected = false;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool available = false;
  bool selectable = false;
  ScanItemStatus status = ScanItemStatus::clean;
  std::vector<std::string> running_processes;
  bool requires_app_close = false;
  std::vector<CleanupSourceDetail> sources;
  std::uint64_t source_count = 0;
  bool sources_truncated = false;
  std::uint64_t scan_elapsed_ms = 0;
  std::vector<CleanupLeftOutRoot> left_out_roots;
  std::optional<CleanupItemReason> reason;
};

[[nodiscard]] CleanupRuleGroup cleanup_group_of(CleanupCategory category) noexcept;

struct CleanupApplicationIcon {
  std::string process_name;
  std::string icon_path;
};

// The system drive, in the form every disk figure reaches the page.
using CleanupDiskInfo = storage::analysis::DiskInfo;

struct CleanupScanResult {
  std::string schema_version = "1.9";
  std::optional<std::uint64_t> custom_scan_id;
  std::uint64_t missing_custom_root_count = 0;
  std::uint64_t scanned_at_ms = 0;
  CleanupDiskInfo disk;
  std::vector<CleanupRuleScanResult> rules;
  std::vector<CleanupApplicationIcon> application_icons;
  std::uint64_t warning_count = 0;
  std::uint64_t safe_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t applicability_elapsed_ms = 0;
  std::uint64_t applicable_rule_count = 0;
  std::uint64_t filtered_rule_count = 0;
  std::uint64_t inventory_application_count = 0;
  std::uint64_t inventory_process_count = 0;
  std::uint64_t elapsed_ms = 0;
};

// --- the scope of a scan and of the execution that follows it ---------------

struct StandardScanScope {};
struct SelectedVolumesScanScope {
  std::vector<std::string> volume_mount_points;
};
struct CustomScanScope {
  std::vector<rules::CustomCleanupRule> rules;
  bool include_standard_rules = false;
  std::optional<std::uint64_t> scan_id;
};
struct CleanupScanScope : std::variant<StandardScanScope, SelectedVolumesScanScope, CustomScanScope> {
  using variant::variant;
};

// --- execution ----------------------------------------------------------------

enum class CleanupSourceSelectionMode : std::uint8_t { include, exclude };

struct CleanupSourceSelection {
  std::string rule_id;
  CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::include;
  std::vector<std::string> paths;
};

struct CleanupRequest {
  std::vector<std::string> rule_ids;
  bool dry_run = false;
  std::vector<std::string> project_roots;
  std::vector<CleanupSourceSelection> source_selections;
};

struct CleanupExecutionResult {
  std::string plan_id;
  std::string plan_hash;
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  // What failed; items held back by a running application or left around a mount are not failures
  // (`history::cleanup_action_skipped_items`), the actions still name them.
  std::uint64_t failed_item_count = 0;
  bool dry_run = false;
  std::vector<CleanupActionResult> actions;
  history::OperationRecord record;
  bool history_saved = false;
};

enum class CleanupExecutionStage : std::uint8_t { validating, cleaning, finalizing };

struct CleanupRuleProgressResult {
  std::string rule_id;
  CleanupActionStatus status = CleanupActionStatus::completed;
  std::uint64_t affected_item_count = 0;
  std::uint64_t released_bytes = 0;
};

struct CleanupExecutionProgressEvent {
  CleanupExecutionStage stage = CleanupExecutionStage::validating;
  std::vector<std::string> planned_rule_ids;
  std::optional<std::string> current_rule_id;
  std::optional<std::string> current_item_path;
  std::uint64_t current_rule_affected_item_count = 0;
  std::uint64_t current_rule_released_bytes = 0;
  std::vector<CleanupRuleProgressResult> completed_rule_results;
  std::uint64_t validated_rule_count = 0;
  std::uint64_t completed_rule_count = 0;
  std::uint64_t total_rule_count = 0;
  std::uint64_t checked_item_count = 0;
  std::uint64_t checked_bytes = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace quillmere::core::cleanup

namespace quillmere::base::json {

template <>
struct Enum<core::cleanup::ScanItemStatus> {
  static constexpr std::string_view name = "ScanItemStatus";
  static constexpr std::array<std::string_view, 7> names{"found",      "clean",   "notApplicable",    "requiresClose",
                                                         "reviewOnly", "limited", "requiresElevation"};
};
template <>
struct Enum<core::cleanup::CleanupSourceBlockReason> {
  static constexpr std::string_view name = "CleanupSourceBlockReason";
  static constexpr std::array<std::string_view, 5> names{"requiresClose", "incompleteMeasurement", "gitTracked",
                                                         "authoredContent", "trackingUnknown"};
};
template <>
struct Enum<core::cleanup::CleanupRuleGroup> {
  static constexpr std::string_view name = "CleanupRuleGroup";
  static constexpr std::array<std::string_view, 11> names{"custom",  "system",      "userCache",
                                                          "browser", "application", "development",
                                                          "project", "xcode",       "applicationOptimization",
                                                          "ai",      "container"};
};
template <>
struct Enum<core::cleanup::CleanupRisk> {
  static constexpr std::string_view name = "CleanupRisk";
  static constexpr std::array<std::string_view, 2> names{"safe", "recoverable"};
};
template <>
struct Enum<core::cleanup::CleanupSourceSelectionMode> {
  static constexpr std::string_view name = "CleanupSourceSelectionMode";
  static constexpr std::array<std::string_view, 2> names{"include", "exclude"};
};
template <>
struct Enum<core::cleanup::CleanupExecutionStage> {
  static constexpr std::string_view name = "CleanupExecutionStage";
  static constexpr std::array<std::string_view, 3> names{"validating", "cleaning", "finalizing"};
};

template <>
struct Record<core::cleanup::CleanupSourceDetail> {
  using T = core::cleanup::CleanupSourceDetail;
  static constexpr std::string_view name = "CleanupSourceDetail";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("bytes", &T::bytes),
      field("fileCount", &T::file_count),
      field("modifiedAtMs", &T::modified_at_ms),
      field("blockReason", &T::block_reason));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Enum<core::cleanup::CleanupItemReason> {
  static constexpr std::string_view name = "CleanupItemReason";
  static constexpr std::array<std::string_view, 1> names{"dockerNotRunning"};
};

template <>
struct Record<core::cleanup::CleanupRuleScanResult> {
  using T = core::cleanup::CleanupRuleScanResult;
  static constexpr std::string_view name = "CleanupRuleScanResult";
  static constexpr auto fields = field_list(
      field("ruleId", &T::rule_id), field("category", &T::category), field("group", &T::group), field("risk", &T::risk),
      field("defaultSelected", &T::default_selected), field("recommendedSelected", &T::recommended_selected),
      field("bytes", &T::bytes), field("fileCount", &T::file_count), field("available", &T::available),
      field("selectable", &T::selectable), field("status", &T::status),
      field("runningProcesses", &T::running_processes), field("requiresAppClose", &T::requires_app_close),
      field("sources", &T::sources), field("sourceCount", &T::source_count),
      field("sourcesTruncated", &T::sources_truncated), field("scanElapsedMs", &T::scan_elapsed_ms),
      field("leftOutRoots", &T::left_out_roots, defaulted), field("reason", &T::reason, defaulted));
};

template <>
struct Record<core::cleanup::CleanupApplicationIcon> {
  using T = core::cleanup::CleanupApplicationIcon;
  static constexpr std::string_view name = "CleanupApplicationIcon";
  static constexpr auto fields = field_list(field("processName", &T::process_name), field("iconPath", &T::icon_path));
};

template <>
struct Record<core::cleanup::CleanupScanResult> {
  using T = core::cleanup::CleanupScanResult;
  static constexpr std::string_view name = "CleanupScanResult";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("customScanId", &T::custom_scan_id),
      field("missingCustomRootCount", &T::missing_custom_root_count),
      field("scannedAtMs", &T::scanned_at_ms),
      field("disk", &T::disk),
      field("rules", &T::rules),
      field("applicationIcons", &T::application_icons),
      field("warningCount", &T::warning_count),
      field("safeBytes", &T::safe_bytes),
      field("reclaimableBytes", &T::reclaimable_bytes),
      field("applicabilityElapsedMs", &T::applicability_elapsed_ms),
      field("applicableRuleCount", &T::applicable_rule_count),
      field("filteredRuleCount", &T::filtered_rule_count),
      field("inventoryApplicationCount", &T::inventory_application_count),
      field("inventoryProcessCount", &T::inventory_process_count),
      field("elapsedMs", &T::elapsed_ms));
};

template <>
struct Record<core::cleanup::SelectedVolumesScanScope> {
  using T = core::cleanup::SelectedVolumesScanScope;
  static constexpr std::string_view name = "SelectedVolumesScanScope";
  static constexpr auto fields = field_list(field("volumeMountPoints", &T::volume_mount_points));
};
template <>
struct Record<core::cleanup::CustomScanScope> {
  using T = core::cleanup::CustomScanScope;
  static constexpr std::string_view name = "CustomScanScope";
  static constexpr auto fields = field_list(
      field("rules", &T::rules),
      field("includeStandardRules", &T::include_standard_rules, defaulted),
      field("scanId", &T::scan_id));
};
template <>
struct Union<core::cleanup::CleanupScanScope> {
  static constexpr std::string_view name = "CleanupScanScope";
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 3> names{"standard", "selectedVolumes", "custom"};
};

template <>
struct Record<core::cleanup::CleanupSourceSelection> {
  using T = core::cleanup::CleanupSourceSelection;
  static constexpr std::string_view name = "CleanupSourceSelection";
  static constexpr auto fields = field_list(
      field("ruleId", &T::rule_id),
      field("mode", &T::mode),
      field("paths", &T::paths));
};

template <>
struct Record<core::cleanup::CleanupRequest> {
  using T = core::cleanup::CleanupRequest;
  static constexpr std::string_view name = "CleanupRequest";
  static constexpr auto fields = field_list(
      field("ruleIds", &T::rule_ids),
      field("dryRun", &T::dry_run),
      field("projectRoots", &T::project_roots, defaulted),
      field("sourceSelections", &T::source_selections, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<core::cleanup::CleanupExecutionResult> {
  using T = core::cleanup::CleanupExecutionResult;
  static constexpr std::string_view name = "CleanupExecutionResult";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("planHash", &T::plan_hash),
      field("expectedBytes", &T::expected_bytes),
      field("releasedBytes", &T::released_bytes),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      field("dryRun", &T::dry_run),
      field("actions", &T::actions),
      field("record", &T::record),
      field("historySaved", &T::history_saved));
};

template <>
struct Record<core::cleanup::CleanupRuleProgressResult> {
  using T = core::cleanup::CleanupRuleProgressResult;
  static constexpr std::string_view name = "CleanupRuleProgressResult";
  static constexpr auto fields = field_list(
      field("ruleId", &T::rule_id),
      field("status", &T::status),
      field("affectedItemCount", &T::affected_item_count),
      field("releasedBytes", &T::released_bytes));
};

template <>
struct Record<core::cleanup::CleanupExecutionProgressEvent> {
  using T = core::cleanup::CleanupExecutionProgressEvent;
  static constexpr std::string_view name = "CleanupExecutionProgressEvent";
  static constexpr auto fields = field_list(
      field("stage", &T::stage),
      field("plannedRuleIds", &T::planned_rule_ids),
      field("currentRuleId", &T::current_rule_id),
      field("currentItemPath", &T::current_item_path),
      field("currentRuleAffectedItemCount", &T::current_rule_affected_item_count),
      field("currentRuleReleasedBytes", &T::current_rule_released_bytes),
      field("completedRuleResults", &T::completed_rule_results),
      field("validatedRuleCount", &T::validated_rule_count),
      field("completedRuleCount", &T::completed_rule_count),
      field("totalRuleCount", &T::total_rule_count),
      field("checkedItemCount", &T::checked_item_count),
      field("checkedBytes", &T::checked_bytes),
      field("affectedItemCount", &T::affected_item_count),
      field("releasedBytes", &T::released_bytes),
      field("elapsedMs", &T::elapsed_ms));
};

}  // namespace quillmere::base::json
