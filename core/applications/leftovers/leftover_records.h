#pragma once

// The leftover records the page receives and sends back: what a scan found
// that uninstalled applications left behind, the candidates the user reviewed,
// and what became of each one. Keys are written in declaration order; absent
// optional values are written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/history/leftover_details.h"
#include "core/history/records.h"

namespace quillmere::core::applications::leftovers {

using history::ApplicationActionStatus;
using history::ApplicationLeftoverActionResult;
using history::ApplicationLeftoverFailureReason;

inline constexpr std::uint32_t kLeftoverScanSchemaVersion = 2;
inline constexpr std::uint32_t kLeftoverPlanSchemaVersion = 1;
inline constexpr std::string_view kLeftoverPlanIdPrefix = "application-leftover-plan-";
inline constexpr std::string_view kLeftoverCandidateIdPrefix = "application-leftover-";

enum class ApplicationLeftoverSource : std::uint8_t {
  sandboxContainer,
  applicationSupport,
  preferences,
  logs,
  savedState,
  webData,
  applicationScripts,
};
enum class ApplicationLeftoverEvidence : std::uint8_t {
  containerMetadataVerified,
  formerBundleMissing,
  installedOwnerAbsent,
  exactIdentifierAssociation,
  filesystemSnapshotComplete,
};
// Low: the folder may hold data of an application that is still installed.
enum class ApplicationLeftoverConfidence : std::uint8_t { high, low };

struct ApplicationLeftoverCandidate {
  std::string candidate_id;
  std::string application_identifier;
  std::string application_name;
  ApplicationLeftoverSource source = ApplicationLeftoverSource::applicationSupport;
  std::string path;  // the Windows path, as shown
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_at_ms;
  ApplicationLeftoverConfidence confidence = ApplicationLeftoverConfidence::high;
  bool default_selected = false;
  std::vector<ApplicationLeftoverEvidence> evidence;
  std::string snapshot_fingerprint;
  // With a low confidence: the installed application whose data the folder may hold (its name
  // or its publisher's is the folder's, or a folder inside is named after it).
  std::optional<std::string> shared_with;
  friend bool operator==(const ApplicationLeftoverCandidate&, const ApplicationLeftoverCandidate&) = default;
};

struct ApplicationLeftoverScanResult {
  std::uint32_t schema_version = kLeftoverScanSchemaVersion;
  std::uint64_t scanned_at_ms = 0;
  bool supported = true;
  bool inventory_complete = false;
  bool access_limited = false;
  std::vector<ApplicationLeftoverCandidate> candidates;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_file_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t elapsed_ms = 0;
};

struct ApplicationLeftoverPlanItem {
  std::string candidate_id;
  std::uint64_t expected_bytes = 0;
  std::uint64_t expected_file_count = 0;
  std::string expected_snapshot_fingerprint;
  friend bool operator==(const ApplicationLeftoverPlanItem&, const ApplicationLeftoverPlanItem&) = default;
};

struct ApplicationLeftoverPlan {
  std::string plan_id;
  std::string plan_hash;
  std::vector<ApplicationLeftoverPlanItem> items;  // by candidate id
  std::uint64_t created_at_ms = 0;
  std::uint64_t expected_bytes = 0;
  std::uint32_t schema_version = kLeftoverPlanSchemaVersion;
};

struct ApplicationLeftoverExecutionResult {
  std::string plan_id;
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  bool dry_run = false;
  std::vector<ApplicationLeftoverActionResult> actions;
  bool history_saved = false;
};

}  // namespace quillmere::core::applications::leftovers

namespace quillmere::base::json {

template <>
struct Enum<core::applications::leftovers::ApplicationLeftoverSource> {
  static constexpr std::string_view name = "ApplicationLeftoverSource";
  static constexpr std::array<std::string_view, 7> names{
      "sandboxContainer", "applicationSupport", "preferences", "logs", "savedState", "webData", "applicationScripts"};
};
template <>
struct Enum<core::applications::leftovers::ApplicationLeftoverEvidence> {
  static constexpr std::string_view name = "ApplicationLeftoverEvidence";
  static constexpr std::array<std::string_view, 5> names{"containerMetadataVerified", "formerBundleMissing",
                                                         "installedOwnerAbsent", "exactIdentifierAssociation",
                                                         "filesystemSnapshotComplete"};
};
template <>
struct Enum<core::applications::leftovers::ApplicationLeftoverConfidence> {
  static constexpr std::string_view name = "ApplicationLeftoverConfidence";
  static constexpr std::array<std::string_view, 2> names{"high", "low"};
};

template <>
struct Record<core::applications::leftovers::ApplicationLeftoverCandidate> {
  using T = core::applications::leftovers::ApplicationLeftoverCandidate;
  static constexpr std::string_view name = "ApplicationLeftoverCandidate";
  static constexpr auto fields = field_list(
      field("candidateId", &T::candidate_id),
      field("applicationIdentifier", &T::application_identifier),
      field("applicationName", &T::application_name),
      field("source", &T::source),
      field("path", &T::path),
      field("bytes", &T::bytes),
      field("fileCount", &T::file_count),
      field("modifiedAtMs", &T::modified_at_ms),
      field("confidence", &T::confidence),
      field("defaultSelected", &T::default_selected),
      field("evidence", &T::evidence),
      field("snapshotFingerprint", &T::snapshot_fingerprint),
      field("sharedWith", &T::shared_with));
};

template <>
struct Record<core::applications::leftovers::ApplicationLeftoverScanResult> {
  using T = core::applications::leftovers::ApplicationLeftoverScanResult;
  static constexpr std::string_view name = "ApplicationLeftoverScanResult";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version), field("scannedAtMs", &T::scanned_at_ms),
      field("supported", &T::supported),          field("inventoryComplete", &T::inventory_complete),
      field("accessLimited", &T::access_limited), field("candidates", &T::candidates),
      field("totalBytes", &T::total_bytes),       field("totalFileCount", &T::total_file_count),
      field("skippedCount", &T::skipped_count),   field("elapsedMs", &T::elapsed_ms));
};

template <>
struct Record<core::applications::leftovers::ApplicationLeftoverPlanItem> {
  using T = core::applications::leftovers::ApplicationLeftoverPlanItem;
  static constexpr std::string_view name = "ApplicationLeftoverPlanItem";
  static constexpr auto fields = field_list(
      field("candidateId", &T::candidate_id),
      field("expectedBytes", &T::expected_bytes),
      field("expectedFileCount", &T::expected_file_count),
      field("expectedSnapshotFingerprint", &T::expected_snapshot_fingerprint));
};

template <>
struct Record<core::applications::leftovers::ApplicationLeftoverExecutionResult> {
  using T = core::applications::leftovers::ApplicationLeftoverExecutionResult;
  static constexpr std::string_view name = "ApplicationLeftoverExecutionResult";
  static constexpr auto fields = field_list(
      field("planId", &T::plan_id),
      field("expectedBytes", &T::expected_bytes),
      field("releasedBytes", &T::released_bytes),
      field("affectedItemCount", &T::affected_item_count),
      field("failedItemCount", &T::failed_item_count),
      field("dryRun", &T::dry_run),
      field("actions", &T::actions),
      field("historySaved", &T::history_saved));
};

}  // namespace quillmere::base::json
