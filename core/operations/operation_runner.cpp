#include "core/operations/operation_runner.h"

#include "base/json/codec.h"
#include "core/history/history_store.h"
#include "core/history/records.h"
#include "core/shared/log/bounded_text.h"

namespace quillmere::core::operations::detail {

ProgressThrottle::ProgressThrottle(const RunOptions& options, std::size_t total, const AreaServices& area)
    : options_(options), total_(total), area_(area) {}

void ProgressThrottle::finished_one() {
  finished_ += 1;
  if (!options_.progress) return;
  const auto now = area_.time().now();
  if (last_sent_ && now - *last_sent_ < options_.progress_interval) return;
  last_sent_ = now;
  options_.progress({finished_, total_});
}

void ProgressThrottle::finish() {
  if (!options_.progress) return;
  options_.progress({finished_, total_});
}

bool save_history(const AreaServices& area, bool merged_into_deep_cleanup, std::string_view log_target,
                  std::string_view failed_event, const HistoryFailedFields& failed_fields, const OperationFacts& facts,
                  history::OperationRecord record) {
  const std::string record_id = record.operation_id;
  auto saved = merged_into_deep_cleanup ? area.history().merge_deep_cleanup_record(std::move(record))
                                        : area.history().append_record(std::move(record));
  if (!saved) {
    auto error = shared::log::bounded_error_text(saved.error().diagnostic);
    const auto fields = failed_fields ? failed_fields(facts, record_id, std::move(error))
                                      : std::vector<base::log::Field>{{"operation_id", record_id}, {"error", error}};
    base::log::event(base::log::Level::Warn, log_target, failed_event, fields);
  }
  return saved.has_value();
}

shared::error::CoreError settle_failure(shared::error::CoreError error, bool anything_changed) {
  // Items are gone: the page must not be told that nothing changed.
  if (anything_changed) error.mutation_state = shared::error::MutationState::MayHaveChanged;
  return error;
}

ItemFailure interrupted_item() {
  return ItemFailure{"the program stopped while this item was being changed", std::nullopt, true};
}

std::string note_text(const std::optional<history::OperationRecord>& record) {
  return base::json::write_json(record ? *record : history::OperationRecord{}).value_or(std::string("{}"));
}

}  // namespace quillmere::core::operations::detail
