#include "core/operations/operation_runner.h"

#include "base/json/codec.h"
#include "core/history/history_store.h"
#include "core/history/records.h"
#include "core/shared/log/bounded_text.h"
#include "core/shared/progress/unix_time.h"

namespace quillmere::core::operations::detail {

ProgressThrottle::ProgressThrottle(const OperationServices& services, std::size_t total)
    : services_(services), total_(total) {}

void ProgressThrottle::finished_one() {
  finished_ += 1;
  if (!services_.progress) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_sent_ && now - *last_sent_ < services_.progress_interval) return;
  last_sent_ = now;
  services_.progress({finished_, total_});
}

void ProgressThrottle::finish() {
  if (!services_.progress) return;
  services_.progress({finished_, total_});
}

std::uint64_t now_ms(const OperationServices& services) {
  return services.now_ms ? services.now_ms() : shared::progress::current_unix_time_millis();
}

bool save_history(const OperationServices& services, std::string_view log_target, std::string_view failed_event,
                  const HistoryFailedFields& failed_fields, const OperationFacts& facts,
                  history::OperationRecord record) {
  const std::string record_id = record.operation_id;
  auto saved = services.save_history ? services.save_history(std::move(record)) : history::no_history_store();
  if (!saved) {
    auto error = shared::log::bounded_error_text(saved.error().diagnostic);
    const auto fields = failed_fields ? failed_fields(facts, record_id, std::move(error))
                                      : std::vector<base::log::Field>{{"operation_id", record_id}, {"error", error}};
    base::log::event(base::log::Level::Warn, log_target, failed_event, fields);
  }
  return saved.has_value();
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

shared::error::CoreError settle_failure(shared::error::CoreError error, bool anything_changed) {
  // Items are gone: the page must not be told that nothing changed.
  if (anything_changed) error.mutation_state = shared::error::MutationState::MayHaveChanged;
  return error;
}

ItemFailure interrupted_item() {
  return ItemFailure{"the program stopped while this item was being changed", std::nullopt, true};
}

std::string note_text(const history::OperationRecord& record) {
  return base::json::write_json(record).value_or(std::string("{}"));
}

}  // namespace quillmere::core::operations::detail
