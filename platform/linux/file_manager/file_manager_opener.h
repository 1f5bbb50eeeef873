#pragma once

// The Linux desktop's way to open and reveal paths (xdg-open and the file
// manager's desktop interface), and the helpers it is built from.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/file_manager_opener.h"

namespace quillmere::platform::linux::file_manager {

using host::file_uri;
using host::FileManagerOpener;
using host::make_host_process_launcher;
using host::ProcessLauncher;

// A file whose default handler could run it: a regular file with an execute
// bit, or one of the launcher, installer and script kinds (".desktop",
// ".AppImage", ".jar", ".exe", ".sh", ...).
[[nodiscard]] bool is_program_file(const std::filesystem::path& path);

}  // namespace quillmere::platform::linux::file_manager
