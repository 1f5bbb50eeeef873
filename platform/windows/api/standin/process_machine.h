#pragma once

// The stand-in machine of this process, shared with its helper processes: the
// folder QUILLMERE_STANDIN_MACHINE names (a helper started by the application),
// else "windows-standin" in the application's data folder, created on first use.
// The program names the folder in its environment once, before any thread
// starts (`process_standin_machine_folder`), so its children inherit it; the
// machine itself never changes the environment, which other threads read.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/windows/api/standin/standin_machine.h"

namespace quillmere::platform::windows::api::standin {

inline constexpr std::string_view kProcessMachineFolderName = "windows-standin";

// The folder of the machine a program with this data folder uses.
[[nodiscard]] std::filesystem::path process_standin_machine_folder(const std::filesystem::path& data_folder);

// Opens the machine a program with this data folder uses, on the program's clock. The program opens
// it once, keeps it for its run and hands its facilities (`StandinMachine::api`) on.
[[nodiscard]] std::expected<std::unique_ptr<StandinMachine>, std::string> open_process_standin_machine(
    const std::filesystem::path& data_folder, const platform::host::Clock& clock);

}  // namespace quillmere::platform::windows::api::standin
