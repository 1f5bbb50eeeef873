#include "core/shared/processes/running_process_index.h"

#include <algorithm>

#include "platform/host/process.h"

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

// The folders a browser started for `data` works in: the folder, and for one below a ".config"
// folder the same place below ".cache" beside it, where such a browser keeps its disk caches.
std::vector<std::filesystem::path> browser_data_folders(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> folders{data};
  std::filesystem::path twin;
  bool below_config = false;
  for (const auto& part : data) {
    if (!below_config && part == ".config") {
      twin /= ".cache";
      below_config = true;
    } else {
      twin /= part;
    }
  }
  if (below_config) folders.push_back(std::move(twin));
  return folders;
}

}  // namespace

bool RunningProcessIndex::runs_process_named_for(std::string_view name, std::span<const std::string> folders) const {
  if (!runs_process_named(name)) return false;
  const auto wanted = keys_of(name);
  const auto read = [this](const platform_processes::ProcessIdentity& identity) {
    return read_arguments ? read_arguments(identity) : platform::host::process_arguments(identity);
  };
  bool recorded = false;
  for (const auto& process : processes) {
    if (!has_key_in(process.image_name, wanted)) continue;
    recorded = true;
    // The folder is named by the first process of the program in the chain of parents.
    const platform_processes::ProcessControlRecord* first = &process;
    for (int step = 0; step < kAncestryLimit && first->parent_pid != first->identity.pid; ++step) {
      const auto parent = std::ranges::find_if(
          processes, [&](const auto& candidate) { return candidate.identity.pid == first->parent_pid; });
      if (parent == processes.end() || !same_program(*parent, process)) break;
      first = &*parent;
    }
    const auto arguments = read(first->identity);
    if (!arguments) return true;
    std::optional<std::filesystem::path> data;
    for (std::size_t i = 1; i < arguments->size(); ++i) {
      const std::string_view argument = (*arguments)[i];
      if (argument.starts_with("--user-data-dir=")) data = std::filesystem::path(argument.substr(16));
    }
    if (!data || !data->is_absolute()) return true;
    // A folder reached through a link is the folder it leads to, as the rules' roots are.
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(*data, error);
    if (error) resolved = data->lexically_normal();
    for (const auto& works_in : browser_data_folders(resolved)) {
      for (const auto& folder : folders) {
        const std::filesystem::path root(folder);
        if (within(root, works_in) || within(works_in, root)) return true;
      }
    }
  }
  return !recorded;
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
    const platform_processes::ProcessControlPort& port, const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  auto snapshot = platform_processes::visible_process_snapshot(port);
  if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  return build_running_process_index(*snapshot);
}

}  // namespace quillmere::core::shared::processes
