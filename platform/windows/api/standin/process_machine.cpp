#include "platform/windows/api/standin/process_machine.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/windows/api/standin/standin_disk_cleanup.h"

namespace quillmere::platform::windows::api::standin {

std::expected<StandinMachine*, std::string> install_process_standin_machine(const std::filesystem::path& data_folder) {
  static std::mutex mutex;
  static std::unique_ptr<StandinMachine> machine;
  static std::unique_ptr<StandinDiskCleanup> disk_cleanup;
  std::lock_guard lock(mutex);
  if (machine) return machine.get();
  auto opened = StandinMachine::open_for_process(data_folder / kProcessMachineFolderName);
  if (!opened) return std::unexpected(opened.error());
  machine = std::move(*opened);
  ::setenv(std::string(kMachineFolderVariable).c_str(), machine->folder().c_str(), 1);
  set_windows_api(machine->api());
  disk_cleanup = std::make_unique<StandinDiskCleanup>(machine->registry(), *machine);
  set_disk_cleanup_facilities(disk_cleanup.get());
  return machine.get();
}

}  // namespace quillmere::platform::windows::api::standin
