#include "core/cleanup/special_cleaners.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/cleanup/dropbox_cache.h"
#include "core/cleanup/rules/root_validation.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/cleanup/custom_directory.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using base::numeric::saturating_add;

namespace {
constexpr std::string_view kUniversalBinariesCleanerId = "special.macos-universal-binaries";

// The previews run group by group, each timed as a whole: a slow scan then
// shows in the log which kind of cleaner it waited for.
enum class PreviewGroup : std::uint8_t {
  project_artifacts,
  registered,
  ai_model,
  codex_archived_sessions,
  rust_toolchains,
  universal_binary,
  dropbox_cache,
  windows_system,
};

// In the order they run: the project walk first, because the toolchain preview reads the project index it fills.
constexpr PreviewGroup kPreviewGroups[] = {
    PreviewGroup::project_artifacts, PreviewGroup::registered,      PreviewGroup::ai_model,
    PreviewGroup::codex_archived_sessions, PreviewGroup::rust_toolchains, PreviewGroup::universal_binary,
    PreviewGroup::dropbox_cache,     PreviewGroup::windows_system,
};

std::string_view preview_group_name(PreviewGroup group) {
  switch (group) {
    case PreviewGroup::project_artifacts:
      return "projectArtifacts";
    case PreviewGroup::registered:
      return "registered";
    case PreviewGroup::ai_model:
      return "aiModel";
    case PreviewGroup::codex_archived_sessions:
      return "codexArchivedSessions";
    case PreviewGroup::rust_toolchains:
      return "rustToolchains";
    case PreviewGroup::universal_binary:
      return "universalBinary";
    case PreviewGroup::dropbox_cache:
      return "dropboxCache";
    case PreviewGroup::windows_system:
      return "windowsSystem";
  }
  return "registered";
}

// A cleaner of a feature this file does not name previews with the tool-backed ones.
PreviewGroup preview_group_of(std::string_view id) {
  if (is_project_artifact_cleaner_id(id)) return PreviewGroup::project_artifacts;
  if (id.starts_with("special.ai-")) return PreviewGroup::ai_model;
  if (id == "special.codex-archived-sessions") return PreviewGroup::codex_archived_sessions;
  if (id == "special.rust-toolchains") return PreviewGroup::rust_toolchains;
  if (id == kUniversalBinariesCleanerId) return PreviewGroup::universal_binary;
  if (id == cleaners::kDropboxCacheCleanerId) return PreviewGroup::dropbox_cache;
  if (id.starts_with("special.windows-")) return PreviewGroup::windows_system;
  return PreviewGroup::registered;
}
}  // namespace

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

bool is_project_artifact_cleaner_id(std::string_view id) noexcept { return !id.starts_with("special."); }

CleanupCategory special_cleaner_category(std::string_view id) noexcept {
  if (is_project_artifact_cleaner_id(id)) return CleanupCategory::project;
  if (id.starts_with("special.ai-")) return CleanupCategory::ai;
  if (id.starts_with("special.windows-")) return CleanupCategory::system;
  if (id == "special.docker-build-cache") return CleanupCategory::container;
  if (id == "special.dropbox-cache") return CleanupCategory::application;
  if (id == kUniversalBinariesCleanerId) return CleanupCategory::application_optimization;
  // conda, the archived sessions, the toolchains.
  return CleanupCategory::development;
}

CleanupRuleScanResult SpecialCleaner::fallback_preview() const { return fallback_special_cleaner_record(id()); }

CleanupRuleScanResult fallback_special_cleaner_record(std::string_view id) {
  auto record = limited_cleaner_record(std::string(id), special_cleaner_category(id));
  if (id == "special.dropbox-cache") {
    record.recommended_selected = true;
    record.requires_app_close = true;
  }
  record.recommended_selected =
      record.recommended_selected || windows_system::is_recommended_windows_system_cleaner_id(id);
  return record;
}

std::vector<CleanupRuleScanResult> preview_special_cleaners(
    std::span<const std::shared_ptr<const SpecialCleaner>> cleaners, const CleanerPreviewContext& context) {
  std::vector<std::optional<CleanupRuleScanResult>> records(cleaners.size());
  const auto preview = [&](std::size_t i) {
    const auto& cleaner = *cleaners[i];
    try {
      records[i] = cleaner.preview(context);
    } catch (...) {
      log::warn(kCleanersLogTarget, "cleanup_cleaner_preview_failed",
                {{"reason", "cleanerFailed"}, {"rule_id", cleaner.id()}});
      records[i] = cleaner.fallback_preview();
    }
  };
  std::vector<PreviewGroup> groups;
  groups.reserve(cleaners.size());
  for (const auto& cleaner : cleaners) groups.push_back(preview_group_of(cleaner->id()));
  for (const auto group : kPreviewGroups) {
    const auto started = context.clock.now();
    for (std::size_t i = 0; i < cleaners.size(); ++i) {
      if (groups[i] == group) preview(i);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(context.clock.now() - started).count();
    log::debug(kCleanersLogTarget, "cleanup_cleaner_group_preview_finished",
               {{"group", preview_group_name(group)}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  }
  std::vector<CleanupRuleScanResult> listed;
  listed.reserve(records.size());
  for (const bool artifacts : {false, true}) {
    for (std::size_t i = 0; i < cleaners.size(); ++i) {
      if (is_project_artifact_cleaner_id(cleaners[i]->id()) == artifacts) listed.push_back(std::move(*records[i]));
    }
  }
  return listed;
}

std::vector<CleanupRuleScanResult> fallback_special_cleaner_previews(
    std::span<const std::shared_ptr<const SpecialCleaner>> registered) {
  std::vector<CleanupRuleScanResult> records;
  for (const bool artifacts : {false, true}) {
    for (const auto& cleaner : registered) {
      const auto id = cleaner->id();
      if (is_project_artifact_cleaner_id(id) != artifacts) continue;
      // Execution must not act on candidates of a preview the scan never showed.
      cleaner->forget_preview();
      records.push_back(cleaner->fallback_preview());
    }
  }
  return records;
}

std::vector<std::string> partition_special_cleaner_ids(std::span<const std::string> ids) {
  std::vector<std::string> ordered;
  ordered.reserve(ids.size());
  for (const bool artifacts : {false, true}) {
    for (const auto& id : ids) {
      if (is_project_artifact_cleaner_id(id) == artifacts) ordered.push_back(id);
    }
  }
  return ordered;
}

void restore_special_cleaner_result_order(std::vector<CleanupActionResult>& results, std::span<const std::string> ids) {
  const auto position = [&](const CleanupActionResult& result) {
    std::size_t found = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == result.rule_id) found = i;
    }
    return found;
  };
  std::ranges::stable_sort(results, {}, position);
}

namespace {

class UniversalBinariesCleaner final : public SpecialCleaner {
 public:
  std::string id() const override { return std::string(kUniversalBinariesCleanerId); }
  CleanupActionKind action_kind() const override { return CleanupActionKind::optimize; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    CleanupRuleScanResult record;
    record.rule_id = id();
    record.category = CleanupCategory::application_optimization;
    record.group = cleanup_group_of(record.category);
    record.risk = CleanupRisk::recoverable;
    record.status = ScanItemStatus::not_applicable;
    return record;
  }
  CleanupActionResult execute(const CleanerExecutionContext&) const override {
    return {id(),
            CleanupActionKind::optimize,
            CleanupActionStatus::failed,
            CleanupReasonCode::cleanerUnavailable,
            0,
            0,
            0,
            1,
            {}};
  }
};

}  // namespace

std::shared_ptr<const SpecialCleaner> make_universal_binaries_cleaner() {
  return std::make_shared<UniversalBinariesCleaner>();
}

std::unexpected<shared::error::CoreError> root_refused(std::string diagnostic) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(diagnostic)));
}

std::expected<std::filesystem::path, shared::error::CoreError> validate_external_cleaner_root(
    const std::filesystem::path& root, const CleanupExclusionPolicy& exclusions) {
  using shared::error::core_error_from_platform_error;
  if (!root.is_absolute()) return root_refused("the cleaner root must be an absolute path");
  auto canonical = platform::cleanup::canonical_link_free_directory(root);
  if (!canonical) return std::unexpected(core_error_from_platform_error(canonical.error()));
  const auto context = shared::protected_paths::current_host_protection_context();
  if (auto refused = shared::protected_paths::validate_cleanup_deletion_root(*canonical, context); !refused) {
    return std::unexpected(core_error_from_platform_error(refused.error()));
  }
  if (auto policy =
          rules::validate_custom_cleanup_root(rules::PathDialect::host, canonical->native(), context.home.native());
      !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  // A name from outside can lead into another user's files.
  if (const auto owned = platform::host::entry_owned_by_current_user(*canonical); !owned || !*owned) {
    return root_refused("the cleaner root must be a folder owned by the current user");
  }
  if (cleanup_exclusion_policy_overlaps(exclusions, *canonical) ||
      cleanup_exclusion_policy_overlaps(exclusions, root)) {
    return root_refused("the cleaner root overlaps an excluded folder");
  }
  return *canonical;
}

void CleanupMeasurement::add(const CleanupMeasurement& other) noexcept {
  bytes = saturating_add(bytes, other.bytes);
  file_count = saturating_add(file_count, other.file_count);
  skipped_count = saturating_add(skipped_count, other.skipped_count);
}

namespace {

// Files with several names met so far: their blocks count once.
using LinkedFiles = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// The directory opened is the one whose status was read.
bool holds(platform::host::NativeDescriptor directory, const platform::host::FileIdentity& identity) {
  const auto own = platform::host::status_of(directory);
  return own && own->identity == identity;
}

struct TreeMeasurement {
  const EntryAcceptFilter& accept;
  std::uint64_t device;
  CleanupMeasurement& total;
  LinkedFiles linked;
  // The last changes of the folders below the measured one down to the folder being read.
  std::vector<platform::host::WallTime> folders;

  void skipped() { total.skipped_count = saturating_add(total.skipped_count, 1); }

  // Whether the entry is walked or counted at all: links and other file systems are not.
  bool measured(const platform::host::EntryStatus& status) {
    if (cleanup_entry_is_link_like(cleanup_entry_metadata(status)) ||
        (status.is_directory() && status.leaves_walk(device))) {
      skipped();
      return false;
    }
    return true;
  }

  void count_file(const std::filesystem::path& path, const platform::host::EntryStatus& status) {
    auto metadata = cleanup_entry_metadata(status);
    metadata.folder_changes = folders;
    if (accept && !accept(path, metadata)) return;
    if (status.link_count > 1 && !linked.emplace(status.identity.device, status.identity.inode).second) return;
    total.bytes = saturating_add(total.bytes, metadata.size);
    total.file_count = saturating_add(total.file_count, 1);
  }

  // The entries of a directory held open, each looked up inside it: an entry
  // costs the same at any depth.
  void walk(const std::filesystem::path& path, platform::host::NativeDescriptor directory,
            const PathSkipPredicate& skip) {
    const auto listing = list_open_cleanup_directory(directory);
    if (listing.failure) skipped();
    for (const auto& name : listing.names) {
      const auto child = path / name;
      if (skip && skip(child)) continue;
      auto status = platform::host::status_at(directory, name.c_str());
      if (!status || !measured(*status)) continue;
      if (!status->is_directory()) {
        count_file(child, *status);
        continue;
      }
      auto opened = platform::host::open_directory_at(directory, name.c_str());
      if (!opened || !holds(opened->get(), status->identity)) {
        skipped();
        continue;
      }
      folders.push_back(cleanup_entry_metadata(*status).last_change);
      walk(child, opened->get(), skip);
      folders.pop_back();
    }
  }
};

}  // namespace

CleanupMeasurement measure_cleanup_directory_tree(const std::filesystem::path& path, const EntryAcceptFilter& accept,
                                                  const PathSkipPredicate& skip) {
  CleanupMeasurement total;
  if (skip && skip(path)) return total;
  auto status = platform::host::symlink_status(path);
  if (!status) return total;
  TreeMeasurement measurement{accept, status->identity.device, total, {}, {}};
  if (!measurement.measured(*status)) return total;
  if (!status->is_directory()) {
    measurement.count_file(path, *status);
    return total;
  }
  auto opened = platform::host::open_directory(path, platform::host::FinalLink::refuse);
  if (!opened || !holds(opened->get(), status->identity)) {
    measurement.skipped();
    return total;
  }
  measurement.walk(path, opened->get(), skip);
  return total;
}

}  // namespace quillmere::core::cleanup
