#include "core/shared/processes/application_quit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/process.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::core::shared::processes {
namespace {

namespace fs = std::filesystem;
namespace platform_processes = platform::system_resources;
using error::CoreError;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

struct StatusNames {
  std::string_view wire;
  std::string_view logged;
};

// In declaration order of ApplicationQuitStatus.
constexpr std::array<StatusNames, 3> kStatusNames{{
    {"requested", "Requested"},
    {"unavailable", "Unavailable"},
    {"unsupported", "Unsupported"},
}};

std::string_view logged_status_name(ApplicationQuitStatus status) {
  return kStatusNames.at(static_cast<std::size_t>(status)).logged;
}

}  // namespace

std::optional<fs::path> application_root_of(const std::optional<fs::path>& executable) {
  if (!executable || executable->empty()) return std::nullopt;
  fs::path walked;
  for (const auto& component : *executable) {
    walked /= component;
    if (component.extension() == ".app") return walked;
  }
  return *executable;
}

std::string application_process_identity_digest(const std::optional<fs::path>& root,
                                                const std::optional<platform::host::ExecutableIdentity>& executable,
                                                std::string_view program_key, std::uint32_t pid) {
  if (!root || !executable) return hash::to_hex(hash::blake3("process:" + std::to_string(pid)));
  std::string text = base::text::lossy_utf8(root->native());
  for (const auto number : {executable->file.device, executable->file.inode, executable->mount_namespace}) {
    text.push_back('\0');
    text += std::to_string(number);
  }
  if (!program_key.empty()) {
    text.push_back('\0');
    text += program_key;
  }
  return hash::to_hex(hash::blake3(text));
}

QuitCandidateProcess quit_candidate_of(const platform_processes::ProcessMemory& process) {
  return {process.pid, process.executable, process.start_time, process.program, process.executable_identity};
}

ProcessApplication process_application_of(const QuitCandidateProcess& process) {
  ProcessApplication application;
  if (!process.program) {
    application.root = application_root_of(process.executable);
    if (application.root) application.host = platform_processes::program_host_kind(*process.executable);
    // A host whose command line was not read runs a program nobody can tell: it stands alone.
    application.hosted = application.host != platform_processes::ProgramHostKind::None;
    application.told_apart = !application.hosted && application.root && process.executable_identity;
    application.identity = application_process_identity_digest(application.told_apart ? application.root : std::nullopt,
                                                               process.executable_identity, {}, process.pid);
    return application;
  }
  const auto& program = *process.program;
  application.root = application_root_of(program.file);
  application.host = program.kind;
  application.hosted = true;
  application.launched = program.launched;
  application.program_label = program.label;
  application.runs_program = !program.key.empty() && application.root.has_value();
  application.told_apart = application.runs_program && process.executable_identity;
  application.identity = application_process_identity_digest(application.told_apart ? application.root : std::nullopt,
                                                             process.executable_identity, program.key, process.pid);
  return application;
}

bool process_application_can_quit(const ProcessApplication& application, const std::optional<fs::path>& own_root) {
  if (!application.told_apart || !application.root || !application_can_quit(*application.root, own_root)) return false;
  return !application.hosted || application.host != platform_processes::ProgramHostKind::Shell;
}

bool application_can_quit(const fs::path& root, const std::optional<fs::path>& own_root) {
  if (own_root && *own_root == root) return false;
  const auto extension = root.extension().native();
  if (extension == ".app" || ascii_equal_ignoring_case(extension, ".exe")) return true;
  return root.is_absolute() && root.has_filename();
}

ApplicationQuitPort application_quit_port(platform_processes::ProcessView processes) {
  ApplicationQuitPort port(processes.clock());
  port.own_pid = processes.current_pid;
  port.read_processes =
      [processes]() -> std::expected<std::vector<QuitCandidateProcess>, platform::error::PlatformError> {
    auto seen = platform_processes::visible_process_snapshot(processes);
    if (!seen) return std::unexpected(seen.error());
    std::set<std::pair<std::uint32_t, std::uint64_t>> identities;
    for (const auto& process : *seen) identities.emplace(process.identity.pid, process.identity.start_time);
    auto reading = platform_processes::read_system_memory_counters(true);
    if (!reading) return std::unexpected(reading.error());
    std::vector<QuitCandidateProcess> candidates;
    if (!reading->processes) return candidates;
    for (const auto& process : *reading->processes) {
      if (process.pid == processes.current_pid || identities.contains({process.pid, process.start_time})) {
        candidates.push_back(quit_candidate_of(process));
      }
    }
    return candidates;
  };
  port.read_process = [](const platform::host::ProcessIdentity& identity) -> std::optional<QuitCandidateProcess> {
    const auto process = platform_processes::read_process_memory(identity);
    if (!process) return std::nullopt;
    return quit_candidate_of(*process);
  };
  port.close_processes = [processes](const std::vector<platform::host::ProcessIdentity>& identities,
                                     const platform_processes::ProcessStillMatches& still_matches) {
    return platform_processes::close_application_processes_exactly(identities, still_matches, processes);
  };
  return port;
}

std::expected<ApplicationQuitStatus, CoreError> quit_application_by_identity(std::string_view identity,
                                                                             const ApplicationQuitPort& port) {
  const bool well_formed = identity.size() == 64 && std::all_of(identity.begin(), identity.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
  if (!well_formed) {
    return std::unexpected(error::make_core_error(error::CoreErrorCode::InvalidInput, "invalid application identity"));
  }
  const auto started = port.clock().now();
  const auto processes = port.read_processes();
  if (!processes) return std::unexpected(error::core_error_from_platform_error(processes.error()));

  std::optional<fs::path> own_root;
  for (const auto& process : *processes) {
    // The root of this program's own entry, which is the program a launcher runs when it runs one.
    if (process.pid == port.own_pid) own_root = process_application_of(process).root;
  }

  auto status = ApplicationQuitStatus::Unavailable;
  std::optional<ProcessApplication> found;
  std::vector<platform::host::ProcessIdentity> application_processes;
  for (const auto& process : *processes) {
    auto application = process_application_of(process);
    if (application.identity != identity) continue;
    if (!found) found = std::move(application);
    application_processes.push_back({process.pid, process.start_time});
  }
  if (found) {
    if (!process_application_can_quit(*found, own_root)) {
      status = ApplicationQuitStatus::Unsupported;
    } else {
      // Closed by its processes, never by its path: another program may stand at the same path.
      // Each is read again right before its signal, since it may have started another program.
      const auto still_matches = [&](const platform::host::ProcessIdentity& process) {
        const auto again = port.read_process ? port.read_process(process) : std::nullopt;
        return again && process_application_of(*again).identity == identity;
      };
      auto closed = port.close_processes(application_processes, still_matches);
      if (!closed) return std::unexpected(error::core_error_from_platform_error(closed.error()));
      status = *closed;
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(port.clock().now() - started);
  base::log::info("quillmere_core::applications::quit", "application_quit_requested",
                  {{"status", std::string(logged_status_name(status))},
                   {"inspected", std::to_string(processes->size())},
                   {"elapsed_ms", std::to_string(elapsed.count())}});
  return status;
}

}  // namespace quillmere::core::shared::processes
