#include "core/shared/processes/application_quit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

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

// Options after which the next argument is the program itself (code, a module, an archive).
constexpr std::array<std::string_view, 8> kInlineProgramOptions{"-c", "-m", "-e", "-E", "-p", "--eval", "--print",
                                                                "-jar"};
constexpr std::size_t kProgramLabelLimit = 60;

// Control characters would break the one-line label the page shows.
std::string label_text(std::string_view text) {
  std::string label = base::text::lossy_utf8(text);
  for (auto& c : label) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::size_t at = 0;
  std::size_t cut = 0;
  for (std::size_t chars = 0; at < label.size(); ++chars) {
    if (chars == kProgramLabelLimit) {
      label.resize(cut);
      return label + "\u2026";
    }
    if (chars == kProgramLabelLimit - 1) cut = at;
    at += std::max<std::size_t>(1, base::text::utf8_sequence_length(label, at));
  }
  return label;
}

struct ProgramShape {
  std::string label;
  bool runs_program = false;
};

ProgramShape program_shape(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    const bool inline_option =
        std::find(kInlineProgramOptions.begin(), kInlineProgramOptions.end(), argument) != kInlineProgramOptions.end();
    if (inline_option && i + 1 < arguments.size()) {
      return {label_text(argument + " " + arguments[i + 1]), true};
    }
    if (!argument.empty() && argument.front() != '-') {
      const auto slash = argument.rfind('/');
      return {label_text(slash == std::string::npos || slash + 1 == argument.size() ? std::string_view(argument)
                                                                                   : std::string_view(argument).substr(slash + 1)),
              true};
    }
  }
  return {};
}

}  // namespace

std::string_view application_quit_status_name(ApplicationQuitStatus status) {
  return kStatusNames.at(static_cast<std::size_t>(status)).wire;
}

std::optional<fs::path> application_root_of(const std::optional<fs::path>& executable) {
  if (!executable || executable->empty()) return std::nullopt;
  fs::path walked;
  for (const auto& component : *executable) {
    walked /= component;
    if (component.extension() == ".app") return walked;
  }
  return *executable;
}

std::string application_process_identity_digest(const std::optional<fs::path>& root, std::uint32_t pid) {
  const std::string text = root ? base::text::lossy_utf8(root->native()) : "process:" + std::to_string(pid);
  return hash::to_hex(hash::blake3(text));
}

ProcessApplication process_application_of(const QuitCandidateProcess& process) {
  ProcessApplication application;
  application.root = application_root_of(process.executable);
  if (application.root && process.executable) {
    application.host = platform::system_resources::program_host_kind(*process.executable);
  }
  if (application.host == platform::system_resources::ProgramHostKind::None) {
    application.identity = application_process_identity_digest(application.root, process.pid);
    return application;
  }
  // The working folder is part of the program: "python3 main.py" in two projects are two programs.
  application.program =
      process.working_directory ? std::string(process.working_directory->native()) : std::string();
  for (const auto& argument : process.arguments) {
    application.program.push_back('\0');
    application.program += argument;
  }
  const auto shape = program_shape(process.arguments);
  application.program_label = shape.label;
  application.runs_program = shape.runs_program;
  std::string text = base::text::lossy_utf8(application.root->native());
  text.push_back('\0');
  text += application.program;
  application.identity = hash::to_hex(hash::blake3(text));
  return application;
}

bool process_application_can_quit(const ProcessApplication& application, const std::optional<fs::path>& own_root) {
  if (!application.root || !application_can_quit(*application.root, own_root)) return false;
  switch (application.host) {
    case platform::system_resources::ProgramHostKind::None:
      return true;
    case platform::system_resources::ProgramHostKind::Shell:
      return false;
    case platform::system_resources::ProgramHostKind::Interpreter:
      return application.runs_program;
  }
  return false;
}

bool application_can_quit(const fs::path& root, const std::optional<fs::path>& own_root) {
  if (own_root && *own_root == root) return false;
  const auto extension = root.extension().native();
  if (extension == ".app" || ascii_equal_ignoring_case(extension, ".exe")) return true;
  return root.is_absolute() && root.has_filename();
}

ApplicationQuitPort host_application_quit_port() {
  ApplicationQuitPort port;
  // The same reading the memory view groups its entries from, so an entry's identity is found again.
  port.read_processes = []() -> std::expected<std::vector<QuitCandidateProcess>, platform::error::PlatformError> {
    auto snapshot = platform_processes::read_system_memory_counters(true);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<QuitCandidateProcess> candidates;
    if (!snapshot->processes) return candidates;
    candidates.reserve(snapshot->processes->size());
    for (auto& process : *snapshot->processes) {
      candidates.push_back({process.pid, std::move(process.executable), process.start_time,
                            std::move(process.arguments), std::move(process.working_directory)});
    }
    return candidates;
  };
  port.close_root = [](const fs::path& root) {
    return platform_processes::close_application_path(root, platform_processes::host_process_control_port());
  };
  port.close_processes = [](const std::vector<platform::host::ProcessIdentity>& identities) {
    return platform_processes::close_application_processes_exactly(identities,
                                                                   platform_processes::host_process_control_port());
  };
  port.own_pid = platform::host::current_process_id();
  return port;
}

std::expected<ApplicationQuitStatus, CoreError> quit_application_by_identity(std::string_view identity) {
  return quit_application_by_identity(identity, host_application_quit_port());
}

std::expected<ApplicationQuitStatus, CoreError> quit_application_by_identity(std::string_view identity,
                                                                             const ApplicationQuitPort& port) {
  const bool well_formed = identity.size() == 64 && std::all_of(identity.begin(), identity.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
  if (!well_formed) {
    return std::unexpected(error::make_core_error(error::CoreErrorCode::InvalidInput, "invalid application identity"));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto processes = port.read_processes();
  if (!processes) return std::unexpected(error::core_error_from_platform_error(processes.error()));

  std::optional<fs::path> own_root;
  for (const auto& process : *processes) {
    if (process.pid == port.own_pid) own_root = application_root_of(process.executable);
  }

  auto status = ApplicationQuitStatus::Unavailable;
  std::optional<ProcessApplication> found;
  std::vector<platform::host::ProcessIdentity> program_processes;
  for (const auto& process : *processes) {
    auto application = process_application_of(process);
    if (application.identity != identity) continue;
    if (!found) found = std::move(application);
    program_processes.push_back({process.pid, process.start_time});
    // An application is closed by its root, which reaches every process; a program by its processes.
    if (found->host == platform::system_resources::ProgramHostKind::None) break;
  }
  if (found) {
    if (!process_application_can_quit(*found, own_root)) {
      status = ApplicationQuitStatus::Unsupported;
    } else {
      auto closed = found->host == platform::system_resources::ProgramHostKind::None
                        ? port.close_root(*found->root)
                        : port.close_processes(program_processes);
      if (!closed) return std::unexpected(error::core_error_from_platform_error(closed.error()));
      status = *closed;
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  base::log::info("quillmere_core::applications::quit", "application_quit_requested",
                  {{"status", std::string(logged_status_name(status))},
                   {"inspected", std::to_string(processes->size())},
                   {"elapsed_ms", std::to_string(elapsed.count())}});
  return status;
}

}  // namespace quillmere::core::shared::processes
