#include "app/commands/history_commands.h"

#include "core/history/history_document.h"

namespace quillmere::app::commands {

namespace history = core::history;
using Records = std::vector<history::OperationRecord>;

void register_history_commands(dispatch::CommandRegistry& registry, HistoryCommandServices services) {
  registry.add(kListHistory,
               [store = services.store](dispatch::CommandCall& call,
                                        dispatch::NoArguments) -> dispatch::Outcome<dispatch::Written<Records>> {
                 if (!store) return dispatch::refused(history::no_history_store().error());
                 auto records = store->list_records();
                 if (!records) return dispatch::refused(std::move(records.error()));
                 auto text = history::encode_operation_history_list(*records);
                 if (!text) return dispatch::refused(command_error_from_failure(call.name(), text.error().diagnostic));
                 return dispatch::Written<Records>{std::move(*text)};
               });
  registry.add(kClearHistory, [store = services.store](dispatch::CommandCall&, dispatch::NoArguments) {
    return store ? store->clear_records() : history::no_history_store();
  });
}

}  // namespace quillmere::app::commands
