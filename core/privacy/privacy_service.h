#pragma once

// The privacy cleaner: a scan measures every source the inventory names and
// keeps what it saw in one session; details pages, plans, browser checks and
// the execution refer to that session and to one prepared plan by their ids,
// so the page never sends a path or a fingerprint back. The execution proves
// that every selected source is still what the user reviewed and that no
// owning program runs before it changes anything, then carries the sources
// out one by one on the operation runner, writes the history and brings the
// session up to date.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/history/operation_record.h"
#include "core/operations/area_services.h"
#include "core/operations/sealed_plans.h"
#include "core/privacy/browser_database.h"
#include "core/privacy/browser_processes.h"
#include "core/privacy/privacy_models.h"
#include "core/privacy/privacy_platform.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/platforms/host_platform.h"
#include "core/shared/processes/application_close.h"

namespace quillmere::core::filesystem::permanent_delete {
class DeletionJournal;
}  // namespace quillmere::core::filesystem::permanent_delete

namespace quillmere::core::privacy {

using history::PrivacyClearStatus;

inline constexpr std::string_view kPrivacyServiceLogTarget = "quillmere_core::privacy::service";
inline constexpr std::uint64_t kPrivacyPlanLifetimeMs = 300'000;

enum class PrivacyItemCategory : std::uint8_t {
  browserActivity,
  browserAccountState,
  applicationActivity,
  systemActivity
};
enum class PrivacySensitivity : std::uint8_t { activity, contentDerived, accountState, personalContent };
enum class PrivacyScanStage : std::uint8_t { discovering, browser, application, system, finalizing };
enum class PrivacyExecutionStage : std::uint8_t { validating, cleaning, finalizing };

struct PrivacyScanItem {
  std::string token;
  std::string source_id;
  std::string source_name;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  PrivacyItemCategory category = PrivacyItemCategory::browserActivity;
  PrivacyDataKind kind = PrivacyDataKind::browsingHistory;
  PrivacySensitivity sensitivity = PrivacySensitivity::activity;
  PrivacyImpact impact = PrivacyImpact::low;
  PrivacyRecommendation recommendation = PrivacyRecommendation::recommended;
  PrivacyCapabilityState capability = PrivacyCapabilityState::empty;
  std::uint64_t item_count = 0;
  std::uint64_t estimated_bytes = 0;
  bool selected_by_default = false;
  bool requires_browser_close = false;
  bool synchronization_may_propagate = false;
  friend bool operator==(const PrivacyScanItem&, const PrivacyScanItem&) = default;
};

struct PrivacySourceCoverage {
  std::string source_id;
  std::string source_name;
  std::optional<std::string> icon_path;
  PrivacyCapabilityState capability = PrivacyCapabilityState::empty;
  std::uint64_t item_count = 0;
  friend bool operator==(const PrivacySourceCoverage&, const PrivacySourceCoverage&) = default;
};

struct PrivacyScanResult {
  std::uint32_t schema_version = 6;
  std::string scan_id;
  std::string revision;
  PrivacyTimeRange time_range = PrivacyTimeRange::allTime;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<PrivacyScanItem> items;
  std::vector<PrivacySourceCoverage> coverage;
};

struct PrivacyScanProgress {
  PrivacyScanStage stage = PrivacyScanStage::discovering;
  std::optional<std::string> source_name;
  std::uint64_t completed_sources = 0;
  std::uint64_t total_sources = 0;
};

// Where a source's data lives.
struct BrowserDatabaseTarget {
  PrivacyDataKind kind = PrivacyDataKind::browsingHistory;
  PrivacyTimeRange range = PrivacyTimeRange::allTime;
  BrowserFamily family = BrowserFamily::Chromium;
  std::uint64_t reference_ms = 0;
  std::filesystem::path database;
  // The database was busy when counted: it is known by its path, size and time, not its content.
  bool deferred_identity = false;
  // Further databases of the same form holding more of the same data (the signed-in account's
  // own store beside the profile's): counted, listed, fingerprinted and cleared with it.
  std::vector<std::filesystem::path> companions;
};
struct FileEntriesTarget {
  std::vector<std::filesystem::path> paths;
};
struct SystemSourceTarget {
  SystemPrivacySourceKind kind = SystemPrivacySourceKind::CurrentClipboard;
  bool native_revision = false;
  std::vector<std::filesystem::path> paths;
};
struct ApplicationSourceTarget {
  ApplicationTraceKind key = ApplicationTraceKind::None;
};
using PrivacySourceTarget =
    std::variant<BrowserDatabaseTarget, FileEntriesTarget, SystemSourceTarget, ApplicationSourceTarget>;

// A file or folder a source's change touches, or the folder holding it, as the scan found it: the
// entry itself is read without following a link (and is never one), its folder where its links lead.
struct PrivacyPathIdentity {
  std::filesystem::path path;
  bool holding_folder = false;
  bool present = false;
  bool directory = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const PrivacyPathIdentity&, const PrivacyPathIdentity&) = default;
};

struct PrivacySourceRecord {
  std::string token;
  PrivacyScanItem item;
  std::string fingerprint;
  PrivacySourceOwner owner;
  PrivacySourceTarget target;
  // Every database and folder the change touches, and the folders that hold them.
  std::vector<PrivacyPathIdentity> identities;
};

// The identities of the entries a target touches; fails when one of them is a link (or a mount
// point's placeholder) or cannot be read.
[[nodiscard]] std::expected<std::vector<PrivacyPathIdentity>, CoreError> read_privacy_path_identities(
    const PrivacySourceTarget& target);

// Why one source could not be cleared, and how many of its items were gone for certain.
struct PrivacySourceFailure {
  CoreError error;
  std::uint64_t confirmed = 0;
};

// Clears the data of one source (its owner already known to be closed and the source
// unchanged since the review) and checks it gone where the means allow; the count of items
// affected.
[[nodiscard]] std::expected<std::uint64_t, PrivacySourceFailure> execute_privacy_source(
    const PrivacySourcePlatform& platform, const PrivacySourceRecord& record, const TraceDeleter& deleter);

struct PrivacyScanSession {
  PrivacyScanResult result;
  std::map<std::string, PrivacySourceRecord> sources;
  // The session store's own number for the kept session.
  std::uint64_t slot_id = 0;
};

struct PrivacyDetailsRequest {
  std::string scan_id;
  std::string token;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
};

struct PrivacyDetailsPage {
  std::uint32_t schema_version = 1;
  std::string scan_id;
  std::string token;
  std::uint64_t total_item_count = 0;
  PrivacyDetailsPresentation presentation = PrivacyDetailsPresentation::list;
  std::vector<PrivacyDetailEntry> entries;
  std::optional<std::uint64_t> next_offset;
};

struct PrivacyExecutionPlanItem {
  std::string token;
  std::string source_id;
  std::string source_name;
  std::optional<std::string> profile_name;
  PrivacyDataKind kind = PrivacyDataKind::browsingHistory;
  PrivacyImpact impact = PrivacyImpact::low;
  std::uint64_t item_count = 0;
  std::uint64_t estimated_bytes = 0;
  bool requires_browser_close = false;
  bool synchronization_may_propagate = false;
};

struct PrivacyBrowserCloseRequirement {
  std::string source_id;
  std::string source_name;
  std::vector<std::string> processes;
  // The owners of the selected sources (one per profile): their processes are the ones shown and closed.
  std::vector<PrivacySourceOwner> owners;
};

struct PrivacyExecutionPlan {
  std::uint32_t schema_version = 2;
  std::string plan_id;
  std::string scan_id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<PrivacyExecutionPlanItem> items;
  std::vector<PrivacyBrowserCloseRequirement> browser_close_requirements;
  bool requires_confirmation = true;
  bool requires_browser_close = false;
};

struct PrivacyExecutionPlanRecord {
  PrivacyExecutionPlan plan;
  std::vector<PrivacySourceRecord> sources;
  PrivacyTimeRange time_range = PrivacyTimeRange::allTime;
};

struct PrivacyBrowserStatusTarget {
  std::string source_id;
  std::vector<std::string> running_processes;
};
struct PrivacyBrowserStatus {
  std::vector<PrivacyBrowserStatusTarget> targets;
  std::uint64_t running_process_count = 0;
  std::uint64_t elapsed_ms = 0;
};

struct PrivacyExecutionItemResult {
  std::string token;
  PrivacyClearStatus status = PrivacyClearStatus::unchanged;
  std::uint64_t affected_item_count = 0;
  bool verified = false;
  std::optional<std::string> failure_reason;
  // Of the items the scan counted, those a verified clear leaves in place by design, and why
  // (a reason code): the page says so instead of showing a smaller count with no word.
  std::uint64_t left_item_count = 0;
  std::optional<std::string> left_reason{};
  friend bool operator==(const PrivacyExecutionItemResult&, const PrivacyExecutionItemResult&) = default;
};

struct PrivacyCompletedItem {
  std::string token;
  PrivacyClearStatus status = PrivacyClearStatus::unchanged;
};

struct PrivacyExecutionProgress {
  PrivacyExecutionStage stage = PrivacyExecutionStage::validating;
  std::optional<std::string> current_token;
  std::optional<std::string> current_source_name;
  std::optional<PrivacyDataKind> current_kind;
  std::uint64_t completed_item_count = 0;
  std::uint64_t total_item_count = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t elapsed_ms = 0;
  // Every outcome so far.
  std::vector<PrivacyCompletedItem> completed_items;
};

struct PrivacyExecutionResult {
  std::string plan_id;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  std::vector<PrivacyExecutionItemResult> items;
  std::optional<PrivacyScanResult> scan;
  // False when the run's record could not be written to the history (a full disk, a folder that
  // refuses it): what was cleared stands, but the history page will not show it.
  bool history_saved = true;
};

// What the service works with; tests hand in their own machine.
// Empty members are the process's own (the user's sources, its process list and close); the
// coordinator, the history and the clock are the program's `AreaServices`.
struct PrivacyServiceDependencies {
  const PrivacySourcePlatform* platform = nullptr;
  // Whose sources the service reads when no platform is given: the Windows machine's (the
  // stand-in on this host) or this user's Linux home.
  shared::HostPlatform host_platform = shared::HostPlatform::linux;
  // The Windows facilities the Windows machine's sources are read through.
  platform::windows::api::WindowsApi windows;
  // The view of what runs and how it is closed, that the members below default to: the area's
  // when none. The Windows presentation hands the machine's (its process list and its close).
  std::optional<platform::system_resources::ProcessView> processes{};
  // This user's running processes; the cancellation probe may be empty.
  std::function<std::expected<platform::system_resources::ProcessControlSnapshot, std::string>(
      const CancellationProbe&)>
      running_processes{};
  // The command line of one of them (a browser's profile is told by it), and whether one still runs.
  ProcessArgumentsReader process_arguments{};
  ProcessStillRuns process_still_runs{};
  std::function<std::expected<shared::processes::ApplicationCloseResult, CoreError>(
      const std::vector<shared::processes::ApplicationCloseTarget>&, shared::processes::ApplicationCloseMode)>
      close_applications{};
};

// What a privacy run's note keeps of a source the process may stop in: the source, how to count it
// again, and what the scan counted in it.
[[nodiscard]] std::string privacy_in_flight_check(const PrivacySourceRecord& record);
// Settles the sources a stopped privacy run was in (`operations::NoteRecovery::judges`): each is
// counted once as its scan counted it, and is not reached when all it held is still there, else cut
// short with what went; either way with what is left. One that cannot be counted stays as noted.
[[nodiscard]] history::OperationRecord judge_stopped_privacy_cleanup(history::OperationRecord record,
                                                                     const std::vector<std::string>& checks,
                                                                     const PrivacySourcePlatform& platform);
// This host's privacy sources: the Windows machine's, read through `windows`, or this user's Linux
// home (none without a home folder).
[[nodiscard]] std::unique_ptr<PrivacySourcePlatform> default_privacy_platform(
    shared::HostPlatform host, const platform::windows::api::WindowsApi& windows);

// A plan's identifier: the 64 lower-case hexadecimal digits of the BLAKE3 digest of the scan id,
// the scan's revision, the expiry as 8 little-endian bytes, then each source's token and
// fingerprint in token order, written one after another.
[[nodiscard]] std::string privacy_plan_id(std::string_view scan_id, std::string_view revision,
                                          std::uint64_t expires_at_ms, const std::vector<PrivacySourceRecord>& sources);

// The presentation of a source by its data kind (one table for every source).
[[nodiscard]] PrivacyScanItem new_privacy_scan_item(PrivacyScanItem item);
// The capability of an application's coverage entry from those of its items.
[[nodiscard]] PrivacyCapabilityState combine_privacy_capability_states(
    const std::vector<PrivacyCapabilityState>& states, std::uint64_t total_item_count);
// "BrowsingHistory", ... (the JSON name with its first letter upper-cased).
[[nodiscard]] std::string privacy_kind_internal_name(PrivacyDataKind kind);

class PrivacyService {
 public:
  // `area` must outlive the service.
  PrivacyService(PrivacyServiceDependencies dependencies, const operations::AreaServices& area);
  PrivacyService(const PrivacyService&) = delete;
  PrivacyService& operator=(const PrivacyService&) = delete;

  [[nodiscard]] std::expected<PrivacyScanResult, CoreError> scan(
      PrivacyTimeRange range, const std::function<void(const PrivacyScanProgress&)>& progress = {});
  [[nodiscard]] std::expected<PrivacyDetailsPage, CoreError> details(const PrivacyDetailsRequest& request);
  [[nodiscard]] std::expected<PrivacyExecutionPlan, CoreError> prepare(const std::string& scan_id,
                                                                       const std::vector<std::string>& tokens);
  [[nodiscard]] std::expected<PrivacyBrowserStatus, CoreError> browser_status(
      const std::string& plan_id, const std::vector<std::string>& source_ids);
  [[nodiscard]] std::expected<shared::processes::ApplicationCloseResult, CoreError> close_browsers(
      const std::string& plan_id, const std::vector<std::string>& source_ids,
      shared::processes::ApplicationCloseMode mode);
  [[nodiscard]] std::expected<PrivacyExecutionResult, CoreError> execute(
      const std::string& plan_id, const std::vector<std::string>& excluded_source_ids,
      const std::function<void(const PrivacyExecutionProgress&)>& progress = {});

 private:
  [[nodiscard]] std::uint64_t now() const;
  [[nodiscard]] std::expected<RunningPrograms, CoreError> running(const CancellationProbe& probe) const;
  [[nodiscard]] std::expected<void, CoreError> store_session(PrivacyScanSession session);
  [[nodiscard]] std::expected<PrivacyScanSession, CoreError> load_session();
  [[nodiscard]] std::expected<void, CoreError> clear_session();
  [[nodiscard]] std::expected<PrivacyExecutionPlanRecord, CoreError> take_plan(const std::string& plan_id);
  [[nodiscard]] std::expected<std::vector<PrivacyBrowserCloseRequirement>, CoreError> check_plan(
      const std::string& plan_id, const std::vector<std::string>& source_ids);
  // The sources whose programs the page had closed for a plan: their programs wrote to them until
  // they ended, so the run of that plan reads them again (as those whose program ran at the scan).
  void note_closed_sources(const std::string& plan_id, const std::vector<PrivacyBrowserCloseRequirement>& closed);
  [[nodiscard]] std::vector<PrivacySourceOwner> closed_owners(const std::string& plan_id);
  [[nodiscard]] std::optional<PrivacyScanResult> reconcile(const std::string& scan_id,
                                                           const std::vector<PrivacyExecutionItemResult>& outcomes,
                                                           std::uint64_t operation_id);

  // One run of `execute`: the run's state and its steps.
  class ExecutionRun;

  PrivacyServiceDependencies deps_;
  const operations::AreaServices& area_;
  std::unique_ptr<PrivacySourcePlatform> owned_platform_;
  base::sync::PoisonableMutex session_mutex_;
  std::optional<PrivacyScanSession> session_;
  operations::PendingPlanSlot<PrivacyExecutionPlanRecord> plans_;
  // Of the one plan the slot holds: its id and the owners of the sources noted as closed.
  std::mutex closed_mutex_;
  std::string closed_plan_;
  std::vector<PrivacySourceOwner> closed_owners_;
};

}  // namespace quillmere::core::privacy

namespace quillmere::base::json {

template <>
struct Enum<core::privacy::PrivacyItemCategory> {
  static constexpr std::string_view name = "PrivacyItemCategory";
  static constexpr std::array<std::string_view, 4> names{"browserActivity", "browserAccountState",
                                                         "applicationActivity", "systemActivity"};
};
template <>
struct Enum<core::privacy::PrivacySensitivity> {
  static constexpr std::string_view name = "PrivacySensitivity";
  static constexpr std::array<std::string_view, 4> names{"activity", "contentDerived", "accountState",
                                                         "personalContent"};
};
template <>
struct Enum<core::privacy::PrivacyScanStage> {
  static constexpr std::string_view name = "PrivacyScanStage";
  static constexpr std::array<std::string_view, 5> names{"discovering", "browser", "application", "system",
                                                         "finalizing"};
};
template <>
struct Enum<core::privacy::PrivacyExecutionStage> {
  static constexpr std::string_view name = "PrivacyExecutionStage";
  static constexpr std::array<std::string_view, 3> names{"validating", "cleaning", "finalizing"};
};

}  // namespace quillmere::base::json
