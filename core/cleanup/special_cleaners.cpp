#include "core/cleanup/special_cleaners.h"

#include <algorithm>
#include <atomic>

#include "base/numeric/saturating.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/cleanup/codex_archived_sessions.h"
#include "core/cleanup/command_cleaners.h"
#include "core/cleanup/dropbox_cache.h"
#include "core/cleanup/rules/root_validation.h"
#include "core/cleanup/special_cleaner_registrations.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/cleanup/custom_directory.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup {

using base::numeric::saturating_add;

void SpecialCleanerRegistry::add(std::shared_ptr<const SpecialCleaner> cleaner) {
  if (!cleaner) return;
  const std::scoped_lock lock(mutex_);
  const auto id = cleaner->id();
  // One cleaner per id: a second registration replaces the first in place.
  for (auto& existing : cleaners_) {
    if (existing->id() == id) {
      existing = std::move(cleaner);
      return;
    }
  }
  cleaners_.push_back(std::move(cleaner));
}

std::vector<std::shared_ptr<const SpecialCleaner>> SpecialCleanerRegistry::cleaners() const {
  const std::scoped_lock lock(mutex_);
  return cleaners_;
}

std::shared_ptr<const SpecialCleaner> SpecialCleanerRegistry::find(std::string_view id) const {
  const std::scoped_lock lock(mutex_);
  for (const auto& cleaner : cleaners_) {
    if (cleaner->id() == id) return cleaner;
  }
  return nullptr;
}

std::uint64_t SpecialCleanerRegistry::target_count() const {
  const std::scoped_lock lock(mutex_);
  return cleaners_.size();
}

SpecialCleanerRegistry& process_special_cleaner_registry() {
  static SpecialCleanerRegistry registry;
  static std::once_flag built_in_cleaners_added;
  std::call_once(built_in_cleaners_added, [] {
    cleaners::register_command_cleaners(registry);
    registry.add(cleaners::make_codex_archived_sessions_cleaner({}));
    registry.add(cleaners::make_dropbox_cache_cleaner(cleaners::host_dropbox_cache_environment()));
    model_stores::register_ai_model_storage_cleaners(registry);
    toolchains::register_rust_toolchains_cleaner(registry);
    windows_system::register_windows_system_cleaners(registry, windows_system::helper_elevated_disk_cleanup());
    project_artifacts::register_host_project_artifact_cleaners(registry);
  });
  return registry;
}

std::uint64_t next_special_cleaner_run_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

CleanupRuleScanResult limited_cleaner_record(std::string id, CleanupCategory category) {
  CleanupRuleScanResult record;
  record.rule_id = std::move(id);
  record.category = category;
  record.group = cleanup_group_of(category);
  record.risk = CleanupRisk::recoverable;
  record.available = true;
  record.status = ScanItemStatus::limited;
  return record;
}

std::expected<std::filesystem::path, std::string> validate_external_cleaner_root(
    const std::filesystem::path& root, const CleanupExclusionPolicy& exclusions) {
  if (!root.is_absolute()) return std::unexpected(std::string("the cleaner root must be an absolute path"));
  auto canonical = platform::cleanup::canonical_link_free_directory(root);
  if (!canonical) return std::unexpected(canonical.error().diagnostic);
  const auto context = shared::protected_paths::current_host_protection_context();
  if (auto refused = shared::protected_paths::validate_cleanup_deletion_root(*canonical, context); !refused) {
    return std::unexpected(refused.error().diagnostic);
  }
  if (auto policy =
          rules::validate_custom_cleanup_root(rules::PathDialect::host, canonical->native(), context.home.native());
      !policy) {
    return std::unexpected(policy.error());
  }
  // A name from outside can lead into another user's files.
  if (const auto owned = platform::host::entry_owned_by_current_user(*canonical); !owned || !*owned) {
    return std::unexpected(std::string("the cleaner root must be a folder owned by the current user"));
  }
  if (cleanup_exclusion_policy_overlaps(exclusions, *canonical) ||
      cleanup_exclusion_policy_overlaps(exclusions, root)) {
    return std::unexpected(std::string("the cleaner root overlaps an excluded folder"));
  }
  return *canonical;
}

void CleanupMeasurement::add(const CleanupMeasurement& other) noexcept {
  bytes = saturating_add(bytes, other.bytes);
  file_count = saturating_add(file_count, other.file_count);
  skipped_count = saturating_add(skipped_count, other.skipped_count);
}

namespace {

void measure_tree_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                        const rules::CompiledMatcher* matcher, const EntryAcceptFilter& accept,
                        const PathSkipPredicate& skip, std::uint64_t device, CleanupMeasurement& total) {
  if (skip && skip(path)) return;
  auto status = platform::host::symlink_status(path);
  if (!status) return;
  const auto metadata = cleanup_entry_metadata(*status);
  if (cleanup_entry_is_link_like(metadata) || (status->is_directory() && status->leaves_walk(device))) {
    total.skipped_count = saturating_add(total.skipped_count, 1);
    return;
  }
  if (status->is_directory()) {
    auto listing = list_cleanup_directory(path);
    if (!listing) {
      total.skipped_count = saturating_add(total.skipped_count, 1);
      return;
    }
    if (listing->failure) total.skipped_count = saturating_add(total.skipped_count, 1);
    for (const auto& name : listing->names) {
      measure_tree_entry(root, path / name, matcher, accept, skip, device, total);
    }
    return;
  }
  if (matcher != nullptr &&
      !rules::evaluate_cleanup_matcher(rules::PathDialect::host, root.native(), path.native(), metadata, *matcher)) {
    return;
  }
  if (accept && !accept(path, metadata)) return;
  total.bytes = saturating_add(total.bytes, metadata.size);
  total.file_count = saturating_add(total.file_count, 1);
}

}  // namespace

CleanupMeasurement measure_cleanup_directory_tree(const std::filesystem::path& root, const std::filesystem::path& path,
                                                  const rules::CompiledMatcher* matcher,
                                                  const EntryAcceptFilter& accept, const PathSkipPredicate& skip) {
  CleanupMeasurement total;
  auto status = platform::host::symlink_status(path);
  if (!status) return total;
  measure_tree_entry(root, path, matcher, accept, skip, status->identity.device, total);
  return total;
}

}  // namespace quillmere::core::cleanup
