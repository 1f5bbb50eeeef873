#include "core/shared/processes/running_process_index.h"

#include <algorithm>


namespace quillmere::core::shared::processes {
namespace {

namespace platform_processes = platform::system_resources;

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

void insert_keys(std::string_view name, std::set<std::string>& keys) {
  for (auto& key : platform_processes::process_image_name_keys(trimmed(name))) {
    if (key.size() > 4 && key.ends_with(".app")) keys.insert(key.substr(0, key.size() - 4));
    keys.insert(std::move(key));
  }
}

std::set<std::string> keys_of(std::string_view name) {
  std::set<std::string> keys;
  const auto separator = name.find_last_of("/\\");
  insert_keys(separator == std::string_view::npos ? name : name.substr(separator + 1), keys);
  keys.erase(std::string());
  return keys;
}

bool has_key_in(std::string_view name, const std::set<std::string>& wanted) {
  return std::ranges::any_of(keys_of(name), [&](const std::string& key) { return wanted.contains(key); });
}

// A helper's chain of parents is short; the bound only guards against a cycle of recycled ids.
constexpr int kAncestryLimit = 64;

bool same_program(const platform_processes::ProcessControlRecord& a,
                  const platform_processes::ProcessControlRecord& b) {
  if (a.image_path && b.image_path)
    return platform_processes::host_path_key(*a.image_path) == platform_processes::host_path_key(*b.image_path);
  return a.image_name == b.image_name;
}

// Whether `path` is `base` or lies below it.
bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The folders a browser started for the profile folder `data` works in: the folder, and where its
// caches go beside it: for one below a ".config" folder the same place below ".cache", for one
// below a ".mozilla" folder the same place below ".cache/mozilla".
std::vector<std::filesystem::path> browser_data_folders(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> folders{data};
  std::filesystem::path twin;
  bool moved = false;
  for (const auto& part : data) {
    if (!moved && part == ".config") {
      twin /= ".cache";
      moved = true;
    } else if (!moved && part == ".mozilla") {
      twin /= ".cache";
      twin /= "mozilla";
      moved = true;
    } else {
      twin /= part;
    }
  }
  if (moved) folders.push_back(std::move(twin));
  return folders;
}

// The value of one "NAME=value" entry of an environment.
std::optional<std::string_view> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string_view entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Chromium's helpers rewrite their command line into one word, the program and its switches joined
// by spaces, to show their type. Such a line is read as its words again, each switch starting at
// " --", so that a folder with spaces in its name stays whole; none when the line is not one.
std::optional<std::vector<std::string>> rewritten_chromium_words(std::span<const std::string> arguments) {
  constexpr std::string_view kSwitch = " --";
  if (arguments.size() != 1 || arguments.front().find(kSwitch) == std::string::npos) return std::nullopt;
  const std::string_view line = arguments.front();
  std::vector<std::string> words;
  std::size_t begin = 0;
  for (auto at = line.find(kSwitch); at != std::string_view::npos; at = line.find(kSwitch, begin)) {
    words.emplace_back(line.substr(begin, at - begin));
    begin = at + 1;
  }
  words.emplace_back(line.substr(begin));
  return words;
}

}  // namespace

ProfileClaim profile_claim(ProfileArgumentStyle style, std::span<const std::string> given) {
  ProfileClaim claim;
  const auto rewritten =
      style == ProfileArgumentStyle::chromium ? rewritten_chromium_words(given) : std::nullopt;
  const std::span<const std::string> arguments = rewritten ? std::span<const std::string>(*rewritten) : given;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (style == ProfileArgumentStyle::chromium) {
      if (argument.starts_with("--type=")) claim.helper = true;
      if (argument.starts_with("--user-data-dir=")) claim.folder = std::filesystem::path(argument.substr(16));
      continue;
    }
    if (argument == "-contentproc" || argument == "--contentproc") claim.helper = true;
    const bool has_value = i + 1 < arguments.size();
    if ((argument == "-profile" || argument == "--profile") && has_value) {
      claim.folder = std::filesystem::path(arguments[++i]);
    } else if (argument.starts_with("--profile=")) {
      claim.folder = std::filesystem::path(argument.substr(10));
    } else if ((argument == "-P" || argument == "--P" || argument == "-p") && has_value &&
               !arguments[i + 1].starts_with('-')) {
      claim.name = arguments[++i];
    }
  }
  return claim;
}

std::filesystem::path comparable_folder(const std::filesystem::path& folder) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(folder, error);
  return {platform_processes::host_path_key(error ? folder : resolved)};
}

const platform_processes::ProcessControlRecord& first_process_of_program(
    const platform_processes::ProcessControlRecord& process,
    const std::function<const platform_processes::ProcessControlRecord*(std::uint32_t)>& parent,
    const std::function<bool(const platform_processes::ProcessControlRecord&)>& same_program) {
  const platform_processes::ProcessControlRecord* first = &process;
  for (int step = 0; step < kAncestryLimit && first->parent_pid != first->identity.pid; ++step) {
    const auto* candidate = parent(first->parent_pid);
    if (candidate == nullptr || !same_program(*candidate)) break;
    first = candidate;
  }
  return *first;
}

std::vector<FolderHolder> RunningProcessIndex::processes_holding(
    std::span<const std::string> names, std::span<const std::string> folders,
    const std::optional<std::filesystem::path>& home) const {
  std::set<std::string> wanted;
  for (const auto& name : names) wanted.merge(keys_of(name));
  std::vector<std::filesystem::path> rule_folders;
  for (const auto& folder : folders) rule_folders.push_back(comparable_folder(folder));
  const auto this_home = home ? std::optional(comparable_folder(*home)) : std::nullopt;
  // A place holds a rule folder it lies in, and one that lies in it; but a place above this home
  // is another home, whose programs keep their files in its own folders, not in this home's.
  const auto place_holds = [&](const std::filesystem::path& place, const std::filesystem::path& root) {
    if (within(place, root)) return true;
    if (!within(root, place)) return false;
    const bool above_this_home = this_home && within(*this_home, place) && !within(place, *this_home);
    return !(above_this_home && within(root, *this_home));
  };
  // Where the program of `first` works; none when nothing tells it.
  const auto work_folders =
      [&](const platform_processes::ProcessControlRecord& first) -> std::optional<std::vector<std::filesystem::path>> {
    const auto arguments = read_arguments ? read_arguments(first.identity) : std::nullopt;
    if (!arguments) return std::nullopt;
    auto claimed = profile_claim(ProfileArgumentStyle::chromium, *arguments).folder;
    if (!claimed) claimed = profile_claim(ProfileArgumentStyle::firefox, *arguments).folder;
    if (claimed) {
      if (!claimed->is_absolute()) return std::nullopt;
      return browser_data_folders(comparable_folder(*claimed));
    }
    // Without a profile of its own a program works in its user's folders, as its environment names them.
    const auto environment = read_environment ? read_environment(first.identity) : std::nullopt;
    if (!environment) return std::nullopt;
    std::vector<std::filesystem::path> homes;
    for (const auto name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const auto value = environment_value(*environment, name);
      if (value && std::filesystem::path(*value).is_absolute()) homes.push_back(comparable_folder(*value));
    }
    if (homes.empty()) return std::nullopt;
    return homes;
  };
  std::vector<FolderHolder> holders;
  for (const auto& process : processes) {
    if (!has_key_in(process.image_name, wanted)) continue;
    const auto& first = first_process_of_program(
        process,
        [this](std::uint32_t pid) -> const platform_processes::ProcessControlRecord* {
          const auto found =
              std::ranges::find_if(processes, [&](const auto& candidate) { return candidate.identity.pid == pid; });
          return found == processes.end() ? nullptr : &*found;
        },
        [&](const auto& parent) { return same_program(parent, process); });
    const auto works_in = work_folders(first);
    if (works_in) {
      const bool holds = std::ranges::any_of(*works_in, [&](const auto& place) {
        return std::ranges::any_of(rule_folders, [&](const auto& root) { return place_holds(place, root); });
      });
      if (!holds) continue;
    }
    // The file it runs is its name; a name read from anywhere else may be any program's.
    const bool runs_named_file = process.image_path && has_key_in(process.image_path->filename().string(), wanted);
    holders.push_back({process, works_in.has_value() && runs_named_file});
  }
  return holders;
}

bool RunningProcessIndex::runs_process_named_for(std::string_view name, std::span<const std::string> folders,
                                                 const std::optional<std::filesystem::path>& home) const {
  if (!runs_process_named(name)) return false;
  const std::string names[] = {std::string(name)};
  if (!processes_holding(names, folders, home).empty()) return true;
  const auto wanted = keys_of(name);
  return std::ranges::none_of(processes, [&](const auto& process) { return has_key_in(process.image_name, wanted); });
}

bool RunningProcessIndex::runs_executable(const std::filesystem::path& executable) const {
  return executable_paths.contains(platform_processes::host_path_key(executable));
}

bool RunningProcessIndex::runs_process_named(std::string_view name) const {
  return std::ranges::any_of(keys_of(name), [this](const std::string& key) { return name_keys.contains(key); });
}

RunningProcessIndex build_running_process_index(const platform_processes::ProcessControlSnapshot& snapshot) {
  RunningProcessIndex index;
  index.process_count = snapshot.size();
  index.processes = snapshot;
  for (const auto& process : snapshot) {
    if (process.image_path) index.executable_paths.insert(platform_processes::host_path_key(*process.image_path));
    insert_keys(process.image_name, index.name_keys);
  }
  return index;
}

std::expected<RunningProcessIndex, std::string> capture_running_process_index(
    const platform_processes::ProcessView& port, const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  auto snapshot = platform_processes::visible_process_snapshot(port);
  if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  auto index = build_running_process_index(*snapshot);
  index.read_arguments = port.arguments;
  index.read_environment = port.environment;
  return index;
}

}  // namespace quillmere::core::shared::processes
