#include "platform/linux/processes/process_entries.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::linux::processes {
namespace {

namespace fs = std::filesystem;

fs::path process_entry(std::uint32_t pid, std::string_view entry) {
  return fs::path("/proc") / std::to_string(pid) / entry;
}

}  // namespace

std::expected<ProcStat, ProcessEntryFailure> read_process_stat(std::uint32_t pid) {
  const auto text = read_small_file(process_entry(pid, "stat"));
  if (!text) return std::unexpected(ProcessEntryFailure::Unreadable);
  const auto stat = parse_proc_stat(*text);
  if (!stat) return std::unexpected(ProcessEntryFailure::Malformed);
  return *stat;
}

std::optional<std::string> read_process_status(std::uint32_t pid) {
  return read_small_file(process_entry(pid, "status"));
}

std::expected<bool, int> process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const auto folder = process_entry(pid, "fd");
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::array<char, 64> target{};
  bool held = false;
  while (!held) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const auto length = ::readlinkat(::dirfd(listing), entry->d_name, target.data(), target.size());
    held = length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == wanted;
  }
  ::closedir(listing);
  return held;
}

std::expected<host::FileIdentity, int> process_executable_file(std::uint32_t pid) {
  struct stat running {};
  const auto link = process_entry(pid, "exe");
  if (::stat(link.c_str(), &running) != 0) return std::unexpected(errno);
  return host::FileIdentity{static_cast<std::uint64_t>(running.st_dev), static_cast<std::uint64_t>(running.st_ino)};
}

std::set<std::uint32_t> descendant_processes(std::uint32_t pid) {
  std::set<std::uint32_t> found;
  std::vector<std::uint32_t> pending{pid};
  while (!pending.empty()) {
    const std::uint32_t parent = pending.back();
    pending.pop_back();
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator(process_entry(parent, "task"), ignored)) {
      std::ifstream children(task.path() / "children");
      for (std::uint32_t child = 0; children >> child;) {
        if (found.insert(child).second) pending.push_back(child);
      }
    }
  }
  return found;
}

}  // namespace quillmere::platform::linux::processes
