#include "platform/linux/processes/process_control_records.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/error/bounded_text.h"
#include "platform/linux/processes/held_files.h"
#include "platform/linux/processes/proc_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::system_resources {
namespace {

namespace fs = std::filesystem;
using error::PlatformError;
using linux::processes::ProcProcess;

constexpr std::string_view kLogTarget = "quillmere_platform::process_control";
// Processes started outside any login (services of the user's service manager among them) carry no
// session; they are not told apart from ours.
constexpr std::uint32_t kNoLoginSession = 4294967295u;

struct TargetKeys {
  std::set<std::string> path_keys;
  std::set<std::string> name_keys;
  std::set<std::string> path_name_keys;
};

TargetKeys keys_of(const ProcessCloseTarget& target) {
  TargetKeys keys;
  for (const auto& path : target.paths) {
    keys.path_keys.insert(host_path_key(path));
    // A process reports the file it runs with every link resolved; a target may name it through one.
    std::error_code error;
    if (auto canonical = fs::canonical(path, error); !error) keys.path_keys.insert(host_path_key(canonical));
  }
  extend_process_name_keys_from_names(target.image_names, keys.name_keys);
  extend_process_name_keys_from_paths(target.paths, keys.path_name_keys);
  return keys;
}

bool has_key_in(const std::string& name, const std::set<std::string>& keys) {
  for (const auto& key : process_image_name_keys(name)) {
    if (keys.contains(key)) return true;
  }
  return false;
}

bool matches_identity(const ProcessCloseTarget& target, const ProcessControlRecord& process) {
  return std::find(target.identities.begin(), target.identities.end(), process.identity) != target.identities.end();
}

bool is_close_target_process(const ProcessCloseTarget& target, const TargetKeys& keys,
                             const ProcessControlRecord& process, std::uint32_t current_pid) {
  if (process.identity.pid == current_pid || process.owner_class == ProcessOwnerClass::ForeignUser) return false;
  if (matches_identity(target, process)) return true;
  if (!keys.path_keys.empty()) {
    if (process.image_path) return keys.path_keys.contains(host_path_key(*process.image_path));
    return has_key_in(process.image_name, keys.path_name_keys);
  }
  return has_key_in(process.image_name, keys.name_keys);
}

bool same_process(const ProcessControlRecord& a, const ProcessControlRecord& b) {
  return a.identity.pid == b.identity.pid;
}

// Everything that must hold before a process may be signalled; the reason when it does not.
std::optional<ProcessCloseAttempt> refusal_before_attempt(const ProcessCloseTarget& target, const TargetKeys& keys,
                                                          const ProcessControlRecord& process) {
  using Status = ProcessCloseAttemptStatus;
  switch (process.owner_class) {
    case ProcessOwnerClass::CurrentSession:
      break;
    case ProcessOwnerClass::SameUserOtherSession:
      return ProcessCloseAttempt{Status::NotAttempted, 0, "same_user_other_session"};
    case ProcessOwnerClass::ForeignUser:
      return ProcessCloseAttempt{Status::NotAttempted, 0, "foreign_user"};
    case ProcessOwnerClass::UnknownOwner:
      return ProcessCloseAttempt{Status::NotAttempted, process.owner_native_code,
                                 process.owner_reason.empty() ? "process_owner_unavailable" : process.owner_reason};
  }
  const bool by_identity = matches_identity(target, process);
  if (!by_identity && !keys.path_keys.empty()) {
    if (!process.image_path) {
      return ProcessCloseAttempt{Status::NotAttempted, process.image_native_code,
                                 process.image_reason.empty() ? "process_image_unavailable" : process.image_reason};
    }
    if (!keys.path_keys.contains(host_path_key(*process.image_path))) {
      return ProcessCloseAttempt{Status::NotAttempted, 0, "target_path_mismatch"};
    }
  }
  // A name can be shared by any program, and a SIGTERM ends most programs as surely as a SIGKILL:
  // signalling a process needs proof that it is the application, its path or its exact identity.
  if (!by_identity && keys.path_keys.empty()) {
    return ProcessCloseAttempt{Status::NotAttempted, 0, "target_identity_insufficient"};
  }
  // Last, so that nothing stands between this and the signal but the check of its start.
  if (target.still_matches && !target.still_matches(process.identity)) {
    return ProcessCloseAttempt{Status::NotAttempted, 0, "process_identity_changed"};
  }
  return std::nullopt;
}

void attempt_close(const ProcessCloseTarget& target, const TargetKeys& keys, const ProcessControlRecord& process,
                   ProcessCloseMode mode, const ProcessView& port, ProcessAttemptTable& attempts) {
  if (attempts.contains(process.identity.pid)) return;
  auto refusal = refusal_before_attempt(target, keys, process);
  attempts.emplace(process.identity.pid, refusal ? std::move(*refusal) : port.request_close(process, mode));
}

std::string native_error_message(std::uint32_t code) {
  return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) + ")";
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

std::string_view mode_name(ProcessCloseMode mode) { return mode == ProcessCloseMode::Force ? "force" : "graceful"; }

// The one text each remaining process is counted under in the pending and incomplete lines.
std::string remaining_reason(const ProcessAttemptTable& attempts, std::uint32_t pid) {
  const auto found = attempts.find(pid);
  if (found == attempts.end()) return "not_attempted_before_deadline";
  switch (found->second.status) {
    case ProcessCloseAttemptStatus::Requested:
      return "request_accepted_process_remained";
    case ProcessCloseAttemptStatus::Failed:
      return found->second.reason + ":" + std::to_string(found->second.native_code);
    case ProcessCloseAttemptStatus::NotAttempted:
      break;
  }
  return found->second.reason;
}

void log_close_outcome(const std::vector<ProcessCloseTarget>& targets, const std::vector<ProcessTargetCheck>& checks,
                       const std::vector<ProcessCloseTargetResult>& results, const ProcessControlSnapshot& last,
                       const ProcessAttemptTable& attempts, ProcessCloseMode mode, std::uint32_t current_pid,
                       std::chrono::milliseconds elapsed) {
  const auto remaining = collect_remaining_processes_by_id(targets, checks, last, current_pid);
  std::uint64_t matched = 0;
  std::uint64_t requested = 0;
  for (const auto& result : results) {
    if (!result) continue;
    matched += result->matched_process_count;
    requested += result->requested_process_count;
  }
  base::log::info(kLogTarget, "windows_application_close_finished",
                  {{"mode", std::string(mode_name(mode))},
                   {"target_count", std::to_string(targets.size())},
                   {"matched_process_count", std::to_string(matched)},
                   {"requested_process_count", std::to_string(requested)},
                   {"remaining_process_count", std::to_string(remaining.size())},
                   {"remaining_process_names",
                    platform::error::bounded_message_text(join(remaining_process_name_list(remaining), ","))},
                   {"elapsed_ms", std::to_string(elapsed.count())}});
  if (remaining.empty()) return;

  std::map<std::uint32_t, std::string> native_errors;
  std::map<std::string, std::uint64_t> reasons;
  std::uint64_t current_session = 0;
  std::uint64_t other_session = 0;
  std::uint64_t unknown_owner = 0;
  for (const auto& [pid, process] : remaining) {
    ++reasons[remaining_reason(attempts, pid)];
    if (const auto found = attempts.find(pid); found != attempts.end() &&
                                               found->second.status == ProcessCloseAttemptStatus::Failed &&
                                               found->second.native_code != 0) {
      native_errors.emplace(found->second.native_code, native_error_message(found->second.native_code));
    }
    current_session += process.owner_class == ProcessOwnerClass::CurrentSession;
    other_session += process.owner_class == ProcessOwnerClass::SameUserOtherSession;
    unknown_owner += process.owner_class == ProcessOwnerClass::UnknownOwner;
  }
  std::vector<std::string> reason_texts;
  for (const auto& [reason, count] : reasons) reason_texts.push_back(reason + "=" + std::to_string(count));
  base::log::warn(
      kLogTarget,
      mode == ProcessCloseMode::Force ? "windows_application_close_incomplete" : "windows_application_close_pending",
      {{"mode", std::string(mode_name(mode))},
       {"remaining_process_count", std::to_string(remaining.size())},
       {"remaining_current_session_count", std::to_string(current_session)},
       {"remaining_same_user_other_session_count", std::to_string(other_session)},
       {"remaining_unknown_owner_count", std::to_string(unknown_owner)},
       {"remaining_reasons", platform::error::bounded_message_text(join(reason_texts, ";"))},
       {"native_error_details",
        platform::error::bounded_message_text(join(format_native_error_details(native_errors), ";"))}});
}

}  // namespace

ProcessControlSnapshot process_control_records_from(const std::vector<ProcProcess>& processes, std::uint32_t own_uid,
                                                    std::optional<std::uint32_t> own_session) {
  ProcessControlSnapshot snapshot;
  snapshot.reserve(processes.size());
  for (const auto& process : processes) {
    if (process.identity.pid == 0 || process.name.empty()) continue;
    ProcessControlRecord record;
    record.identity = process.identity;
    record.parent_pid = process.parent_pid;
    record.image_name = process.name;
    record.image_path = process.executable_path;
    record.owner_uid = process.uid;
    record.login_session = process.login_session;
    if (!process.executable_path) {
      record.image_native_code = static_cast<std::uint32_t>(process.executable_error);
      // Refused access (a process that made itself non-dumpable, as key agents do) is the process
      // not opening to us; anything else is a failed reading of the file it runs.
      const bool refused = process.executable_error == EACCES || process.executable_error == EPERM;
      record.image_reason = refused ? "open_process_identity" : "query_process_image";
    }
    if (!process.uid) {
      record.owner_class = ProcessOwnerClass::UnknownOwner;
      record.owner_reason = "process_owner_unavailable";
    } else if (*process.uid != own_uid) {
      record.owner_class = ProcessOwnerClass::ForeignUser;
    } else if (own_session && process.login_session && *own_session != kNoLoginSession &&
               *process.login_session != kNoLoginSession && *own_session != *process.login_session) {
      record.owner_class = ProcessOwnerClass::SameUserOtherSession;
    } else {
      record.owner_class = ProcessOwnerClass::CurrentSession;
    }
    snapshot.push_back(std::move(record));
  }
  return snapshot;
}

std::expected<ProcessControlSnapshot, PlatformError> capture_process_control_snapshot() {
  auto processes = linux::processes::read_proc_processes();
  if (!processes) return std::unexpected(processes.error());
  std::optional<std::uint32_t> own_session;
  if (const auto self = linux::processes::read_proc_process(static_cast<std::uint32_t>(::getpid()))) {
    own_session = self->login_session;
  }
  return process_control_records_from(*processes, static_cast<std::uint32_t>(::getuid()), own_session);
}

namespace {

std::expected<ProcessControlSnapshot, PlatformError> without_other_users(
    std::expected<ProcessControlSnapshot, PlatformError> snapshot) {
  if (!snapshot) return snapshot;
  std::erase_if(*snapshot, [](const auto& record) { return record.owner_class == ProcessOwnerClass::ForeignUser; });
  return snapshot;
}

}  // namespace

std::expected<ProcessControlSnapshot, PlatformError> platform_process_control_snapshot() {
  return without_other_users(capture_process_control_snapshot());
}

std::expected<ProcessControlSnapshot, PlatformError> visible_process_snapshot(const ProcessView& view) {
  return without_other_users(view.capture_snapshot());
}

std::expected<std::vector<host::FileIdentity>, PlatformError> files_in_use(const ProcessView& view) {
  auto seen = visible_process_snapshot(view);
  if (!seen) return std::unexpected(seen.error());
  std::vector<host::FileIdentity> files;
  if (!view.held_files) return files;
  for (const auto& process : *seen) {
    if (process.identity.pid == view.current_pid) continue;
    if (process.owner_class != ProcessOwnerClass::CurrentSession &&
        process.owner_class != ProcessOwnerClass::SameUserOtherSession) {
      continue;
    }
    if (auto held = view.held_files(process.identity)) files.insert(files.end(), held->begin(), held->end());
  }
  const auto order = [](const host::FileIdentity& a, const host::FileIdentity& b) {
    return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
  };
  std::sort(files.begin(), files.end(), order);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::optional<std::vector<std::string>> process_arguments(const ProcessView& view, const ProcessIdentity& identity) {
  return view.arguments(identity);
}

std::expected<std::vector<std::string>, PlatformError> platform_capture_process_snapshot_cancellable(
    const std::function<bool()>& cancelled) {
  const auto failed = [](std::string text) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(text)));
  };
  if (cancelled && cancelled()) return failed("process snapshot cancelled");
  const auto snapshot = platform_process_control_snapshot();
  if (!snapshot) return failed(snapshot.error().diagnostic);
  std::vector<std::string> names;
  names.reserve(snapshot->size());
  for (const auto& process : *snapshot) names.push_back(process.image_name);
  return names;
}

std::expected<std::vector<std::string>, PlatformError> platform_capture_process_snapshot() {
  return platform_capture_process_snapshot_cancellable({});
}

std::vector<std::string> process_image_name_keys(std::string_view name) {
  // The last component under either separator: names may come as Windows or host paths.
  const auto slash = name.find_last_of("/\\");
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (component == "." || component == "..") component = {};
  std::string key = windows::path::unicode_lower(component);
  std::vector<std::string> keys{key};
  if (key.size() >= 4 && key.ends_with(".exe")) keys.push_back(key.substr(0, key.size() - 4));
  return keys;
}

void extend_process_name_keys_from_names(const std::vector<std::string>& image_names, std::set<std::string>& keys) {
  for (const auto& name : image_names) {
    for (auto& key : process_image_name_keys(name)) keys.insert(std::move(key));
  }
}

void extend_process_name_keys_from_paths(const std::vector<fs::path>& paths, std::set<std::string>& keys) {
  for (const auto& path : paths) {
    const auto file_name = path.filename();
    if (file_name.empty() || file_name == "." || file_name == "..") continue;
    for (auto& key : process_image_name_keys(base::text::lossy_utf8(file_name.native()))) {
      keys.insert(std::move(key));
    }
  }
}

std::string host_path_key(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

ProcessControlSnapshot select_close_target_processes(const ProcessCloseTarget& target,
                                                     const ProcessControlSnapshot& snapshot,
                                                     std::uint32_t current_pid) {
  const auto keys = keys_of(target);
  ProcessControlSnapshot selected;
  for (const auto& process : snapshot) {
    if (is_close_target_process(target, keys, process, current_pid)) selected.push_back(process);
  }
  return selected;
}

std::vector<ProcessTargetCheck> describe_process_target_failure(const std::vector<ProcessCloseTarget>& targets) {
  std::vector<ProcessTargetCheck> checks;
  checks.reserve(targets.size());
  for (const auto& target : targets) {
    if (target.image_names.empty() && target.paths.empty() && target.identities.empty()) {
      checks.emplace_back(error::make_platform_error(error::PlatformErrorCode::OperationFailed,
                                                     "application process target contains no identity"));
    } else {
      checks.emplace_back(std::nullopt);
    }
  }
  return checks;
}

std::vector<ProcessCloseTargetResult> collect_process_control_target_results(
    const std::vector<ProcessTargetCheck>& checks) {
  std::vector<ProcessCloseTargetResult> results;
  for (const auto& check : checks) {
    if (check) results.emplace_back(std::unexpected(*check));
  }
  return results;
}

std::vector<ProcessControlSnapshot> select_matched_processes_per_target(const std::vector<ProcessCloseTarget>& targets,
                                                                        const std::vector<ProcessTargetCheck>& checks,
                                                                        const ProcessControlSnapshot& snapshot,
                                                                        std::uint32_t current_pid) {
  std::vector<ProcessControlSnapshot> matched(targets.size());
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (!checks[index]) matched[index] = select_close_target_processes(targets[index], snapshot, current_pid);
  }
  return matched;
}

std::vector<ProcessCloseTargetResult> snapshot_failure_target_results(const std::vector<ProcessTargetCheck>& checks,
                                                                      const PlatformError& capture_error) {
  std::vector<ProcessCloseTargetResult> results;
  results.reserve(checks.size());
  for (const auto& check : checks) results.emplace_back(std::unexpected(check ? *check : capture_error));
  return results;
}

std::map<std::uint32_t, ProcessControlRecord> collect_remaining_processes_by_id(
    const std::vector<ProcessCloseTarget>& targets, const std::vector<ProcessTargetCheck>& checks,
    const ProcessControlSnapshot& snapshot, std::uint32_t current_pid) {
  std::vector<ProcessControlRecord> pairs;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (checks[index]) continue;
    auto selected = select_close_target_processes(targets[index], snapshot, current_pid);
    pairs.insert(pairs.end(), selected.begin(), selected.end());
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.identity.pid < b.identity.pid; });
  std::map<std::uint32_t, ProcessControlRecord> remaining;
  for (auto& process : pairs) remaining.insert_or_assign(process.identity.pid, std::move(process));
  return remaining;
}

std::vector<std::string> remaining_process_name_list(const std::map<std::uint32_t, ProcessControlRecord>& remaining) {
  std::set<std::string> names;
  for (const auto& [pid, process] : remaining) names.insert(process.image_name);
  return {names.begin(), names.end()};
}

std::vector<std::string> format_native_error_details(const std::map<std::uint32_t, std::string>& native_errors) {
  std::vector<std::string> details;
  for (const auto& [code, message] : native_errors) details.push_back(std::to_string(code) + "=" + message);
  return details;
}

std::vector<ProcessCloseTargetResult> build_final_target_results(const std::vector<ProcessCloseTarget>& targets,
                                                                 const std::vector<ProcessTargetCheck>& checks,
                                                                 const std::vector<ProcessControlSnapshot>& matched,
                                                                 const ProcessControlSnapshot& last_snapshot,
                                                                 const ProcessAttemptTable& attempts,
                                                                 std::uint32_t current_pid) {
  std::vector<ProcessCloseTargetResult> results;
  results.reserve(targets.size());
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (checks[index]) {
      results.emplace_back(std::unexpected(*checks[index]));
      continue;
    }
    CompletedProcessClose completed;
    std::set<std::string> names;
    for (const auto& process : select_close_target_processes(targets[index], last_snapshot, current_pid)) {
      names.insert(process.image_name);
    }
    completed.remaining_process_names.assign(names.begin(), names.end());
    completed.matched_process_count = matched[index].size();
    for (const auto& process : matched[index]) {
      const auto found = attempts.find(process.identity.pid);
      completed.requested_process_count +=
          found != attempts.end() && found->second.status == ProcessCloseAttemptStatus::Requested;
    }
    results.emplace_back(std::move(completed));
  }
  return results;
}

ProcessView host_process_control_port(const host::Clock& clock) {
  ProcessView port(clock);
  port.capture_snapshot = [] { return capture_process_control_snapshot(); };
  port.request_close = [](const ProcessControlRecord& process, ProcessCloseMode mode) {
    using linux::processes::SignalOutcome;
    // The process is known again as the snapshot saw it: the same file, session and user. A graceful
    // close is a request the process answers itself; one that ignores SIGTERM has nothing that
    // receives it, and is not asked.
    const linux::processes::SignalExpectations expected{process.image_path, process.login_session, process.owner_uid,
                                                        mode == ProcessCloseMode::Graceful};
    const auto result = linux::processes::signal_process(process.identity,
                                                         mode == ProcessCloseMode::Force ? SIGKILL : SIGTERM, expected);
    const auto code = static_cast<std::uint32_t>(result.native_code);
    const auto failed = [code](std::string reason) {
      return ProcessCloseAttempt{ProcessCloseAttemptStatus::Failed, code, std::move(reason)};
    };
    switch (result.outcome) {
      case SignalOutcome::Sent:
        return ProcessCloseAttempt{ProcessCloseAttemptStatus::Requested, 0, {}};
      case SignalOutcome::Gone:
        return failed("open_process");
      case SignalOutcome::IdentityChanged:
        return failed("process_identity_changed");
      case SignalOutcome::ExecutableUnreadable:
        return failed("query_process_image");
      case SignalOutcome::SessionChanged:
        return failed("process_session_changed");
      case SignalOutcome::OwnerChanged:
        return failed("process_owner_changed");
      case SignalOutcome::Ended:
        return failed("invalid_process");
      case SignalOutcome::Ignored:
        return ProcessCloseAttempt{ProcessCloseAttemptStatus::NotAttempted, 0, "top_level_window_unavailable"};
      case SignalOutcome::Failed:
        break;
    }
    return failed(mode == ProcessCloseMode::Force ? "terminate_process" : "request_close");
  };
  port.arguments = [](const ProcessIdentity& identity) { return host::process_arguments(identity); };
  port.environment = [](const ProcessIdentity& identity) { return host::process_environment(identity); };
  port.still_runs = [](const ProcessIdentity& identity) -> std::optional<std::string> {
    const auto running = host::running_process(identity.pid);
    if (!running || running->identity.start_time != identity.start_time) return std::nullopt;
    return running->executable;
  };
  port.held_files = [](const ProcessIdentity& identity) -> std::optional<std::vector<host::FileIdentity>> {
    const auto folder = std::filesystem::path("/proc") / std::to_string(identity.pid);
    const auto same = [&] {
      const auto stat = linux::processes::read_small_file(folder / "stat");
      const auto parsed = stat ? linux::processes::parse_proc_stat(*stat) : std::nullopt;
      return parsed && parsed->start_time == identity.start_time;
    };
    // Read between two looks at its start, so that a recycled id lends no other process's files.
    if (!same()) return std::nullopt;
    auto held = linux::processes::files_held_by_process(folder);
    if (!held || !same()) return std::nullopt;
    return held;
  };
  port.current_pid = static_cast<std::uint32_t>(::getpid());
  return port;
}

std::vector<ProcessCloseTargetResult> close_application_processes(const std::vector<ProcessCloseTarget>& targets,
                                                                  ProcessCloseMode mode, const ProcessView& port,
                                                                  const ProcessCloseTimings& timings) {
  if (targets.empty()) return {};
  const auto checks = describe_process_target_failure(targets);
  if (std::all_of(checks.begin(), checks.end(), [](const auto& check) { return check.has_value(); })) {
    return collect_process_control_target_results(checks);
  }
  std::vector<TargetKeys> keys;
  for (const auto& target : targets) keys.push_back(keys_of(target));

  const auto started = port.clock().now();
  auto snapshot = port.capture_snapshot();
  if (!snapshot) return snapshot_failure_target_results(checks, snapshot.error());
  auto matched = select_matched_processes_per_target(targets, checks, *snapshot, port.current_pid);
  ProcessAttemptTable attempts;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    for (const auto& process : matched[index])
      attempt_close(targets[index], keys[index], process, mode, port, attempts);
  }

  const auto deadline =
      started + (mode == ProcessCloseMode::Force ? timings.force_deadline : timings.graceful_deadline);
  auto last_seen = started;
  ProcessControlSnapshot last = std::move(*snapshot);
  while (port.clock().now() < deadline) {
    port.clock().pause(timings.poll_interval);
    auto next = port.capture_snapshot();
    if (!next) return snapshot_failure_target_results(checks, next.error());
    last = std::move(*next);
    bool seen = false;
    for (std::size_t index = 0; index < targets.size(); ++index) {
      if (checks[index]) continue;
      const auto selected = select_close_target_processes(targets[index], last, port.current_pid);
      seen = seen || !selected.empty();
      if (mode != ProcessCloseMode::Force) continue;
      // Force mode also ends processes of the application that started while it was being closed.
      for (const auto& process : selected) {
        const bool known = std::any_of(matched[index].begin(), matched[index].end(),
                                       [&](const auto& other) { return same_process(other, process); });
        if (known) continue;
        matched[index].push_back(process);
        attempt_close(targets[index], keys[index], process, mode, port, attempts);
      }
    }
    const auto now = port.clock().now();
    if (seen) {
      last_seen = now;
    } else if (now - last_seen >= timings.settle) {
      break;
    }
  }

  auto results = build_final_target_results(targets, checks, matched, last, attempts, port.current_pid);
  log_close_outcome(targets, checks, results, last, attempts, mode, port.current_pid,
                    std::chrono::duration_cast<std::chrono::milliseconds>(port.clock().now() - started));
  return results;
}

namespace {

std::expected<ApplicationQuitStatus, PlatformError> close_one_target(const ProcessCloseTarget& target,
                                                                     const ProcessView& port,
                                                                     const ProcessCloseTimings& timings) {
  const auto results = close_application_processes({target}, ProcessCloseMode::Graceful, port, timings);
  if (results.size() != 1) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::OperationFailed,
                                                      "application close returned no result for its target"));
  }
  if (!results.front()) return std::unexpected(results.front().error());
  if (results.front()->requested_process_count > 0) return ApplicationQuitStatus::Requested;
  if (results.front()->matched_process_count == 0) return ApplicationQuitStatus::Unavailable;
  return ApplicationQuitStatus::Unsupported;
}

}  // namespace

std::expected<ApplicationQuitStatus, PlatformError> close_application_processes_exactly(
    const std::vector<ProcessIdentity>& identities, const ProcessStillMatches& still_matches,
    const ProcessView& port, const ProcessCloseTimings& timings) {
  if (identities.empty()) return ApplicationQuitStatus::Unavailable;
  return close_one_target(ProcessCloseTarget{{}, {}, identities, still_matches}, port, timings);
}

}  // namespace quillmere::platform::system_resources
