#include "core/cleanup/model_stores/ai_model_candidates.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/sync/poisonable_mutex.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/execution_request.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::model_stores {

namespace fs = std::filesystem;
namespace log = base::log;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;
using platform::host::EntryStatus;

namespace {

void hash_little_endian(shared::hash::Blake3Hasher& hasher, unsigned __int128 value, std::size_t bytes) {
  std::array<std::uint8_t, 16> buffer{};
  for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(buffer.data(), bytes));
}

std::optional<std::uint64_t> ai_model_modified_ms(const EntryStatus& status) {
  if (status.modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.modified_ns / 1'000'000);
}

void take_latest(std::optional<std::uint64_t>& latest, std::optional<std::uint64_t> time) {
  if (time && (!latest || *time > *latest)) latest = time;
}

// Links, devices and pipes, and folders of another file system: never entered.
bool ai_model_entry_is_link_like(const EntryStatus& status, std::optional<std::uint64_t> parent_device) {
  if (status.is_regular_file()) return false;
  if (!status.is_directory()) return true;
  return parent_device && status.leaves_walk(*parent_device);
}

std::expected<std::string, std::string> read_link_target_text(const fs::path& path) {
  std::error_code error;
  const auto target = fs::read_symlink(path, error);
  if (error) return std::unexpected(error.message());
  return base::text::lossy_utf8(target.native());
}

std::expected<AiModelMeasurement, std::string> measure_directory_below(const fs::path& path, std::uint64_t device) {
  auto entries = list_directory_sorted(path);
  if (!entries) return std::unexpected(entries.error());
  AiModelMeasurement total;
  std::map<std::string, std::string> identities;
  for (const auto& entry : *entries) {
    auto status = platform::host::symlink_status(entry);
    if (!status) return std::unexpected(status.error().message);
    auto name = base::text::lossy_utf8(entry.filename().native());
    std::string identity;
    if (ai_model_entry_is_link_like(*status, device)) {
      auto target = read_link_target_text(entry);
      if (!target) return std::unexpected(target.error());
      auto digest = ai_model_entry_identity(entry, *status, *target);
      if (!digest) return std::unexpected(digest.error());
      identity = std::move(*digest);
      take_latest(total.modified_at_ms, ai_model_modified_ms(*status));
    } else if (status->is_directory()) {
      auto inner = measure_directory_below(entry, device);
      if (!inner) return std::unexpected(inner.error());
      total.bytes = saturating_add(total.bytes, inner->bytes);
      total.file_count = saturating_add(total.file_count, inner->file_count);
      take_latest(total.modified_at_ms, inner->modified_at_ms);
      identity = std::move(inner->identity);
    } else {
      auto digest = ai_model_entry_identity(entry, *status, std::nullopt);
      if (!digest) return std::unexpected(digest.error());
      identity = std::move(*digest);
      total.bytes = saturating_add(total.bytes, status->size);
      total.file_count = saturating_add(total.file_count, std::uint64_t{1});
      take_latest(total.modified_at_ms, ai_model_modified_ms(*status));
    }
    identities[std::move(name)] = std::move(identity);
  }
  shared::hash::Blake3Hasher hasher;
  hasher.update(kAiModelDirectoryIdentityLabel);
  for (const auto& [name, identity] : identities) {
    hash_little_endian(hasher, name.size(), 8);
    hasher.update(name);
    hasher.update(identity);
  }
  total.identity = shared::hash::to_hex(hasher.finalize());
  return total;
}

CleanupActionResult ai_model_early_result(std::string_view id, CleanupActionStatus status, CleanupReasonCode reason,
                                          std::uint64_t expected = 0, std::uint64_t failed = 1) {
  CleanupActionResult result;
  result.rule_id = std::string(id);
  result.action_kind = CleanupActionKind::delete_;
  result.status = status;
  result.reason_code = reason;
  result.bytes_expected = expected;
  result.failed_item_count = failed;
  return result;
}

bool ai_model_unchanged(const AiModelMeasurement& now, const AiModelMeasurement& before) {
  return now.bytes == before.bytes && now.file_count == before.file_count &&
         now.modified_at_ms == before.modified_at_ms && now.identity == before.identity;
}

}  // namespace

std::expected<std::string, std::string> ai_model_entry_identity(const fs::path& path, const EntryStatus& status,
                                                                const std::optional<std::string>& link_target) {
  if (status.modified_ns < 0) return std::unexpected(std::string("the modification time lies before 1970"));
  shared::hash::Blake3Hasher hasher;
  hasher.update(kAiModelEntryIdentityLabel);
  hasher.update(base::text::lossy_utf8(path.filename().native()));
  hash_little_endian(hasher, status.size, 8);
  hash_little_endian(hasher, static_cast<unsigned __int128>(status.modified_ns), 16);
  if (link_target) hasher.update(*link_target);
  return shared::hash::to_hex(hasher.finalize());
}

std::expected<AiModelMeasurement, std::string> measure_ai_model_candidate(const fs::path& path) {
  auto status = platform::host::symlink_status(path);
  if (!status) return std::unexpected(status.error().message);
  if (ai_model_entry_is_link_like(*status, std::nullopt)) return std::unexpected(std::string(kCandidateRootIsLink));
  if (status->is_directory()) return measure_directory_below(path, status->identity.device);
  auto identity = ai_model_entry_identity(path, *status, std::nullopt);
  if (!identity) return std::unexpected(identity.error());
  return AiModelMeasurement{status->size, 1, ai_model_modified_ms(*status), std::move(*identity)};
}

std::expected<std::vector<AiModelCandidate>, std::string> collect_ai_model_candidates(
    const AiModelProvider& provider, const fs::path& root, const AiModelCollectionCallbacks& callbacks) {
  if (auto linked = platform::host::ensure_path_has_no_links(root); !linked) {
    return std::unexpected(linked.error().diagnostic);
  }
  auto paths = select_ai_model_candidate_paths(provider, root);
  if (!paths) return std::unexpected(paths.error());
  std::vector<AiModelCandidate> candidates;
  for (auto& path : *paths) {
    if (callbacks.cancelled && callbacks.cancelled()) return std::unexpected(std::string("cancelled"));
    if (callbacks.measuring) callbacks.measuring(path);
    auto measured = measure_ai_model_candidate(path);
    if (!measured) return std::unexpected(measured.error());
    if (callbacks.measured) callbacks.measured(path, measured->bytes, measured->file_count);
    if (measured->bytes == 0 && measured->file_count == 0) continue;
    candidates.push_back({std::move(path), std::move(*measured)});
  }
  return candidates;
}

void remember_ai_model_candidates(AiModelCandidateMemory& memory, std::string_view cleaner_id,
                                  std::optional<RememberedAiModelStore> store) {
  base::sync::PoisonableMutex::Lock lock(memory.mutex);
  if (!lock.usable()) return;
  if (store) {
    memory.stores.insert_or_assign(std::string(cleaner_id), std::move(*store));
  } else if (const auto found = memory.stores.find(cleaner_id); found != memory.stores.end()) {
    memory.stores.erase(found);
  }
}

std::optional<RememberedAiModelStore> remembered_ai_model_candidates(AiModelCandidateMemory& memory,
                                                                     std::string_view cleaner_id) {
  base::sync::PoisonableMutex::Lock lock(memory.mutex);
  if (!lock.usable()) return std::nullopt;
  const auto found = memory.stores.find(cleaner_id);
  if (found == memory.stores.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> running_ai_model_processes(const AiModelProvider& provider,
                                                    const shared::processes::RunningProcessIndex& index) {
  std::vector<std::string> running;
  for (const auto name : provider.process_names) {
    if (index.runs_process_named(name)) running.emplace_back(name);
  }
  return running;
}

std::expected<fs::path, std::string> validate_ai_model_store_root(const fs::path& root,
                                                                  const CleanupExclusionPolicy& exclusions) {
  auto canonical = validate_external_cleaner_root(root, exclusions);
  if (!canonical) return std::unexpected(std::move(canonical.error().diagnostic));
  const auto owned = platform::host::entry_owned_by_current_user(*canonical);
  if (!owned) return std::unexpected(owned.error().message);
  if (!*owned) return std::unexpected(std::string("the store folder belongs to another user"));
  return std::move(*canonical);
}

AiModelProcessCapture ai_model_process_capture(platform::system_resources::ProcessView processes) {
  return [processes = std::move(processes)] { return shared::processes::capture_running_process_index(processes, {}); };
}

CleanupActionResult execute_ai_model_storage_cleaner(AiModelCandidateMemory& memory, std::string_view cleaner_id,
                                                     const CleanerExecutionContext& context,
                                                     const AiModelProcessCapture& capture_processes) {
  const auto* provider = find_ai_model_provider(cleaner_id);
  if (provider == nullptr) {
    return ai_model_early_result(cleaner_id, CleanupActionStatus::failed, CleanupReasonCode::cleanerUnavailable);
  }
  const auto remembered = remembered_ai_model_candidates(memory, cleaner_id);
  if (!remembered) {
    return ai_model_early_result(cleaner_id, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed);
  }
  if (context.selection != nullptr) {
    std::vector<std::string> paths;
    for (const auto& candidate : remembered->candidates) paths.push_back(candidate.path.native());
    if (!ensure_selected_sources_available(*context.selection, paths)) {
      return ai_model_early_result(cleaner_id, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed);
    }
  }
  std::vector<const AiModelCandidate*> selected;
  std::uint64_t expected = 0;
  for (const auto& candidate : remembered->candidates) {
    if (context.selection != nullptr && !cleanup_source_selected(*context.selection, candidate.path.native())) {
      continue;
    }
    selected.push_back(&candidate);
    expected = saturating_add(expected, candidate.measurement.bytes);
  }
  if (!selected.empty()) {
    // The root may have come from the environment; it is checked again now, not trusted from the preview.
    auto root = validate_ai_model_store_root(remembered->root, context.exclusions);
    if (!root || !shared::paths::platform_paths_equal(*root, remembered->root)) {
      log::warn(kAiModelStorageLogTarget, "ai_model_root_refused",
                {{"provider_id", cleaner_id},
                 {"root", shared::paths::bounded_display_path(remembered->root)},
                 {"error", root ? std::string("the store root moved") : root.error()}});
      return ai_model_early_result(cleaner_id, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed,
                                   expected);
    }
  }
  if (!provider->process_names.empty()) {
    auto index = capture_processes ? capture_processes()
                                   : std::expected<shared::processes::RunningProcessIndex, std::string>(
                                         std::unexpected(std::string("no process capture")));
    if (!index) {
      return ai_model_early_result(cleaner_id, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed,
                                   expected);
    }
    auto running = running_ai_model_processes(*provider, *index);
    if (!running.empty()) {
      auto result = ai_model_early_result(cleaner_id, CleanupActionStatus::blocked, CleanupReasonCode::runningProcesses,
                                          expected, selected.size());
      result.running_processes = std::move(running);
      return result;
    }
  }

  std::uint64_t released = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  std::set<std::string> deleted;
  for (const auto* candidate : selected) {
    if (context.cancelled && context.cancelled()) {
      failed = saturating_add(failed, std::uint64_t{1});
      break;
    }
    auto target = pd::inspect_permanent_delete_target(candidate->path, context.deleter);
    if (!target) {
      failed = saturating_add(failed, std::uint64_t{1});
      continue;
    }
    if (!platform::host::ensure_path_has_no_links(candidate->path)) {
      failed = saturating_add(failed, std::uint64_t{1});
      continue;
    }
    auto now = measure_ai_model_candidate(candidate->path);
    if (!now || !ai_model_unchanged(*now, candidate->measurement)) {
      failed = saturating_add(failed, std::uint64_t{1});
      continue;
    }
    const auto& measurement = candidate->measurement;
    if (context.dry_run) {
      affected = saturating_add(affected, measurement.file_count);
      continue;
    }
    auto removed =
        pd::permanently_delete_item(std::move(*target), measurement.bytes, measurement.file_count, context.deleter);
    if (removed) {
      released = saturating_add(released, measurement.bytes);
      affected = saturating_add(affected, measurement.file_count);
      deleted.insert(shared::paths::platform_normalize_path(candidate->path));
      if (context.report_item) context.report_item(candidate->path.native(), measurement.file_count, measurement.bytes);
      continue;
    }
    const auto& error = removed.error();
    released = saturating_add(released, error.removed_bytes);
    affected = saturating_add(affected, error.removed_files);
    log::warn(kAiModelStorageLogTarget, "ai_model_permanent_delete_failed",
              {{"provider_id", cleaner_id},
               {"path", shared::paths::bounded_display_path(candidate->path)},
               {"partial", error.partial},
               {"released_bytes", error.removed_bytes},
               {"affected_item_count", error.removed_files},
               {"error", error.message}});
    failed = saturating_add(failed, std::uint64_t{1});
  }
  if (!deleted.empty()) {
    auto kept = *remembered;
    std::erase_if(kept.candidates, [&](const AiModelCandidate& candidate) {
      return deleted.contains(shared::paths::platform_normalize_path(candidate.path));
    });
    remember_ai_model_candidates(memory, cleaner_id, std::move(kept));
  }

  CleanupActionResult result;
  result.rule_id = std::string(cleaner_id);
  result.action_kind = CleanupActionKind::delete_;
  result.bytes_expected = expected;
  result.released_bytes = released;
  result.affected_item_count = affected;
  result.failed_item_count = failed;
  if (failed == 0) {
    result.status = context.dry_run ? CleanupActionStatus::previewed : CleanupActionStatus::completed;
  } else {
    result.status = released > 0 ? CleanupActionStatus::partial : CleanupActionStatus::failed;
    result.reason_code = CleanupReasonCode::itemsSkipped;
  }
  return result;
}

}  // namespace quillmere::core::cleanup::model_stores
