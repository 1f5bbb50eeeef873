#include "platform/windows/api/standin/process_machine.h"

namespace quillmere::platform::windows::api::standin {

std::filesystem::path process_standin_machine_folder(const std::filesystem::path& data_folder) {
  return data_folder / kProcessMachineFolderName;
}

std::expected<std::unique_ptr<StandinMachine>, std::string> open_process_standin_machine(
    const std::filesystem::path& data_folder, const platform::host::Clock& clock) {
  return StandinMachine::open_for_process(process_standin_machine_folder(data_folder), clock);
}

}  // namespace quillmere::platform::windows::api::standin
