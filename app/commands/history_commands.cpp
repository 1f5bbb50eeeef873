#include "app/commands/history_commands.h"

#include "core/history/history_document.h"

namespace quillmere::app::commands {

namespace history = core::history;

void register_history_commands(dispatch::CommandRegistry& registry, HistoryCommandServices services) {
  registry.add("list_history", [store = services.store](dispatch::CommandCall& call) {
    auto records = store ? store->list_records() : history::list_history_records();
    if (!records) {
      call.reject_core(std::move(records.error()));
      return;
    }
    auto text = history::encode_operation_history_list(*records);
    if (!text) {
      call.reject(command_error_from_failure(call.name(), text.error()));
      return;
    }
    call.resolve_text(std::move(*text));
  });
  registry.add("clear_history", [store = services.store](dispatch::CommandCall& call) {
    call.answer(store ? store->clear_records() : history::clear_history_records());
  });
}

}  // namespace quillmere::app::commands
