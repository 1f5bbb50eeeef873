#pragma once

// The account of one cleanup execution as the history keeps it: the rules the
// request selected, the bytes the run expected to release, and one result per
// rule or special cleaner. It is the `cleanup` half of a deep-cleanup record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::history {

// What a rule does to what it finds.
enum class CleanupActionKind : std::uint8_t { delete_, command, optimize };

// The last two only a run the program stopped in records: `notReached`, a rule never begun (nothing
// of it changed); `cutShort`, the rule the process stopped in, which had removed part of what it
// found (its figures are what it had removed).
enum class CleanupActionStatus : std::uint8_t { blocked, previewed, completed, partial, failed, notReached, cutShort };

// Why a rule's result is not plain success.
enum class CleanupReasonCode : std::uint8_t {
  cancelled,
  runningProcesses,
  itemsSkipped,
  requiredToolUnavailable,
  preflightFailed,
  executionFailed,
  verificationFailed,
  cleanerUnavailable,
  // Another file system is mounted inside what the rule would clean; it was left out.
  mountedFileSystem,
};

// Why a location of a rule was left out unwalked, by the scan or by the run that rechecked it.
enum class LeftOutRootReason : std::uint8_t {
  // The location is a link: a cleanup never follows one.
  linked,
  // A file stands where the rule expects a folder.
  not_a_folder,
  // Reached through a linked folder, it really lies where this rule may not clean.
  leads_to_refused_place,
  // A running program of the user has it open, maps it or works in it: it stays.
  in_use,
};

struct CleanupLeftOutRoot {
  std::string path;
  LeftOutRootReason reason = LeftOutRootReason::linked;

  friend bool operator==(const CleanupLeftOutRoot&, const CleanupLeftOutRoot&) = default;
};

// The outcome of one cleanup rule or special cleaner in one execution.
struct CleanupActionResult {
  std::string rule_id;
  CleanupActionKind action_kind = CleanupActionKind::delete_;
  CleanupActionStatus status = CleanupActionStatus::completed;
  std::optional<CleanupReasonCode> reason_code;
  std::uint64_t bytes_expected = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  // A rule that was not run at all counts 1.
  std::uint64_t failed_item_count = 0;
  std::vector<std::string> running_processes;
  // The rule's locations the run refused to walk (each also counted in `failed_item_count`), as
  // the page names them: the run tells the user what it did not clean and why.
  std::vector<CleanupLeftOutRoot> left_out_roots{};

  friend bool operator==(const CleanupActionResult&, const CleanupActionResult&) = default;
};

// The items of an action that were left alone on purpose rather than failed: held back by an
// application that was running, or a mount left in place inside what was cleaned. They are told
// apart from failures in the run's figures and its history.
[[nodiscard]] constexpr std::uint64_t cleanup_action_skipped_items(const CleanupActionResult& action) noexcept {
  const bool left_alone = action.reason_code == CleanupReasonCode::runningProcesses ||
                          action.reason_code == CleanupReasonCode::mountedFileSystem;
  return left_alone ? action.failed_item_count : 0;
}
[[nodiscard]] constexpr std::uint64_t cleanup_action_failed_items(const CleanupActionResult& action) noexcept {
  return action.failed_item_count - cleanup_action_skipped_items(action);
}

struct CleanupOperationDetails {
  std::vector<std::string> selected_rule_ids;
  // The sum of the actions' `bytes_expected`.
  std::uint64_t expected_bytes = 0;
  std::vector<CleanupActionResult> actions;

  friend bool operator==(const CleanupOperationDetails&, const CleanupOperationDetails&) = default;
};

}  // namespace quillmere::core::history
