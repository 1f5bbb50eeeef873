#include "platform/linux/processes/process_memory.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/processes/held_files.h"
#include "platform/linux/processes/proc_processes.h"
#include "platform/linux/processes/proc_text.h"
#include "platform/system_resources/program_hosts.h"

namespace quillmere::platform::linux::processes {

namespace fs = std::filesystem;
namespace resources = platform::system_resources;

namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{4096};
  }();
  return size;
}

std::optional<std::uint64_t> resident_bytes(const fs::path& proc, std::uint32_t pid) {
  const auto text = read_small_file(proc / std::to_string(pid) / "statm");
  if (!text) return std::nullopt;
  const auto fields = split_fields(*text);
  if (fields.size() < 2) return std::nullopt;
  const auto pages = parse_decimal<std::uint64_t>(fields[1]);
  if (!pages || *pages > std::numeric_limits<std::uint64_t>::max() / page_size()) return std::nullopt;
  return *pages * page_size();
}

// The regular file an argument names, as the process itself sees it (its root, its working folder,
// its mount namespace). A launcher's program is followed only when it is a path (a bare name is
// looked up in search paths this reading does not know).
// Read as it was when the process started: through a link re-pointed since, the file the argument
// names now is not known to be the one the process runs.
std::optional<resources::ResolvedFile> program_file_of(const fs::path& root, const fs::path& folder,
                                                       const std::optional<fs::path>& working_directory,
                                                       std::string_view argument, resources::ProgramArgument kind,
                                                       std::uint64_t start_time) {
  if (kind == resources::ProgramArgument::Program && argument.find('/') == std::string_view::npos) return std::nullopt;
  auto read = file_read_by_process(folder, working_directory, argument, start_time);
  if (!read) return std::nullopt;
  auto& seen = read->file;
  if (root == "/") return resources::ResolvedFile{std::move(seen.path), seen.identity, read->certain};
  std::error_code error;
  const auto relative = seen.path.lexically_relative(fs::canonical(root, error));
  if (error || relative.empty() || *relative.begin() == "..") return std::nullopt;
  return resources::ResolvedFile{fs::path("/") / relative, seen.identity, read->certain};
}

// The strings of a table the kernel lays out one after another, each ended by a NUL (a command
// line, an environment), at most `most` of them; an empty one between two NULs is kept.
std::vector<std::string> nul_separated(std::string_view text, std::size_t most) {
  std::vector<std::string> strings;
  while (!text.empty() && strings.size() < most) {
    const auto end = std::min(text.find('\0'), text.size());
    strings.emplace_back(text.substr(0, end));
    text = end == text.size() ? std::string_view() : text.substr(end + 1);
  }
  return strings;
}

// A process's environment, whole; nothing past this size, whose end would be cut off.
constexpr std::size_t kMaxEnvironmentBytes = 256 * 1024;

std::optional<std::vector<std::string>> environment_of(const fs::path& folder) {
  const auto text = read_file_start(folder / "environ", kMaxEnvironmentBytes + 1);
  if (!text || text->size() > kMaxEnvironmentBytes) return std::nullopt;
  return nul_separated(*text, std::numeric_limits<std::size_t>::max());
}

// What a process whose executable runs other programs runs: its command line and working folder.
// The command line is read only for these, because reading it takes the process's memory lock.
void read_program_of(const fs::path& root, const fs::path& folder, resources::ProcessMemory& process) {
  const auto cmdline = read_file_start(folder / "cmdline", resources::kMaxProgramArgumentBytes);
  const auto command_line =
      cmdline ? nul_separated(*cmdline, resources::kMaxProgramArguments) : std::vector<std::string>{};
  std::error_code error;
  std::optional<fs::path> working_directory = fs::read_symlink(folder / "cwd", error);
  if (error) working_directory.reset();
  process.program = resources::hosted_program(
      *process.executable, command_line, working_directory,
      [&](std::string_view argument, resources::ProgramArgument kind) {
        return program_file_of(root, folder, working_directory, argument, kind, process.start_time);
      },
      [&] { return environment_of(folder); });
}

// One process of the reading; nothing when it ended while it was read.
std::optional<resources::ProcessMemory> process_memory_of(const fs::path& root, const fs::path& proc,
                                                          ProcProcess process) {
  const auto resident = resident_bytes(proc, process.identity.pid);
  if (!resident) return std::nullopt;
  const auto folder = proc / std::to_string(process.identity.pid);
  resources::ProcessMemory item;
  item.pid = process.identity.pid;
  item.name = std::move(process.name);
  item.executable = std::move(process.executable_path);
  item.resident_bytes = *resident;
  item.start_time = process.identity.start_time;
  if (item.executable) item.executable_identity = read_executable_identity(folder);
  if (runs_from_memory(item.executable)) {
    // The memory file's name tells nothing apart (two programs may both be "/memfd:prog"),
    // so such a process stands alone, as a host's process whose program cannot be told.
    item.program = resources::HostedProgram{*item.executable, resources::ProgramHostKind::None, false, {}, {}};
  } else if (item.executable && resources::program_host_kind(*item.executable) != resources::ProgramHostKind::None) {
    read_program_of(root, folder, item);
  }
  return item;
}

}  // namespace

std::optional<std::vector<resources::ProcessMemory>> read_processes_memory(const fs::path& root) {
  const fs::path proc = proc_root_under(root);
  auto processes = read_proc_processes(proc);
  if (!processes) return std::nullopt;
  std::vector<resources::ProcessMemory> list;
  list.reserve(processes->size());
  for (auto& process : *processes) {
    if (auto item = process_memory_of(root, proc, std::move(process))) list.push_back(std::move(*item));
  }
  return list;
}

std::optional<resources::ProcessMemory> read_process_memory_of(const host::ProcessIdentity& identity,
                                                               const fs::path& root) {
  const fs::path proc = proc_root_under(root);
  auto process = read_proc_process(identity.pid, proc);
  if (!process || process->identity != identity) return std::nullopt;
  auto item = process_memory_of(root, proc, std::move(*process));
  // Its start read again after: had the id passed to another process meanwhile, it would differ.
  const auto stat = read_small_file(proc / std::to_string(identity.pid) / "stat");
  const auto after = stat ? parse_proc_stat(*stat) : std::nullopt;
  if (!item || !after || after->start_time != identity.start_time) return std::nullopt;
  return item;
}

}  // namespace quillmere::platform::linux::processes
