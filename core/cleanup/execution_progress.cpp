#include "core/cleanup/execution_progress.h"

#include <algorithm>

#include "base/numeric/saturating.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::cleanup {

using base::numeric::saturating_add;

CleanupExecutionProgress::CleanupExecutionProgress(std::vector<std::string> planned_rule_ids, CleanupProgressSink sink,
                                                   SteadyClock clock,
                                                   std::function<std::string(const std::string&)> page_path)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      page_path_(std::move(page_path)),
      planned_(std::move(planned_rule_ids)) {
  completed_.reserve(planned_.size());
  started_ = now();
}

platform::host::MonotonicTime CleanupExecutionProgress::now() const {
  return clock_();
}

CleanupExecutionProgressEvent CleanupExecutionProgress::snapshot(CleanupExecutionStage stage,
                                                                 std::optional<std::string_view> current_rule) const {
  CleanupExecutionProgressEvent event;
  event.stage = stage;
  event.planned_rule_ids = planned_;
  if (current_rule) event.current_rule_id = std::string(*current_rule);
  event.current_item_path = current_item_;
  event.current_rule_affected_item_count = current_affected_;
  event.current_rule_released_bytes = current_released_;
  event.completed_rule_results = completed_;
  event.validated_rule_count = validated_;
  event.completed_rule_count = completed_count_;
  event.total_rule_count = planned_.size();
  event.checked_item_count = checked_items_;
  event.checked_bytes = checked_bytes_;
  event.affected_item_count = saturating_add(affected_, current_affected_);
  event.released_bytes = saturating_add(released_, current_released_);
  const auto elapsed = now() - started_;
  event.elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return event;
}

void CleanupExecutionProgress::emit(CleanupExecutionStage stage, std::optional<std::string_view> current_rule) const {
  if (sink_) sink_(snapshot(stage, current_rule));
}

void CleanupExecutionProgress::start_rule() {
  current_item_.reset();
  current_affected_ = 0;
  current_released_ = 0;
  last_item_event_.reset();
}

void CleanupExecutionProgress::finish_rule(const CleanupActionResult& result) {
  start_rule();
  if (completed_count_ < planned_.size()) ++completed_count_;
  affected_ = saturating_add(affected_, result.affected_item_count);
  released_ = saturating_add(released_, result.released_bytes);
  completed_.push_back({result.rule_id, result.status, result.affected_item_count, result.released_bytes});
}

void CleanupExecutionProgress::count_validated(std::uint64_t files, std::uint64_t bytes) {
  if (validated_ < planned_.size()) ++validated_;
  checked_items_ = saturating_add(checked_items_, files);
  checked_bytes_ = saturating_add(checked_bytes_, bytes);
}

void CleanupExecutionProgress::finish_validation(bool any_measured) {
  if (any_measured) validated_ = planned_.size();
}

void CleanupExecutionProgress::report_item(std::string_view rule_id, std::string_view path,
                                           std::uint64_t released_bytes, std::uint64_t affected_items) {
  current_released_ = released_bytes;
  current_affected_ = affected_items;
  const auto current = now();
  if (last_item_event_) {
    const auto since = current - *last_item_event_;
    // A clock that went backwards counts as no time passed.
    if (since < kCleanupItemEventInterval) return;
  }
  current_item_ = shared::paths::platform_strip_verbatim_prefix(std::filesystem::path(path));
  if (page_path_) current_item_ = page_path_(*current_item_);
  last_item_event_ = current;
  emit(CleanupExecutionStage::cleaning, rule_id);
}

}  // namespace quillmere::core::cleanup
