#pragma once

// Quitting one running application, named by the identity the memory view shows for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"
#include "platform/system_resources/process_control.h"
#include "platform/system_resources/program_hosts.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::core::shared::processes {

using platform::system_resources::ApplicationQuitStatus;

// The outermost of the executable and its folders whose extension is exactly "app" (a bundle),
// otherwise the executable itself; nothing without an executable.
std::optional<std::filesystem::path> application_root_of(const std::optional<std::filesystem::path>& executable);

// 64 lower-case hexadecimal digits: the BLAKE3 digest of what tells one application apart from
// every other: the root's text (not case-folded), the device and inode of the file the process runs
// with its mount namespace, and the key of the program a host runs (empty for none). A path alone
// tells nothing apart: one path is two programs in two mount namespaces, or once its file was
// replaced. Without a root or an executable's identity, the digest of "process:<pid>": the process
// stands alone.
std::string application_process_identity_digest(const std::optional<std::filesystem::path>& root,
                                                const std::optional<platform::host::ExecutableIdentity>& executable,
                                                std::string_view program_key, std::uint32_t pid);

// Never this program itself. A bundle ("app") or a Windows program ("exe" in any case) may be quit;
// on this host so may any program named by an absolute path, because closing only ever reaches the
// processes of our own user that run exactly that program.
bool application_can_quit(const std::filesystem::path& root, const std::optional<std::filesystem::path>& own_root);

// One running process as the memory view and the quit see it.
struct QuitCandidateProcess {
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> executable;
  std::uint64_t start_time = 0;
  // Filled for executables that run other programs only (see ProcessMemory).
  std::optional<platform::system_resources::HostedProgram> program{};
  std::optional<platform::host::ExecutableIdentity> executable_identity{};
};

QuitCandidateProcess quit_candidate_of(const platform::system_resources::ProcessMemory& process);

// What a process runs. For most processes that is its application root alone. A host (a shell, an
// interpreter, a virtual machine, the dynamic loader) runs many unrelated programs from one file,
// so there the program is part of the identity: each script, image or program is its own entry,
// and quitting one closes exactly its processes and leaves the others running. A program a launcher
// starts has that program's file as its root. A shell is never offered for quitting, and neither
// is a host whose program cannot be told (a prompt a person types into, an option this reading does
// not know, a script read from the standard input, a descriptor or a named pipe), a program run
// from a memory file, or a process whose executable file could not be identified: such a process
// is an entry of its own.
struct ProcessApplication {
  std::optional<std::filesystem::path> root;
  // The kind of the root; a program a launcher starts has the kind of its own file.
  platform::system_resources::ProgramHostKind host = platform::system_resources::ProgramHostKind::None;
  // Run by a host: closed by its exact processes, never by its root.
  bool hosted = false;
  // The root was started by a launcher, so the process's own name is the launcher's.
  bool launched = false;
  // A short text naming the program ("server.py", "-m http.server"); empty when it runs none.
  std::string program_label;
  bool runs_program = false;
  // The identity names what runs (its files and namespace), not this one process alone.
  bool told_apart = false;
  std::string identity;
};

ProcessApplication process_application_of(const QuitCandidateProcess& process);

// Whether the application of this process may be offered for quitting.
bool process_application_can_quit(const ProcessApplication& application,
                                  const std::optional<std::filesystem::path>& own_root);

struct ApplicationQuitPort {
  // `clock`: the program's, on whose steady time the quit's elapsed time in its log line is read.
  explicit ApplicationQuitPort(platform::host::Clock clock) : clock_(std::move(clock)) {}

  std::function<std::expected<std::vector<QuitCandidateProcess>, platform::error::PlatformError>()> read_processes;
  // One process read again as read_processes reads it; nothing once it has ended or its id names
  // another process.
  std::function<std::optional<QuitCandidateProcess>(const platform::host::ProcessIdentity&)> read_process;
  // Exactly these processes, each only while the check holds of it right before its signal.
  std::function<std::expected<ApplicationQuitStatus, platform::error::PlatformError>(
      const std::vector<platform::host::ProcessIdentity>&, const platform::system_resources::ProcessStillMatches&)>
      close_processes;
  std::uint32_t own_pid = 0;

  [[nodiscard]] const platform::host::Clock& clock() const { return clock_; }

 private:
  platform::host::Clock clock_;
};

// The quit over the program's view of what runs. The processes are read as the memory view reads
// them, so an entry's identity is found again, but only those the view's snapshot holds (by exact
// identity: id and start time) are candidates, beside this program's own process, which only ever
// tells which root is the program's own; they are closed through the view's port.
ApplicationQuitPort application_quit_port(platform::system_resources::ProcessView processes);

// Refuses an identity that is not exactly 64 hexadecimal digits ("invalid application identity");
// finds the processes whose identity equals it byte for byte and asks exactly those to close
// gracefully, each read again right before its signal and left alone unless it still has that
// identity. Logs "application_quit_requested" on every status.
std::expected<ApplicationQuitStatus, error::CoreError> quit_application_by_identity(std::string_view identity,
                                                                                    const ApplicationQuitPort& port);

}  // namespace quillmere::core::shared::processes
