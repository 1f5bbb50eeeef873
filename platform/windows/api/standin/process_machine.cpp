#include "platform/windows/api/standin/process_machine.h"

#include <memory>
#include <mutex>

#include "platform/windows/api/standin/standin_disk_cleanup.h"

namespace quillmere::platform::windows::api::standin {

std::filesystem::path process_standin_machine_folder(const std::filesystem::path& data_folder) {
  return data_folder / kProcessMachineFolderName;
}

std::expected<StandinMachine*, std::string> install_process_standin_machine(const std::filesystem::path& data_folder) {
  static std::mutex mutex;
  static std::unique_ptr<StandinMachine> machine;
  static std::unique_ptr<StandinDiskCleanup> disk_cleanup;
  std::lock_guard lock(mutex);
  if (machine) return machine.get();
  auto opened = StandinMachine::open_for_process(process_standin_machine_folder(data_folder));
  if (!opened) return std::unexpected(opened.error());
  machine = std::move(*opened);
  set_windows_api(machine->api());
  disk_cleanup = std::make_unique<StandinDiskCleanup>(machine->registry(), *machine);
  set_disk_cleanup_facilities(disk_cleanup.get());
  return machine.get();
}

}  // namespace quillmere::platform::windows::api::standin
