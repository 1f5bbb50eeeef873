#pragma once

// World descriptions: a whole stand-in machine as one JSON document, so that a
// fixture or a demo is one file. A dump has the same form as an import, so a
// dumped machine imports into an equal one.
//
//   {
//     "machine": {"userName": "alice", "userSid": "S-1-5-…", "computerName": "PC"},
//     "environment": {"NAME": "value", "GONE": null},
//     "knownFolders": {"Recent": "C:\\…", "Desktop": null},
//     "drives": {"C:": "drives/C", "\\\\server\\share": "/abs/folder"},
//     "files": [{"path": "C:\\…\\a.txt", "content": "text"},
//               {"path": "C:\\…\\b.bin", "hex": "00ff"},
//               {"path": "C:\\Empty", "directory": true},
//               {"path": "C:\\…\\History", "sql": "CREATE TABLE …; INSERT …;"}],
//     "registry": [{"key": "HKLM\\SOFTWARE\\…", "view": "32", "lastWriteMs": 1700000000000,
//                   "values": [{"name": "DisplayName", "type": "REG_SZ", "data": "App"},
//                              {"name": "Size", "type": "REG_DWORD", "data": 42},
//                              {"name": "Odd", "type": "REG_SZ", "hex": "4100"}]}],
//     "appHives": [{"file": "C:\\…\\settings.dat", "registry": [{"key": "LocalState", "values": […]}]}],
//     "registryFaults": [{"key": "HKLM\\…", "value": "Name", "operation": "query", "code": 5}],
//     "installer": [{"productCode": "{…}", "context": "machine" (or "userManaged", "userUnmanaged", a number),
//                    "state": 5,
//                    "properties": {"ProductName": "…"}, "configureExitCode": 0, "configureRemoves": true,
//                    "enumerationStatus": 0}],
//     "tools": [{"path": "C:\\Windows\\System32\\tasklist.exe", "script": "#!/bin/sh\n…"},
//               {"path": "C:\\Tools\\x.exe", "program": "/usr/bin/true"}]
//   }
//
// Key roots may be written HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or
// HKCU, HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU. Value data: a text for
// REG_SZ, REG_EXPAND_SZ and REG_LINK, a list of texts for REG_MULTI_SZ, a number
// for REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD, hexadecimal digits for the
// rest; "hex" gives the raw bytes of any type instead.
//
// Tool scripts run as host programs: they find the machine folder in
// QUILLMERE_STANDIN_MACHINE, and the files of drive C: (by default) in its
// drives/C folder, for example to write a file a Windows path argument names.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/windows/api/standin/standin_machine.h"

namespace quillmere::platform::windows::api::standin {

// Adds the world to the machine (keys, values and files are added or replaced;
// nothing else is removed). The "machine" section only matters when a machine is created.
std::expected<void, std::string> import_world(StandinMachine& machine, const nlohmann::ordered_json& world);

// Opens (creating with the world's user when new) the machine in `folder` on `clock` and imports the
// world file.
std::expected<std::unique_ptr<StandinMachine>, std::string> open_machine_with_world(
    const std::filesystem::path& folder, const std::filesystem::path& world_file, const platform::host::Clock& clock);

// The machine as a world description: registry keys by physical path (the
// 32-bit view shows as WOW6432Node), files of every drive, and the tables.
[[nodiscard]] nlohmann::ordered_json dump_world(StandinMachine& machine);

// A fixture world of the source tree ("small_machine.json": a small machine with
// uninstall registrations in both views, run keys, an installer product and two
// fake tools), found through QUILLMERE_SOURCE_DIR, which the test runner sets.
[[nodiscard]] std::filesystem::path standin_fixture_world(std::string_view name);

}  // namespace quillmere::platform::windows::api::standin
