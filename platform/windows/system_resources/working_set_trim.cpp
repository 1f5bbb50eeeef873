#include "platform/windows/system_resources/working_set_trim.h"

#include <map>
#include <set>

#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::system_resources {

namespace {

constexpr std::string_view kTarget = "quillmere_platform::system_resources::release::windows";
constexpr int kLoggedTrimFailures = 8;

error::PlatformError refused(std::string diagnostic) {
  return error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(diagnostic));
}

std::string bounded(std::string_view text) { return base::text::truncated_text(text, base::text::kLogTextLimit); }

}  // namespace

std::string normalize_release_path(std::string_view path) {
  std::string text(path);
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (auto& c : text)
    if (c == '/') c = '\\';
  return path::unicode_lower(text);
}

std::expected<void, error::PlatformError> reclaim_process_working_sets(WorkingSetApi& api,
                                                                       const ReleasePolicy& policy) {
  std::set<std::string> excluded_keys;
  for (const auto& exclusion : policy.exclusions) excluded_keys.insert(normalize_release_path(exclusion));

  // The foreground application is spared only when it is known: without it nothing is trimmed.
  if (policy.skip_foreground) {
    constexpr std::string_view kForegroundUnknown = "foreground application identity unavailable; automatic release skipped";
    const auto pid = api.foreground_process_id();
    if (pid == 0) return std::unexpected(refused(std::string(kForegroundUnknown)));
    const auto process = api.open_process(pid, false);
    if (!process) return std::unexpected(refused(std::string(kForegroundUnknown)));
    const auto path = api.image_path(*process);
    api.close(*process);
    if (!path) return std::unexpected(refused(std::string(kForegroundUnknown)));
    const auto key = normalize_release_path(*path);
    base::log::info(kTarget, "memory_release_foreground_excluded", {{"path", bounded(key)}});
    excluded_keys.insert(key);
  }

  const auto own = api.owner(api.current_process());
  if (!own) return std::unexpected(refused("memory reclamation identity is unavailable"));

  const auto started = api.now();
  const auto pids = api.process_ids();
  std::uint32_t completed = 0, excluded = 0, identity_unavailable = 0, open_failed = 0, owner_unavailable = 0,
                owner_mismatch = 0, trim_failed = 0, last_error = 0;
  bool timed_out = false;
  std::map<std::string, std::uint32_t> excluded_paths;
  for (const auto pid : pids) {
    if (api.now() - started > kTrimBudget) {
      timed_out = true;
      break;
    }
    const auto process = api.open_process(pid, true);
    if (!process) {
      ++open_failed;
      last_error = api.last_error();
      continue;
    }
    // Only the user's own processes in the program's own session are touched.
    const auto owner = api.owner(*process);
    if (!owner || owner->session_id != own->session_id || owner->user_sid != own->user_sid) {
      ++(owner ? owner_mismatch : owner_unavailable);
      api.close(*process);
      continue;
    }
    const auto path = api.image_path(*process);
    if (!excluded_keys.empty() && !path) {
      // An exclusion cannot be honoured for a process whose program is unknown.
      ++identity_unavailable;
      base::log::debug(kTarget, "memory_release_skipped",
                       {{"pid", std::to_string(pid)}, {"reason", "image_unavailable"},
                        {"code", std::to_string(api.last_error())}});
      api.close(*process);
      continue;
    }
    if (path && !excluded_keys.empty() && excluded_keys.contains(normalize_release_path(*path))) {
      ++excluded;
      ++excluded_paths[*path];
      api.close(*process);
      continue;
    }
    if (api.empty_working_set(*process)) {
      ++completed;
    } else {
      ++trim_failed;
      last_error = api.last_error();
      if (trim_failed <= kLoggedTrimFailures) {
        base::log::warn(kTarget, "memory_release_process_failed",
                        {{"stage", "trim"},
                         {"pid", std::to_string(pid)},
                         {"path", bounded(path.value_or(""))},
                         {"code", std::to_string(last_error)}});
      }
    }
    api.close(*process);
  }
  for (const auto& [path, count] : excluded_paths) {
    base::log::info(kTarget, "memory_release_excluded",
                    {{"path", bounded(path)}, {"process_count", std::to_string(count)}});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(api.now() - started).count();
  base::log::info(kTarget, "memory_native_reclaim",
                  {{"method", "working_sets"},
                   {"total", std::to_string(pids.size())},
                   {"completed", std::to_string(completed)},
                   {"excluded", std::to_string(excluded)},
                   {"identity_unavailable", std::to_string(identity_unavailable)},
                   {"open_failed", std::to_string(open_failed)},
                   {"owner_unavailable", std::to_string(owner_unavailable)},
                   {"owner_mismatch", std::to_string(owner_mismatch)},
                   {"trim_failed", std::to_string(trim_failed)},
                   {"timed_out", timed_out},
                   {"last_error", std::to_string(last_error)},
                   {"elapsed_ms", std::to_string(elapsed)}});
  if (completed == 0 && excluded == 0) return std::unexpected(refused("no working sets could be reclaimed"));
  return {};
}

}  // namespace quillmere::platform::windows::system_resources
