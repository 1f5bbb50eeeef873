#pragma once

// Carrying out one declarative or custom rule. Nothing from the scan is
// trusted: the processes, every root and, entry by entry, the identity of
// what is deleted are checked again, and every deletion goes through the
// staged permanent-delete engine. A process of the rule starting meanwhile,
// or a cancellation, stops the rule at its next check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/cleanup_scan.h"
#include "core/cleanup/exclusions.h"
#include "core/cleanup/execution_progress.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/cleanup/scan_measurement.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::cleanup {

inline constexpr std::string_view kServiceLogTarget = "quillmere_core::cleanup::service";
inline constexpr std::uint64_t kMaximumLoggedItemFailures = 20;

// Stops a rule when the operation is cancelled or one of its processes runs so
// that it may work in the rule's `folders`. Asked from the deletion engine's
// workers too; checks at most once a second.
inline constexpr std::string_view kProcessGuardClockUnavailable = "process guard clock became unavailable";

class RuleProcessGuard {
 public:
  RuleProcessGuard(std::string rule_id, std::vector<std::string> process_names, std::vector<std::string> folders,
                   std::optional<std::filesystem::path> home, const shared::processes::RunningProcessIndex* snapshot,
                   std::stop_token cancellation, ProcessIndexCapture capture, SteadyClock clock);

  [[nodiscard]] bool should_stop();
  [[nodiscard]] std::vector<std::string> running_processes() const;
  [[nodiscard]] bool stopped() const noexcept { return stopped_.load(); }
  [[nodiscard]] bool failed() const noexcept { return failed_.load(); }
  [[nodiscard]] bool cancelled() const noexcept { return cancellation_.stop_requested(); }

 private:
  void record_failure(const std::string& text);
  [[nodiscard]] platform::host::MonotonicTime now() const;

  std::string rule_id_;
  std::vector<std::string> process_names_;
  std::vector<std::string> folders_;
  std::optional<std::filesystem::path> home_;
  std::stop_token cancellation_;
  ProcessIndexCapture capture_;
  SteadyClock clock_;
  mutable std::mutex mutex_;
  platform::host::MonotonicTime last_check_;
  std::vector<std::string> found_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
};

struct RuleExecutionCounters {
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_items = 0;
  std::uint64_t failed_items = 0;
  std::uint64_t removed_empty_directories = 0;
  std::uint64_t logged_failures = 0;
  // Folders left because another file system is mounted there.
  std::uint64_t mount_points = 0;
};

using RuleItemReporter = std::function<void(std::string_view path, std::uint64_t released, std::uint64_t affected)>;

struct RuleExecutionContext {
  const rules::CleanupScanPlan& plan;
  // Taken for rules that require their applications closed; null otherwise.
  const shared::processes::RunningProcessIndex* snapshot = nullptr;
  std::stop_token cancellation;
  const ValidatedSourceSelection* selection = nullptr;
  // The empty directories a custom scan recorded for this rule.
  const EmptyDirectoryMap* recorded_empty_directories = nullptr;
  bool dry_run = false;
  const CleanupExclusionPolicy& exclusions;
  ProcessIndexCapture capture_processes;
  const rules::CustomRootChecker* root_checker = nullptr;
  RuleItemReporter report_item;
  SteadyClock clock;
  // Test seam: runs just before an entry's final check and deletion.
  std::function<void(const std::filesystem::path&)> before_entry_delete;
  // When the scan the user reviewed began (nanoseconds since 1970): an entry
  // whose status changed after it (written, replaced, renamed in or created
  // since) is not what the user chose; it stays and counts as failed.
  std::optional<std::int64_t> reviewed_at_ns;
  // Every removal of the rule, on the program's file system and noted in its journal.
  const filesystem::permanent_delete::Deleter& deleter;
  // Test seam: runs once a folder of the walk is held open, before its place is checked again.
  std::function<void(const std::filesystem::path&)> after_directory_opened{};
  // Told just before a folder tree (or a folder's contents) is removed in one step, with the files
  // and bytes it holds: a process stopped in that step tells nothing of it otherwise.
  std::function<void(std::string_view path, std::uint64_t files, std::uint64_t bytes)> report_removing{};
  // The home the rules' folders are named from (cleanup_rules_home): a process of another home
  // above it holds none of them.
  std::optional<std::filesystem::path> home{};
};

[[nodiscard]] CleanupActionResult execute_cleanup_rule(const rules::CompiledCleanupRule& rule, std::uint64_t rule_index,
                                                       std::optional<std::uint64_t> expected_bytes,
                                                       const RuleExecutionContext& context);

[[nodiscard]] std::expected<CleanupMeasurement, shared::error::CoreError> measure_cleanup_rule_for_execution(
    const rules::CleanupScanPlan& plan, std::uint64_t rule_index, const ValidatedSourceSelection* selection,
    const CleanupExclusionPolicy& exclusions);

[[nodiscard]] CleanupActionResult cancelled_cleanup_action_result(std::string rule_id, CleanupActionKind kind,
                                                                  std::uint64_t expected_bytes);
[[nodiscard]] CleanupActionResult process_snapshot_failed_cleanup_action_result(std::string rule_id,
                                                                                std::uint64_t expected_bytes);

// Catalog rule roots: link-free, a directory, not a protected location, and
// inside the automatic-rule policy (the Downloads folder only for rules that
// take nothing but old partial downloads). Answers the canonical root.
[[nodiscard]] std::expected<std::filesystem::path, shared::error::CoreError> validate_catalog_cleanup_root(
    const rules::CompiledCleanupRule& rule, const std::filesystem::path& root);
// A directory below a rule root: link-free, plain, canonical and still inside the root.
[[nodiscard]] std::expected<std::filesystem::path, shared::error::CoreError> validate_cleanup_directory(
    const std::filesystem::path& directory, const std::filesystem::path& rule_root);

}  // namespace quillmere::core::cleanup
