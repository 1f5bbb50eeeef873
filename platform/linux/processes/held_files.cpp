#include "platform/linux/processes/held_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <deque>
#include <set>
#include <string>
#include <system_error>

#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::linux::processes {
namespace {

namespace fs = std::filesystem;

// A resolution crossing more links than the kernel follows is a loop.
constexpr int kMaxLinks = 40;
// The file system stamps a change from a clock that lags the moment by up to a tick, and a
// process's start is counted in whole ticks: a link changed this close to a start may be newer.
constexpr std::int64_t kChangeMarginNs = 50'000'000;

std::optional<host::FileIdentity> identity_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return host::FileIdentity{static_cast<std::uint64_t>(status.st_dev), status.st_ino};
}

// The files the descriptors of a process's "fd" folder reach. Nothing when it cannot be listed.
bool add_open_files(const fs::path& descriptors, std::vector<host::FileIdentity>& held) {
  std::error_code error;
  fs::directory_iterator entries(descriptors, error);
  std::size_t count = 0;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (++count > kMaxHeldDescriptors) return false;
    // A descriptor closed meanwhile holds nothing any more.
    if (const auto file = identity_of(entries->path())) held.push_back(*file);
  }
  return !error;
}

// "08:01" → the device number a stat gives.
std::optional<std::uint64_t> maps_device(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const auto major_text = text.substr(0, colon);
  const auto minor_text = text.substr(colon + 1);
  if (std::from_chars(major_text.data(), major_text.data() + major_text.size(), major_number, 16).ec != std::errc() ||
      std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor_number, 16).ec != std::errc()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(::makedev(major_number, minor_number));
}

// The mapped files of a "maps" text: "start-end perms offset dev inode [path]".
bool add_mapped_files(const fs::path& maps, std::vector<host::FileIdentity>& held) {
  const auto text = read_file_start(maps, kMaxMapsBytes + 1);
  if (!text || text->size() > kMaxMapsBytes) return false;
  std::set<std::string> paths;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const auto line = rest.substr(0, end);
    rest = end == rest.size() ? std::string_view() : rest.substr(end + 1);
    const auto fields = split_fields(line, " ");
    if (fields.size() < 5) continue;
    const auto inode = parse_decimal<std::uint64_t>(fields[4]);
    const auto device = maps_device(fields[3]);
    if (!inode || *inode == 0 || !device) continue;
    held.push_back({*device, *inode});
    // The path too, as the file system shows it to a walk (a stacked file system names its own
    // device there).
    const auto slash = line.find('/', fields[4].data() + fields[4].size() - line.data());
    if (slash != std::string_view::npos && !line.ends_with(" (deleted)")) paths.emplace(line.substr(slash));
  }
  for (const auto& path : paths) {
    if (const auto file = identity_of(path)) held.push_back(*file);
  }
  return true;
}

void push_components(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = std::min(text.find('/'), text.size());
    if (end > 0) parts.emplace_back(text.substr(0, end));
    text = end == text.size() ? std::string_view() : text.substr(end + 1);
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::int64_t change_ns(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
}

// The newest change of the links crossed on the way to `path` from the folder `root` (absolute
// links read from there too); none when no link is crossed. Nothing when the way cannot be walked.
std::optional<std::optional<std::int64_t>> newest_link_change(int root, const fs::path& path) {
  std::deque<std::string> pending;
  push_components(pending, path.native());
  std::vector<int> folders;
  const auto close_all = [&] {
    for (const int folder : folders) ::close(folder);
    folders.clear();
  };
  const auto restart = [&] {
    close_all();
    const int copy = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) folders.push_back(copy);
    return copy >= 0;
  };
  if (!restart()) return std::nullopt;
  std::optional<std::int64_t> newest;
  int links = 0;
  bool walked = true;
  while (walked && !pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Above the root is the root, as the process reads it.
      if (folders.size() > 1) {
        ::close(folders.back());
        folders.pop_back();
      }
      continue;
    }
    struct stat status {};
    if (::fstatat(folders.back(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      walked = false;
    } else if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      const auto length = ::readlinkat(folders.back(), name.c_str(), target, sizeof target);
      if (++links > kMaxLinks || length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        walked = false;
        continue;
      }
      newest = std::max(newest.value_or(change_ns(status)), change_ns(status));
      const std::string_view text(target, static_cast<std::size_t>(length));
      if (text.front() == '/' && !restart()) walked = false;
      push_components(pending, text);
    } else if (!pending.empty()) {
      const int next = S_ISDIR(status.st_mode)
                           ? ::openat(folders.back(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
      if (next < 0) {
        walked = false;
      } else {
        folders.push_back(next);
      }
    }
  }
  close_all();
  if (!walked) return std::nullopt;
  return newest;
}

// The earliest moment, on the file system's clock (nanoseconds of wall time), at which a process
// that started `start_time` ticks after boot may have started: the boot's second as the kernel
// gives it, which never comes after the boot itself.
std::optional<std::int64_t> earliest_start_ns(const fs::path& process_folder, std::uint64_t start_time) {
  const auto stat = read_small_file(process_folder.parent_path() / "stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || ticks <= 0) return std::nullopt;
  std::string_view rest(*stat);
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const auto fields = split_fields(rest.substr(0, end), " ");
    rest = end == rest.size() ? std::string_view() : rest.substr(end + 1);
    if (fields.size() != 2 || fields[0] != "btime") continue;
    const auto boot = parse_decimal<std::int64_t>(fields[1]);
    if (!boot) return std::nullopt;
    const auto per_tick = 1'000'000'000 / ticks;
    return *boot * 1'000'000'000 + static_cast<std::int64_t>(start_time) * per_tick;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<host::FileIdentity>> files_held_by_process(const fs::path& process_folder) {
  std::vector<host::FileIdentity> held;
  if (!add_open_files(process_folder / "fd", held) || !add_mapped_files(process_folder / "maps", held)) {
    return std::nullopt;
  }
  const auto working = identity_of(process_folder / "cwd");
  if (!working) return std::nullopt;
  held.push_back(*working);
  return held;
}

std::optional<FileReadByProcess> file_read_by_process(const fs::path& process_folder,
                                                      const std::optional<fs::path>& working_directory,
                                                      std::string_view path, std::uint64_t start_time) {
  auto seen = file_seen_by_process(process_folder, working_directory, path);
  if (!seen) return std::nullopt;
  FileReadByProcess read{std::move(*seen), false};
  fs::path way(path);
  if (way.is_relative() && working_directory) way = *working_directory / way;
  std::optional<std::optional<std::int64_t>> links;
  if (way.is_absolute()) {
    const int root = ::open((process_folder / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
      links = newest_link_change(root, way);
      ::close(root);
    }
  }
  if (links) {
    const auto started = *links ? earliest_start_ns(process_folder, start_time) : std::nullopt;
    read.certain = !*links || (started && **links + kChangeMarginNs <= *started);
  }
  // A file the process still holds (a shell reads its script as it goes, a virtual machine keeps
  // its archive open) is the one it read, whatever became of the links on the way to it.
  if (!read.certain) {
    const auto held = files_held_by_process(process_folder);
    read.certain = held && std::find(held->begin(), held->end(), read.file.identity) != held->end();
  }
  return read;
}

}  // namespace quillmere::platform::linux::processes
