#pragma once

// Executables that run other programs: a shell, an interpreter, a virtual machine or the dynamic
// loader is one file on disk whose processes each run a different script, command, image or
// program. Such a file does not name an application, so what a process runs is told apart by its
// command line and its working folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/process.h"

namespace quillmere::platform::system_resources {

enum class ProgramHostKind : std::uint8_t {
  None,         // the executable is the application
  Shell,        // a command interpreter a person types into; never an application of its own
  Interpreter,  // runs the script, code, disk image or application its arguments name
  Launcher,     // starts the program file its arguments name as if that file ran by itself
};

// Decided by the executable's file name, with a trailing version ("python3.11", "guile-3.0",
// "perl5.36.0") left out; an interpreter's build under a name of its own ("python3.11-dbg",
// "python3.13t", "pypy3-c": the interpreter's name, its version, then a tag) is the interpreter. The name is the one of the resolved file the process runs, so a link
// named like an interpreter does not make a program one. The dynamic loader ("ld-linux-*.so.*",
// "ld-*.so*", "ld64.so.*", "ld.so") and valgrind (whose processes run its tool file, such as
// "memcheck-amd64-linux") are launchers.
ProgramHostKind program_host_kind(const std::filesystem::path& executable);
ProgramHostKind program_host_kind_of_name(std::string_view file_name);

// What one process of a host runs.
struct HostedProgram {
  // The file the program belongs to: the executable, or the file a launcher starts (through every
  // launcher in a row), as the resolver gave it.
  std::filesystem::path file;
  ProgramHostKind kind = ProgramHostKind::None;  // of `file`
  bool launched = false;                         // `file` was started by a launcher
  // Tells this run apart from the other runs of the same file: the launchers crossed with their
  // own options, then the working folder and the arguments (or, for an application host, the
  // application it runs), and the device and inode of every file resolved on the way (each program
  // a launcher starts, the script file an interpreter or a shell reads), so that two files at one
  // path are two programs. Empty when the program could not be told (a prompt, an unknown option,
  // a program or script file that could not be resolved to a regular file, a script read from the
  // standard input, a descriptor or a named pipe): the process then stands for itself alone.
  std::string key;
  // A short one-line text naming the program for a person ("server.py", "-c print(1)", "vm1");
  // empty when there is none.
  std::string label;
};

// A file a command line names, as the process that runs it sees it.
struct ResolvedFile {
  std::filesystem::path path;  // symbolic links followed
  host::FileIdentity identity;
  // The process read this very file. False when the way to it changed since the process started
  // (a link re-pointed after it), so the file the argument names now may not be the one it runs.
  bool certain = true;
};

enum class ProgramArgument : std::uint8_t {
  Program,  // a launcher's program: only a path is followed (a bare name is looked up in a search path)
  Script,   // an interpreter's or a shell's script file: a bare name is read from the working folder
};

// Turns an argument into the regular file it names; nothing when it cannot say which regular file
// that is.
using ProgramFileResolver = std::function<std::optional<ResolvedFile>(std::string_view argument, ProgramArgument kind)>;

// The process's environment ("NAME=value" entries); nothing when it cannot be read whole.
using ProgramEnvironment = std::function<std::optional<std::vector<std::string>>()>;

// Whether `path` is one through which a process reads an open descriptor ("/dev/stdin",
// "/dev/fd/3", a descriptor of a process's own folder in the process table): a script read from a
// pipe has no file name a person would know it by. Told where the process table is read.
bool names_an_open_descriptor(std::string_view path);

// Nothing when the executable runs no other programs. `command_line` is the whole of it, the
// process's own name first (some hosts rename themselves to the program they run). A script or an
// archive (`-jar`) is known by the file it names, and only when the process read that very file; a
// Python module (`-m`) by the file its search path (the working folder, then `PYTHONPATH`) finds
// for it and by the variables that steer that search, read from `environment` (without one, or
// with a search this reading cannot follow, the program cannot be told).
std::optional<HostedProgram> hosted_program(const std::filesystem::path& executable,
                                            const std::vector<std::string>& command_line,
                                            const std::optional<std::filesystem::path>& working_directory,
                                            const ProgramFileResolver& resolve,
                                            const ProgramEnvironment& environment = {});

}  // namespace quillmere::platform::system_resources
