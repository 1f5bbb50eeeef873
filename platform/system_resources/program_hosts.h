#pragma once

// Executables that run other programs: a shell or an interpreter is one file on disk whose
// processes each run a different script or command. Such a file does not name an application,
// so what a process runs is told apart by its arguments and its working folder.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quillmere::platform::system_resources {

enum class ProgramHostKind : std::uint8_t {
  None,         // the executable is the application
  Shell,        // a command interpreter a person types into; never an application of its own
  Interpreter,  // runs the script, module or code its arguments name
};

// Decided by the executable's file name, with a trailing version ("python3.11", "guile-3.0",
// "perl5.36.0") left out. The name is the one of the resolved file the process runs, so a link
// named like an interpreter does not make a program one.
ProgramHostKind program_host_kind(const std::filesystem::path& executable);
ProgramHostKind program_host_kind_of_name(std::string_view file_name);

}  // namespace quillmere::platform::system_resources
