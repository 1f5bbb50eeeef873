#include "core/system_resources/memory_summary.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/text/utf8_text.h"
#include "core/shared/processes/application_quit.h"

namespace quillmere::core::system_resources {

namespace processes = shared::processes;

std::expected<MemoryUsage, shared::error::CoreError> memory_usage_from_snapshot(
    const sources::NativeMemorySnapshot& snapshot) {
  if (snapshot.total_bytes == 0) {
    return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed,
                                                          "memory capacity is unavailable"));
  }
  MemoryUsage usage;
  usage.total_bytes = snapshot.total_bytes;
  usage.used_bytes = std::min(snapshot.used_bytes, snapshot.total_bytes);
  usage.free_bytes = std::min(snapshot.free_bytes, snapshot.total_bytes);
  usage.swap_used_bytes = snapshot.swap_used_bytes;
  const auto total = static_cast<unsigned __int128>(usage.total_bytes);
  usage.used_percent =
      static_cast<std::uint8_t>((static_cast<unsigned __int128>(usage.used_bytes) * 100 + total / 2) / total);
  return usage;
}

MemoryProcessSummary summarize_memory_applications(const std::vector<sources::ProcessMemory>& list,
                                                   std::uint32_t own_pid) {
  std::optional<std::filesystem::path> own_root;
  for (const auto& process : list) {
    if (process.pid == own_pid)
      own_root = processes::process_application_of(processes::quit_candidate_of(process)).root;
  }
  MemoryProcessSummary summary;
  std::vector<MemoryApplication> applications;
  std::map<std::string, std::size_t> by_identity;
  for (const auto& process : list) {
    const bool blank = std::all_of(process.name.begin(), process.name.end(),
                                   [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    if (process.resident_bytes == 0 || blank) {
      ++summary.omitted_process_count;
      continue;
    }
    auto found = processes::process_application_of(processes::quit_candidate_of(process));
    const auto& root = found.root;
    const bool bundle = root && root->extension() == ".app";
    auto [at, created] = by_identity.emplace(found.identity, applications.size());
    if (created) {
      MemoryApplication application;
      application.id = found.identity;
      if (bundle && root->has_stem()) {
        application.name = base::text::lossy_utf8(root->stem().native());
      } else if (found.launched && root) {
        // A process started through a launcher is named after the launcher; the program is what runs.
        application.name = base::text::lossy_utf8(root->filename().native());
      } else {
        application.name = process.name;
      }
      // Each program a shared interpreter runs is its own entry: the page tells them apart by it.
      if (!found.program_label.empty()) application.name += " " + found.program_label;
      if (root) application.icon_path = base::text::lossy_utf8(root->native());
      application.is_bundle = bundle;
      application.can_quit = processes::process_application_can_quit(found, own_root);
      applications.push_back(std::move(application));
    }
    auto& application = applications[at->second];
    application.resident_bytes =
        application.resident_bytes > std::numeric_limits<std::uint64_t>::max() - process.resident_bytes
            ? std::numeric_limits<std::uint64_t>::max()
            : application.resident_bytes + process.resident_bytes;
    ++application.process_count;
    ++summary.readable_process_count;
  }
  std::sort(applications.begin(), applications.end(), [](const MemoryApplication& a, const MemoryApplication& b) {
    if (a.resident_bytes != b.resident_bytes) return a.resident_bytes > b.resident_bytes;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  if (applications.size() > kSummaryApplications) applications.resize(kSummaryApplications);
  summary.applications = std::move(applications);
  return summary;
}

}  // namespace quillmere::core::system_resources
