#pragma once

// The picture of a running cleanup the page draws from: which rule runs, the
// item being deleted, running totals and the finished rules. Every event
// carries the whole picture; item-level events are throttled per rule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::cleanup {

using CleanupProgressSink = std::function<void(const CleanupExecutionProgressEvent&)>;
// The program's steady clock; every owner is handed it.
using SteadyClock = platform::host::MonotonicClock;

inline constexpr std::chrono::milliseconds kCleanupItemEventInterval{80};

class CleanupExecutionProgress {
 public:
  // `page_path` turns a path of this machine into the form the scan showed the page (a
  // Windows machine's path under the Windows switch); none keeps it as it is.
  CleanupExecutionProgress(std::vector<std::string> planned_rule_ids, CleanupProgressSink sink, SteadyClock clock,
                           std::function<std::string(const std::string&)> page_path = {});

  void emit(CleanupExecutionStage stage, std::optional<std::string_view> current_rule) const;
  // Clears the current item and the rule's running counts.
  void start_rule();
  void finish_rule(const CleanupActionResult& result);
  void count_validated(std::uint64_t files, std::uint64_t bytes);
  void finish_validation(bool any_measured);
  // The rule executor's report: counts always kept, an event at most every 80 ms.
  void report_item(std::string_view rule_id, std::string_view path, std::uint64_t released_bytes,
                   std::uint64_t affected_items);

  [[nodiscard]] CleanupExecutionProgressEvent snapshot(CleanupExecutionStage stage,
                                                       std::optional<std::string_view> current_rule) const;

 private:
  [[nodiscard]] platform::host::MonotonicTime now() const;

  CleanupProgressSink sink_;
  SteadyClock clock_;
  std::function<std::string(const std::string&)> page_path_;
  std::vector<std::string> planned_;
  std::vector<CleanupRuleProgressResult> completed_;
  std::optional<std::string> current_item_;
  platform::host::MonotonicTime started_;
  std::optional<platform::host::MonotonicTime> last_item_event_;
  std::uint64_t validated_ = 0;
  std::uint64_t completed_count_ = 0;
  std::uint64_t checked_items_ = 0;
  std::uint64_t checked_bytes_ = 0;
  std::uint64_t affected_ = 0;
  std::uint64_t released_ = 0;
  std::uint64_t current_affected_ = 0;
  std::uint64_t current_released_ = 0;
};

}  // namespace quillmere::core::cleanup
