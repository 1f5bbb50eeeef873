#pragma once

// The stand-in machine of this process, shared with its helper processes: the
// folder QUILLMERE_STANDIN_MACHINE names (a helper started by the application),
// else "windows-standin" in the application's data folder, created on first use.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/windows/api/standin/standin_machine.h"

namespace quillmere::platform::windows::api::standin {

inline constexpr std::string_view kProcessMachineFolderName = "windows-standin";

// Opens the machine once, installs it as this process's WindowsApi and exports
// QUILLMERE_STANDIN_MACHINE for the children. Later calls return the same machine.
std::expected<StandinMachine*, std::string> install_process_standin_machine(const std::filesystem::path& data_folder);

}  // namespace quillmere::platform::windows::api::standin
