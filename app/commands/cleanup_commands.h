#pragma once

// The commands of deep cleanup: scanning for what the cleanup rules and
// special cleaners would reclaim ("scan_cleanup_candidates"), carrying out a
// reviewed selection ("execute_cleanup") and closing the applications some
// rules need closed ("close_cleanup_applications"). The two cancellations
// are inline commands. Every check of the values belongs to the services.
// "check_custom_cleanup_roots" tells, for folders the user gives a rule of
// their own, every one a scan would refuse and why, before any scan.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/application_icon_commands.h"
#include "app/commands/machine_folders.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/cleanup_scan.h"
#include "core/cleanup/rules/custom.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "core/shared/processes/application_close.h"

namespace quillmere::app::commands {

struct ScanCleanupCandidatesArguments {
  std::optional<core::cleanup::CleanupScanScope> scan_scope;
  std::optional<std::vector<std::string>> excluded_paths;
};

struct ExecuteCleanupArguments {
  core::cleanup::CleanupRequest request;
  std::optional<core::cleanup::CleanupScanScope> scan_scope;
  std::optional<std::vector<std::string>> excluded_paths;
  std::string deep_cleanup_operation_id;
};

struct CleanupApplicationCloseRequest {
  std::vector<std::string> rule_ids;
  core::shared::processes::ApplicationCloseMode mode = core::shared::processes::ApplicationCloseMode::Graceful;
};

struct CloseCleanupApplicationsArguments {
  CleanupApplicationCloseRequest request;
};

struct ApplicationCloseTargetAnswer {
  std::string target_id;
  std::string status;
  std::uint64_t matched_process_count = 0;
  std::uint64_t requested_process_count = 0;
  std::vector<std::string> remaining_processes;
};

struct ApplicationCloseAnswer {
  std::string mode;
  std::uint64_t matched_process_count = 0;
  std::uint64_t requested_process_count = 0;
  std::uint64_t remaining_process_count = 0;
  std::uint64_t failed_target_count = 0;
  std::vector<ApplicationCloseTargetAnswer> targets;
  std::uint64_t elapsed_ms = 0;
};

[[nodiscard]] ApplicationCloseAnswer application_close_answer(const core::shared::processes::ApplicationCloseResult& r);

struct CheckCustomCleanupRootsArguments {
  std::vector<std::string> roots;
};

// One folder a rule of the user's own cannot use.
struct CustomCleanupRootRefusalAnswer {
  std::string path;
  // "customRootLinked", "customRootProtected", "customRootNotFolder", or "unchecked" when the
  // folder could not be checked.
  std::string reason;
  // Why a protected folder is protected.
  std::optional<core::cleanup::rules::CustomRootProtection> protection;
};

// At most the folders of every rule (20 rules of 8 folders), each a path of at most 4,096 bytes.
inline constexpr std::size_t kCheckedCustomRootLimit = 160;
inline constexpr dispatch::Command<CheckCustomCleanupRootsArguments, std::vector<CustomCleanupRootRefusalAnswer>>
    kCheckCustomCleanupRoots{
        {"check_custom_cleanup_roots", "cleanup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

inline constexpr dispatch::Command<ScanCleanupCandidatesArguments, core::cleanup::CleanupScanResult>
    kScanCleanupCandidates{
        {"scan_cleanup_candidates", "cleanup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteCleanupArguments, core::cleanup::CleanupExecutionResult> kExecuteCleanup{
    {"execute_cleanup", "cleanup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<CloseCleanupApplicationsArguments, ApplicationCloseAnswer> kCloseCleanupApplications{
    {"close_cleanup_applications", "cleanup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

inline constexpr dispatch::Command<dispatch::NoArguments, core::cleanup::CleanupRuleScanResult>
    kScanWindowsPreviousInstallationsWithPrivileges{{"scan_windows_previous_installations_with_privileges", "cleanup",
                                                     dispatch::CommandMode::PooledTask,
                                                     dispatch::Rejection::CommandError}};

struct CleanupCommandServices {
  // Where the icon paths a scan answers are admitted for "get_application_icons": the program's,
  // which must outlive the registry.
  ApplicationIconSources& icon_sources;
  // The services the program built once for its scans and runs.
  core::cleanup::CleanupExecutionServices execution;
  // How the elevated measurement of previous installations runs: the program's elevated helper.
  core::cleanup::windows_system::ElevatedDiskCleanup elevated_disk_cleanup{};
  // Whether the program presents the Windows areas; elsewhere no administrator prompt is started.
  bool windows_presented = false;
  // A selected volume as the page names it ("D:\" under the Windows switch, as the disk listing
  // shows it) to the folder the scan walks; as it stands where empty.
  MachineFolderResolver volume_folders{};
};

// The cleanups run on the program's `area` services, which must outlive the registry.
void register_cleanup_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               CleanupCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::ScanCleanupCandidatesArguments> {
  using T = app::commands::ScanCleanupCandidatesArguments;
  static constexpr std::string_view name = "ScanCleanupCandidatesArguments";
  static constexpr auto fields =
      field_list(field("scanScope", &T::scan_scope), field("excludedPaths", &T::excluded_paths));
};

template <>
struct Record<app::commands::ExecuteCleanupArguments> {
  using T = app::commands::ExecuteCleanupArguments;
  static constexpr std::string_view name = "ExecuteCleanupArguments";
  static constexpr auto fields = field_list(
      field("request", &T::request),
      field("scanScope", &T::scan_scope),
      field("excludedPaths", &T::excluded_paths),
      field("deepCleanupOperationId", &T::deep_cleanup_operation_id));
};

template <>
struct Record<app::commands::CheckCustomCleanupRootsArguments> {
  using T = app::commands::CheckCustomCleanupRootsArguments;
  static constexpr std::string_view name = "CheckCustomCleanupRootsArguments";
  static constexpr auto fields = field_list(field("roots", &T::roots));
};

template <>
struct Enum<core::cleanup::rules::CustomRootProtection> {
  static constexpr std::string_view name = "CustomRootProtection";
  static constexpr std::array<std::string_view, 6> names{"home",      "userFolder",           "sharedTemporary",
                                                         "holdsHome", "holdsSharedTemporary", "system"};
};

template <>
struct Record<app::commands::CustomCleanupRootRefusalAnswer> {
  using T = app::commands::CustomCleanupRootRefusalAnswer;
  static constexpr std::string_view name = "CustomCleanupRootRefusal";
  static constexpr auto fields =
      field_list(field("path", &T::path), field("reason", &T::reason), field("protection", &T::protection));
};

template <>
struct Enum<core::shared::processes::ApplicationCloseMode> {
  static constexpr std::string_view name = "ApplicationCloseMode";
  static constexpr std::array<std::string_view, 2> names{"graceful", "force"};
};

template <>
struct Record<app::commands::CleanupApplicationCloseRequest> {
  using T = app::commands::CleanupApplicationCloseRequest;
  static constexpr std::string_view name = "CleanupApplicationCloseRequest";
  static constexpr auto fields = field_list(field("ruleIds", &T::rule_ids), field("mode", &T::mode));
};

template <>
struct Record<app::commands::CloseCleanupApplicationsArguments> {
  using T = app::commands::CloseCleanupApplicationsArguments;
  static constexpr std::string_view name = "CloseCleanupApplicationsArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<app::commands::ApplicationCloseTargetAnswer> {
  using T = app::commands::ApplicationCloseTargetAnswer;
  static constexpr std::string_view name = "ApplicationCloseTargetResult";
  static constexpr auto fields = field_list(
      field("targetId", &T::target_id),
      field("status", &T::status),
      field("matchedProcessCount", &T::matched_process_count),
      field("requestedProcessCount", &T::requested_process_count),
      field("remainingProcesses", &T::remaining_processes));
};

template <>
struct Record<app::commands::ApplicationCloseAnswer> {
  using T = app::commands::ApplicationCloseAnswer;
  static constexpr std::string_view name = "ApplicationCloseResult";
  static constexpr auto fields = field_list(
      field("mode", &T::mode),
      field("matchedProcessCount", &T::matched_process_count),
      field("requestedProcessCount", &T::requested_process_count),
      field("remainingProcessCount", &T::remaining_process_count),
      field("failedTargetCount", &T::failed_target_count),
      field("targets", &T::targets),
      field("elapsedMs", &T::elapsed_ms));
};

}  // namespace quillmere::base::json
