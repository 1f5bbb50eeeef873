#include <nlohmann/json.hpp>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;

// Neither command reads an argument, so any payload (raw bytes included) is accepted.
void register_disk_commands(dispatch::CommandRegistry& registry) {
  registry.add("list_disks", [](dispatch::CommandCall& call) {
    auto disks = analysis::list_disks();
    if (!disks) {
      call.reject(command_error_from_failure(call.name(), disks.error()));
      return;
    }
    resolve_written(call, analysis::encode_disk_info_list(*disks));
  });
  registry.add("get_system_disk", [](dispatch::CommandCall& call) {
    auto disk = analysis::get_system_disk();
    if (!disk) {
      call.reject(command_error_from_failure(call.name(), disk.error()));
      return;
    }
    resolve_written(call, analysis::serialize_disk_info(*disk));
  });
}

}  // namespace quillmere::app::commands
