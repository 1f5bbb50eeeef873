#pragma once

// Folders as the page names them on the Windows machine the program presents: "D:\", "d:" or
// "D:\Data" is the folder of this host that holds that drive's files, which is what the scans
// read. A folder typed from the home ("~/Downloads") is the program's own home's. The page's own
// paths of this host pass through unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::api {
class WindowsPathMapper;
}  // namespace quillmere::platform::windows::api

namespace quillmere::app::commands {

// The host folder a Windows path names; nothing for text that is no path of the machine.
using MachineFolderResolver = std::function<std::optional<std::string>(std::string_view)>;

// Over the machine's drives and shares; empty (nothing resolved) without a mapper. The mapper
// must outlive the resolver. A folder to scan must exist; a folder left out of a scan
// (`MachineFolders::also_missing`) need not: it is kept out once it appears.
enum class MachineFolders : std::uint8_t { existing, also_missing };
[[nodiscard]] MachineFolderResolver machine_folder_resolver(const platform::windows::api::WindowsPathMapper* paths,
                                                            MachineFolders which = MachineFolders::existing);

// Folders as the user types them: "~", "$HOME" and "${HOME}", alone or followed by "/…", name a
// place in `home` (the program's own home; nothing is expanded without one), and `machine` names
// the rest (a drive under the Windows switch). "~user" and other variables are left as typed, to
// be refused as not absolute by whatever reads them.
[[nodiscard]] MachineFolderResolver typed_folder_resolver(std::string home, MachineFolderResolver machine);

// The folder `text` names on the machine, or `text` itself.
[[nodiscard]] std::string machine_folder_or_text(const MachineFolderResolver& resolve, std::string text);

}  // namespace quillmere::app::commands
