#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;

// Neither command reads an argument, so any payload (raw bytes included) is accepted.
void register_disk_commands(dispatch::CommandRegistry& registry) {
  registry.add(kListDisks,
               [](dispatch::CommandCall& call,
                  NoArguments) -> dispatch::Outcome<dispatch::Written<std::vector<analysis::DiskInfo>>> {
                 auto disks = analysis::list_disks();
                 if (!disks) return dispatch::refused(command_error_from_failure(call.name(), disks.error()));
                 return written_lossily(*disks);
               });
  registry.add(
      kGetSystemDisk,
      [](dispatch::CommandCall& call, NoArguments) -> dispatch::Outcome<dispatch::Written<analysis::DiskInfo>> {
        auto disk = analysis::get_system_disk();
        if (!disk) return dispatch::refused(command_error_from_failure(call.name(), disk.error()));
        return written_lossily(*disk);
      });
}

}  // namespace quillmere::app::commands
