#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "platform/windows/local_volumes.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;

namespace {

analysis::DiskInfo disk_info_of(platform::host::VolumeDetails volume) {
  return {std::move(volume.name), volume.mount_point.string(), volume.total_bytes, volume.available_bytes,
          volume.used_bytes};
}

// The disks the pages offer: the presented machine's drives, or this host's volumes.
std::expected<std::vector<analysis::DiskInfo>, platform::error::PlatformError> disks_of(
    const platform::windows::api::WindowsApi* machine) {
  if (machine == nullptr) return analysis::list_disks();
  auto volumes = platform::windows::windows_local_volumes(*machine);
  if (!volumes) return std::unexpected(std::move(volumes.error()));
  std::vector<analysis::DiskInfo> disks;
  for (auto& volume : *volumes) disks.push_back(disk_info_of(std::move(volume)));
  return disks;
}

std::expected<analysis::DiskInfo, platform::error::PlatformError> system_disk_of(
    const platform::windows::api::WindowsApi* machine) {
  if (machine == nullptr) return analysis::get_system_disk();
  auto volume = platform::windows::windows_system_volume(*machine);
  if (!volume) return std::unexpected(std::move(volume.error()));
  return disk_info_of(std::move(*volume));
}

}  // namespace

// Neither command reads an argument, so any payload (raw bytes included) is accepted.
void register_disk_commands(dispatch::CommandRegistry& registry, const platform::windows::api::WindowsApi* machine) {
  registry.add(kListDisks,
               [machine](dispatch::CommandCall& call,
                         NoArguments) -> dispatch::Outcome<dispatch::Written<std::vector<analysis::DiskInfo>>> {
                 auto disks = disks_of(machine);
                 if (!disks) return dispatch::refused(command_error_from_failure(call.name(), disks.error()));
                 return written_lossily(*disks);
               });
  registry.add(
      kGetSystemDisk,
      [machine](dispatch::CommandCall& call, NoArguments) -> dispatch::Outcome<dispatch::Written<analysis::DiskInfo>> {
        auto disk = system_disk_of(machine);
        if (!disk) return dispatch::refused(command_error_from_failure(call.name(), disk.error()));
        return written_lossily(*disk);
      });
}

}  // namespace quillmere::app::commands
