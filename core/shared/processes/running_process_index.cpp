#include "core/shared/processes/running_process_index.h"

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

}  // namespace

bool RunningProcessIndex::runs_executable(const std::filesystem::path& executable) const {
  return executable_paths.contains(platform_processes::host_path_key(executable));
}

bool RunningProcessIndex::runs_process_named(std::string_view name) const {
  std::set<std::string> keys;
  const auto separator = name.find_last_of("/\\");
  insert_keys(separator == std::string_view::npos ? name : name.substr(separator + 1), keys);
  for (const auto& key : keys) {
    if (!key.empty() && name_keys.contains(key)) return true;
  }
  return false;
}

RunningProcessIndex build_running_process_index(const platform_processes::ProcessControlSnapshot& snapshot) {
  RunningProcessIndex index;
  index.process_count = snapshot.size();
  for (const auto& process : snapshot) {
    if (process.image_path) index.executable_paths.insert(platform_processes::host_path_key(*process.image_path));
    insert_keys(process.image_name, index.name_keys);
  }
  return index;
}

std::expected<RunningProcessIndex, std::string> capture_running_process_index(const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  auto snapshot = platform_processes::platform_process_control_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
  if (cancelled && cancelled()) return std::unexpected("running process capture cancelled");
  return build_running_process_index(*snapshot);
}

std::expected<RunningProcessIndex, std::string> capture_running_process_index_uncancellable() {
  return capture_running_process_index({});
}

}  // namespace quillmere::core::shared::processes
