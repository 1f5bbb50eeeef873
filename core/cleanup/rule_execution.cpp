#include "core/cleanup/rule_execution.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include "base/json/record.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/cleanup/rules/root_validation.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/cleanup/custom_directory.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {
namespace {

// Where an entry's deletion stopped; its name is the log's "stage".
enum class ItemStage : std::uint8_t {
  revalidate_parent,
  inspect_entry,
  validate_entry,
  prepare_delete,
  delete_file,
  delete_directory,
  read_directory,
  revalidate_directory,
  read_entry,
  delete_empty_directory,
  validate_directory,
};

// Why a folder the rule owns whole is taken entry by entry instead of in one step.
enum class OneStepFallback : std::uint8_t {
  changed_since_scan,
  mount_point,
  unreadable,
  source_scope,
  nested_ownership,
};

}  // namespace
}  // namespace quillmere::core::cleanup

// The names are the log's texts.
template <>
struct quillmere::base::json::Enum<quillmere::core::cleanup::ItemStage> {
  static constexpr std::string_view name = "ItemStage";
  static constexpr std::array<std::string_view, 11> names{
      "revalidate_parent", "inspect_entry",        "validate_entry", "prepare_delete",
      "delete_file",       "delete_directory",     "read_directory", "revalidate_directory",
      "read_entry",        "delete_empty_directory", "validate_directory",
  };
};

template <>
struct quillmere::base::json::Enum<quillmere::core::cleanup::OneStepFallback> {
  static constexpr std::string_view name = "OneStepFallback";
  static constexpr std::array<std::string_view, 5> names{
      "changed_since_scan", "mount_point", "unreadable", "source_scope", "nested_ownership",
  };
};

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using base::numeric::saturating_add;
using shared::error::core_error_from_platform_error;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
namespace pd = filesystem::permanent_delete;

// --- reasons --------------------------------------------------------------

namespace {

// The text an entry left for this reason fails with.
std::string_view one_step_fallback_text(OneStepFallback reason) noexcept {
  switch (reason) {
    case OneStepFallback::changed_since_scan:
      return "the folder changed since the scan";
    case OneStepFallback::mount_point:
      return "another file system is mounted inside the folder";
    case OneStepFallback::unreadable:
    case OneStepFallback::source_scope:
    case OneStepFallback::nested_ownership:
      break;
  }
  return "part of the folder cannot be read";
}

}  // namespace

// --- guard ----------------------------------------------------------------

RuleProcessGuard::RuleProcessGuard(std::string rule_id, std::vector<std::string> process_names,
                                   std::vector<std::string> folders, std::optional<std::filesystem::path> home,
                                   const shared::processes::RunningProcessIndex* snapshot, std::stop_token cancellation,
                                   ProcessIndexCapture capture, SteadyClock clock)
    : rule_id_(std::move(rule_id)),
      process_names_(std::move(process_names)),
      folders_(std::move(folders)),
      home_(std::move(home)),
      cancellation_(std::move(cancellation)),
      capture_(std::move(capture)),
      clock_(std::move(clock)) {
  if (clock_) last_check_ = clock_();
  if (snapshot != nullptr) {
    for (const auto& name : process_names_) {
      if (snapshot->runs_process_named_for(name, folders_, home_)) found_.push_back(name);
    }
  }
  stopped_.store(!found_.empty());
}

platform::host::MonotonicTime RuleProcessGuard::now() const {
  return clock_();
}

std::vector<std::string> RuleProcessGuard::running_processes() const {
  const std::scoped_lock lock(mutex_);
  return found_;
}

void RuleProcessGuard::record_failure(const std::string& text) {
  failed_.store(true);
  if (!stopped_.exchange(true)) {
    log::warn(kServiceLogTarget, "cleanup_rule_process_guard_failed", {{"rule_id", rule_id_}, {"error", text}});
  }
}

bool RuleProcessGuard::should_stop() {
  if (cancellation_.stop_requested()) return true;
  if (process_names_.empty()) return false;
  if (stopped_.load()) return true;
  // Without its clock, or without the lock over the last check's time, the guard cannot tell
  // when it last looked: it stops the rule rather than go on unguarded.
  if (!clock_) {
    record_failure(std::string(kProcessGuardClockUnavailable));
    return true;
  }
  try {
    const std::scoped_lock lock(mutex_);
    const auto current = now();
    if (current - last_check_ < std::chrono::seconds(1)) return false;
    last_check_ = current;
  } catch (const std::system_error&) {
    record_failure(std::string(kProcessGuardClockUnavailable));
    return true;
  }
  auto index = capture_ ? capture_()
                        : std::expected<shared::processes::RunningProcessIndex, std::string>(
                              std::unexpected(std::string("no process capture")));
  if (!index) {
    record_failure(index.error());
    return true;
  }
  std::vector<std::string> running;
  for (const auto& name : process_names_) {
    if (index->runs_process_named_for(name, folders_, home_)) running.push_back(name);
  }
  if (running.empty()) return false;
  std::string joined;
  for (const auto& name : running) joined += (joined.empty() ? "" : ",") + name;
  {
    const std::scoped_lock lock(mutex_);
    found_ = std::move(running);
  }
  if (!stopped_.exchange(true)) {
    log::warn(kServiceLogTarget, "cleanup_rule_process_guard_stopped",
              {{"rule_id", rule_id_}, {"running_processes", joined}});
  }
  return true;
}

// --- results ----------------------------------------------------------------

CleanupActionResult cancelled_cleanup_action_result(std::string rule_id, CleanupActionKind kind,
                                                    std::uint64_t expected_bytes) {
  return {std::move(rule_id),
          kind,
          CleanupActionStatus::blocked,
          CleanupReasonCode::cancelled,
          expected_bytes,
          0,
          0,
          1,
          {}};
}

CleanupActionResult process_snapshot_failed_cleanup_action_result(std::string rule_id, std::uint64_t expected_bytes) {
  return {std::move(rule_id),
          CleanupActionKind::delete_,
          CleanupActionStatus::blocked,
          CleanupReasonCode::itemsSkipped,
          expected_bytes,
          0,
          0,
          1,
          {}};
}

// --- root and directory checks -------------------------------------------------

namespace {

bool is_partial_download_rule(const rules::CompiledMatcher& matcher) {
  if (matcher.kind != rules::CompiledMatcherKind::all_of) return false;
  bool old_enough = false;
  bool partial_extensions = false;
  for (const auto& child : matcher.children) {
    if (child.kind == rules::CompiledMatcherKind::older_than_days && child.number >= 7) old_enough = true;
    if (child.kind == rules::CompiledMatcherKind::extension_in && !child.values.empty()) {
      partial_extensions = std::ranges::all_of(child.values, [](std::string value) {
        while (!value.empty() && value.front() == '.') value.erase(value.begin());
        std::ranges::transform(value, value.begin(),
                               [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        return value == "crdownload" || value == "download" || value == "partial" || value == "part";
      });
    }
  }
  return old_enough && partial_extensions;
}

}  // namespace

std::expected<std::filesystem::path, CoreError> validate_catalog_cleanup_root(const rules::CompiledCleanupRule& rule,
                                                                              const std::filesystem::path& root) {
  if (auto linked = platform::host::ensure_path_has_no_links(root); !linked) {
    return std::unexpected(core_error_from_platform_error(linked.error()));
  }
  auto status = platform::host::symlink_status(root);
  if (!status || !status->is_directory()) return root_refused("the cleanup rule root must be a directory");
  auto canonical = platform::host::canonicalize_path_without_links(root);
  if (!canonical) return std::unexpected(core_error_from_platform_error(canonical.error()));
  const auto context = shared::protected_paths::current_host_protection_context();
  if (auto refused = shared::protected_paths::validate_cleanup_root(*canonical, context); !refused) {
    auto downloads = platform::host::canonicalize_path_without_links(context.home / "Downloads");
    const bool exception = downloads && shared::paths::platform_paths_equal(*downloads, *canonical) &&
                           is_partial_download_rule(rule.matcher);
    if (!exception) return std::unexpected(core_error_from_platform_error(refused.error()));
  }
  if (auto policy =
          rules::validate_automatic_cleanup_root(rules::PathDialect::host, canonical->native(), context.home.native());
      !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  return *canonical;
}

std::expected<std::filesystem::path, CoreError> validate_cleanup_directory(const std::filesystem::path& directory,
                                                                           const std::filesystem::path& rule_root) {
  if (auto linked = platform::host::ensure_path_has_no_links(directory); !linked) {
    return std::unexpected(core_error_from_platform_error(linked.error()));
  }
  auto status = platform::host::symlink_status(directory);
  if (!status) return std::unexpected(make_core_error(CoreErrorCode::Platform, status.error().message));
  if (!status->is_directory()) return root_refused("the cleanup path is no longer a regular directory");
  auto canonical = platform::host::canonicalize_path_without_links(directory);
  if (!canonical) return std::unexpected(core_error_from_platform_error(canonical.error()));
  if (!shared::paths::platform_path_is_within(*canonical, rule_root)) {
    return root_refused("the cleanup path escaped the rule root");
  }
  return *canonical;
}

// --- the walk ------------------------------------------------------------------

namespace {

const rules::ScanPlanTaskRoot* first_task_containing(const rules::CleanupScanPlan& plan,
                                                     const std::filesystem::path& path) {
  for (const auto& task : plan.task_roots) {
    if (shared::paths::platform_path_is_within(path, std::filesystem::path(task.root_path))) return &task;
  }
  return nullptr;
}

std::string configured_source_of(std::string_view root, std::string_view entry) {
  return rules::cleanup_source_path_for_entry(rules::PathDialect::host, root, entry);
}

// `path` is `root` or lies below it; both in their normal form.
bool normal_text_within(std::string_view path, std::string_view root) {
  if (root.empty()) return path.empty();
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// A name inside a folder, as std::filesystem would join them.
std::string joined_text(std::string_view folder, std::string_view name) {
  std::string text;
  text.reserve(folder.size() + 1 + name.size());
  text.append(folder);
  if (!text.ends_with('/')) text.push_back('/');
  text.append(name);
  return text;
}

// A directory of the walk, held open while its entries are handled: where it
// is reached, the object it was when it was validated, and the directory it
// was found in under `name` (none for the walk's root, whose link-free
// canonical form the walk keeps). Every entry is
// looked up, opened and deleted inside the held directory, never through its
// whole path: an entry then costs the same at any depth, and a link swapped
// in above it redirects nothing. Its path is carried as text (and in its
// normal form, for the exclusions): a path object holds every component and
// grows with the depth, so one is made only for messages and the journal.
struct WalkDirectory {
  std::string path;
  std::string normal;
  platform::host::FileIdentity identity;
  platform::host::UniqueDescriptor descriptor;
  const WalkDirectory* parent = nullptr;
  std::string name;
  pd::HeldDirectory held{descriptor.get(), identity};
  // The last changes of the folders below the walk's root down to this one, for the age rules.
  std::vector<platform::host::WallTime> folder_changes;

  WalkDirectory(std::string path, std::string normal, platform::host::FileIdentity identity,
                platform::host::UniqueDescriptor descriptor, const WalkDirectory* parent, std::string name,
                std::optional<platform::host::WallTime> last_change = std::nullopt)
      : path(std::move(path)),
        normal(std::move(normal)),
        identity(identity),
        descriptor(std::move(descriptor)),
        parent(parent),
        name(std::move(name)) {
    if (parent != nullptr) folder_changes = parent->folder_changes;
    if (last_change) folder_changes.push_back(*last_change);
  }
  WalkDirectory(const WalkDirectory&) = delete;
  WalkDirectory& operator=(const WalkDirectory&) = delete;
};

// Opens an entry of a walked directory as a deletion target, inside the held
// directory and without following a link; it must be the object `expected`
// that was read a moment ago.
std::expected<pd::PermanentDeleteTarget, pd::PermanentDeleteError> open_walked_entry(
    const WalkDirectory& directory, const std::string& name, const platform::host::FileIdentity& expected,
    const pd::Deleter& deleter) {
  auto opened = pd::open_deletion_item(pd::EntryRef{&directory.held, name, directory.path},
                                       "failed to read deletion target metadata", pd::kLinkRefused, deleter.fs());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->status.identity != expected) {
    return std::unexpected(pd::permanent_delete_refusal("the item was replaced before permanent deletion"));
  }
  const auto identity = opened->status.identity;
  return pd::PermanentDeleteTarget{opened->status, {},  identity, std::move(opened->handle), &directory.held,
                                   directory.path, name};
}

// A directory is trusted while it is still where it was found: the walk root
// still at its path, any other directory still under its name in the
// directory it was found in (a folder moved away or swapped for a link no
// longer is). One lookup, at any depth.
bool still_same_directory(const WalkDirectory& directory) {
  auto status = directory.parent != nullptr
                    ? platform::host::status_at(directory.parent->descriptor.get(), directory.name.c_str())
                    : platform::host::symlink_status(directory.path);
  return status && status->is_directory() && status->identity == directory.identity;
}

struct CleanupWalk {
  const rules::CompiledCleanupRule& rule;
  std::uint64_t rule_index;
  const RuleExecutionContext& context;
  RuleProcessGuard& guard;
  RuleExecutionCounters& counters;
  std::filesystem::path configured_root;
  std::filesystem::path canonical_root;
  bool complete_directory_permission = false;
  std::uint64_t root_device = 0;
  // Files with several names met so far: their bytes are expected once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked_files;
  // Files with several names one of which this walk removed, by size and
  // modification time: removing a name moves the file's change time.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::int64_t>> unlinked_names;
  // The exclusions' roots and the plan's task roots in their normal form, for the walk's texts.
  std::vector<std::string> excluded_roots;
  std::vector<std::string> task_roots;
  // The root is a folder shared by every user: only the user's own entries are taken, one by one.
  bool shared_root = false;

  pd::CancellationPredicate stop_predicate() {
    return [this] { return guard.should_stop(); };
  }

  void fail() { counters.failed_items = saturating_add(counters.failed_items, 1); }

  [[nodiscard]] bool in_use(const platform::host::FileIdentity& identity) const {
    return context.exclusions.in_use && context.exclusions.in_use->holds(identity);
  }
  // What a running program holds stays: counted as skipped, logged and named with that reason.
  void leave_in_use(const std::string& entry) {
    record_failure(entry, ItemStage::validate_entry, "a running program holds it");
    context.exclusions.in_use->note_left_out(rule_index, entry);
    fail();
  }

  void record_failure(std::string_view path, ItemStage stage, std::string_view error) {
    const auto n = counters.logged_failures;
    if (n < kMaximumLoggedItemFailures) {
      log::warn(kServiceLogTarget, "cleanup_item_failed",
                {{"path", shared::paths::bounded_display_path(std::filesystem::path(path))},
                 {"stage", base::json::enum_name(stage)},
                 {"outcome", "skipped"},
                 {"error", std::string(error)}});
    } else if (n == kMaximumLoggedItemFailures) {
      log::warn(kServiceLogTarget, "cleanup_item_failures_suppressed", {{"additional_failures", true}});
    }
    counters.logged_failures = saturating_add(counters.logged_failures, 1);
  }

  void report(std::string_view path) {
    if (context.report_item) context.report_item(path, counters.released_bytes, counters.affected_items);
  }

  void report_removing(std::string_view path, const CleanupTreeSurvey& survey) const {
    if (context.report_removing) context.report_removing(path, survey.files, survey.bytes);
  }

  // The walk's own form of the exclusion checks: entries are named by text.
  [[nodiscard]] bool excluded(std::string_view normal) const {
    return std::ranges::any_of(excluded_roots,
                               [&](const std::string& root) { return normal_text_within(normal, root); });
  }
  [[nodiscard]] bool exclusion_overlaps(std::string_view normal) const {
    return std::ranges::any_of(excluded_roots, [&](const std::string& root) {
      return normal_text_within(normal, root) || normal_text_within(root, normal);
    });
  }

  // Age rules are judged as at the scan (the plan's moment): a file that grew old enough since was
  // not in what the user reviewed.
  bool matcher_accepts(std::string_view entry, const rules::EntryMetadata& metadata) const {
    return rules::evaluate_cleanup_matcher(rules::PathDialect::host, configured_root.native(), entry, metadata,
                                           rule.matcher, context.plan.ages_at);
  }


  // An entry written, replaced or created after the scan began is not what the user reviewed.
  bool changed_since_review(const platform::host::EntryStatus& status) const {
    if (!context.reviewed_at_ns || status.changed_ns <= *context.reviewed_at_ns) return false;
    const auto it = unlinked_names.find({status.identity.device, status.identity.inode});
    return it == unlinked_names.end() || it->second != std::pair{status.size, status.modified_ns};
  }

  // The plan's first task whose root holds the entry (given in its normal form).
  [[nodiscard]] const rules::ScanPlanTaskRoot* task_containing(std::string_view normal) const {
    for (std::size_t i = 0; i < task_roots.size(); ++i) {
      if (normal_text_within(normal, task_roots[i])) return &context.plan.task_roots[i];
    }
    return nullptr;
  }

  bool owns_entry(std::string_view entry, std::string_view normal, const rules::EntryMetadata& metadata) const {
    const auto* task = task_containing(normal);
    if (task == nullptr) return false;
    const bool plain_file = (metadata.attributes & (rules::kAttributeDirectory | kCleanupLinkLikeMask)) == 0;
    auto owner = plain_file ? rules::find_scan_plan_entry_owner(context.plan, *task, entry, metadata)
                            : rules::scan_plan_entry_owner_for_path(context.plan, *task, entry);
    if (!owner || owner->rule_index != rule_index) return false;
    if (context.selection == nullptr) return true;
    return cleanup_source_selected(*context.selection, configured_source_of(configured_root.native(), entry));
  }

  bool owns_empty_directory(const std::string& directory, const platform::host::FileIdentity& identity) {
    if (!rule.remove_empty_directories || context.selection != nullptr) return false;
    if (context.recorded_empty_directories == nullptr) return false;
    auto it = context.recorded_empty_directories->find(directory);
    if (it == context.recorded_empty_directories->end() || !(it->second == identity)) return false;
    return rules::scan_plan_path_owned_by_rule(context.plan, rule_index, directory);
  }

  // A user's own rule keeps the folders it empties unless it was told to remove empty folders.
  [[nodiscard]] bool removes_emptied_directories() const {
    return rule.category != CleanupCategory::custom || rule.remove_empty_directories;
  }

  void record_partial_remainder(std::string_view directory, const pd::PermanentDeleteError& error) {
    record_failure(directory, ItemStage::delete_directory, error.message);
    CleanupMeasurement remainder;
    if (error.partial && !guard.should_stop()) {
      const std::filesystem::path path(directory);
      remainder = measure_cleanup_directory_tree(path, {}, {});
      if (remainder.skipped_count > 0) {
        log::warn(kServiceLogTarget, "cleanup_partial_remainder_measurement_incomplete",
                  {{"path", shared::paths::bounded_display_path(path)}, {"skipped_count", remainder.skipped_count}});
      }
    }
    counters.expected_bytes =
        saturating_add(counters.expected_bytes, saturating_add(error.removed_bytes, remainder.bytes));
    counters.released_bytes = saturating_add(counters.released_bytes, error.removed_bytes);
    counters.affected_items = saturating_add(counters.affected_items, error.removed_files);
    fail();
  }

  static std::optional<OneStepFallback> refusal_of(const CleanupTreeSurvey& survey) {
    if (survey.changed) return OneStepFallback::changed_since_scan;
    if (survey.foreign) return OneStepFallback::mount_point;
    if (survey.unreadable) return OneStepFallback::unreadable;
    return std::nullopt;
  }

  // What would make a one-step deletion of the tree stop half-way, or take
  // what the user did not review, found before anything is deleted; and,
  // when nothing is, what the tree holds.
  CleanupTreeSurvey one_step_survey(const std::filesystem::path& directory,
                                    const platform::host::FileIdentity& identity) const {
    return survey_cleanup_tree(directory, identity, context.reviewed_at_ns);
  }
  // The same for a folder of the walk, read inside the directory holding it.
  CleanupTreeSurvey one_step_survey_at(const WalkDirectory& parent, const std::string& name,
                                       const platform::host::FileIdentity& identity) const {
    return survey_cleanup_tree_at(parent.descriptor.get(), name, identity, context.reviewed_at_ns);
  }

  bool delete_entry(const std::string& name, const WalkDirectory& parent) {
    const std::string entry = joined_text(parent.path, name);
    const std::string normal = joined_text(parent.normal, name);
    if (excluded(normal)) return false;
    if (guard.should_stop()) {
      fail();
      return false;
    }
    if (!still_same_directory(parent)) {
      record_failure(entry, ItemStage::revalidate_parent, "directory identity changed");
      fail();
      return false;
    }
    auto status = platform::host::status_at(parent.descriptor.get(), name.c_str());
    if (!status) {
      record_failure(entry, ItemStage::inspect_entry, status.error().message);
      if (status.error().kind != platform::error::IoErrorKind::PermissionDenied) fail();
      return false;
    }
    // Sockets, pipes and devices are neither data nor links: a stale socket in
    // a temporary folder stays where it is, and the run goes on.
    if (!status->is_directory() && !status->is_regular_file() && !status->is_symlink()) return false;
    // Another user's entry in a shared folder was never offered: it stays, and is no failure.
    if (shared_root && !cleanup_entry_is_users_own(status->owner_uid, status->mode, status->is_directory())) {
      return false;
    }
    auto metadata = cleanup_entry_metadata(*status);
    metadata.folder_changes = parent.folder_changes;
    // A running program's working folder stays whole, with what it holds.
    if (status->is_directory() && in_use(status->identity) && owns_entry(entry, normal, metadata)) {
      leave_in_use(entry);
      return false;
    }
    const bool mount_point = status->is_directory() && status->leaves_walk(root_device);
    if (cleanup_entry_is_link_like(metadata) || mount_point) {
      if (!matcher_accepts(entry, metadata) || !owns_entry(entry, normal, metadata)) return false;
      if (status->is_symlink()) return delete_link(entry, name, parent, *status);
      if (mount_point) {
        // What lies on the other file system was never measured and is never taken.
        record_failure(entry, ItemStage::validate_entry, one_step_fallback_text(OneStepFallback::mount_point));
        counters.mount_points = saturating_add(counters.mount_points, 1);
      } else {
        record_failure(entry, ItemStage::validate_entry, "selected entry is a link");
      }
      fail();
      return false;
    }
    auto target = open_walked_entry(parent, name, status->identity, context.deleter);
    if (!target || !still_same_directory(parent)) {
      record_failure(entry, ItemStage::prepare_delete,
                     target ? std::string_view("directory identity changed") : target.error().message);
      fail();
      return false;
    }
    if (!target->metadata.is_directory() && !target->metadata.is_regular_file()) {
      record_failure(entry, ItemStage::validate_entry, "prepared entry is a link");
      fail();
      return false;
    }
    if (target->metadata.is_directory()) return delete_directory(entry, normal, name, parent, std::move(*target));
    return delete_file(entry, normal, name, parent, std::move(*target));
  }

  void before_delete(const std::string& entry) const {
    if (context.before_entry_delete) context.before_entry_delete(std::filesystem::path(entry));
  }

  // A link the rule owns goes as a link: what it points to is never touched.
  bool delete_link(const std::string& entry, const std::string& name, const WalkDirectory& parent,
                   const platform::host::EntryStatus& status) {
    if (changed_since_review(status)) {
      fail();
      return false;
    }
    before_delete(entry);
    if (!still_same_directory(parent)) {
      record_failure(entry, ItemStage::delete_file, "directory identity changed");
      fail();
      return false;
    }
    // Only the link inspected goes, noted in the deletion journal like any other removal.
    auto target = pd::inspect_permanent_delete_link(pd::EntryRef{&parent.held, name, parent.path}, context.deleter);
    std::string failure;
    if (!target) {
      failure = std::move(target.error().message);
    } else if (target->identity != status.identity) {
      failure = pd::kLinkReplaced;
    } else if (auto removed = pd::permanently_delete_link(std::move(*target), context.deleter); !removed) {
      failure = std::move(removed.error().message);
    }
    if (!failure.empty()) {
      record_failure(entry, ItemStage::delete_file, failure);
      fail();
      return false;
    }
    // Like the scan, which measures no link, the counts leave links out.
    report(entry);
    return true;
  }

  bool delete_file(const std::string& entry, const std::string& normal, const std::string& name,
                   const WalkDirectory& parent, pd::PermanentDeleteTarget target) {
    auto opened = cleanup_entry_metadata(target.metadata);
    opened.folder_changes = parent.folder_changes;
    if (!matcher_accepts(entry, opened) || !owns_entry(entry, normal, opened)) return false;
    if (in_use(target.identity)) {
      leave_in_use(entry);
      return false;
    }
    const bool first_name =
        target.metadata.link_count <= 1 || linked_files.emplace(target.identity.device, target.identity.inode).second;
    if (first_name) counters.expected_bytes = saturating_add(counters.expected_bytes, target.metadata.size);
    if (changed_since_review(target.metadata)) {
      fail();
      return false;
    }
    before_delete(entry);
    if (!still_same_directory(parent)) {
      fail();
      return false;
    }
    auto again = platform::host::status_at(parent.descriptor.get(), name.c_str());
    if (!again) {
      record_failure(entry, ItemStage::inspect_entry, again.error().message);
      fail();
      return false;
    }
    // Only what was measured goes: a file changed or replaced since it was opened stays.
    const bool unchanged = again->is_regular_file() && again->size == target.metadata.size &&
                           again->modified_ns / 1'000'000 == target.metadata.modified_ns / 1'000'000 &&
                           again->identity == target.metadata.identity && !changed_since_review(*again);
    if (!unchanged) {
      fail();
      return false;
    }
    const auto size = target.metadata.size;
    // Its blocks are freed only with its last name.
    const auto freed = again->link_count > 1 ? 0 : size;
    auto deleted = pd::permanently_delete_item(std::move(target), freed, 1, context.deleter);
    if (deleted) {
      if (again->link_count > 1) {
        unlinked_names[{again->identity.device, again->identity.inode}] = {again->size, again->modified_ns};
      }
      counters.released_bytes = saturating_add(counters.released_bytes, freed);
      counters.affected_items = saturating_add(counters.affected_items, 1);
      report(entry);
      return true;
    }
    record_failure(entry, ItemStage::delete_file, deleted.error().message);
    counters.released_bytes = saturating_add(counters.released_bytes, deleted.error().removed_bytes);
    counters.affected_items = saturating_add(counters.affected_items, deleted.error().removed_files);
    fail();
    report(entry);
    return false;
  }

  bool delete_directory(const std::string& directory, const std::string& normal, const std::string& name,
                        const WalkDirectory& parent, pd::PermanentDeleteTarget target) {
    std::optional<OneStepFallback> refusal;
    const bool whole = complete_directory_permission && !shared_root && removes_emptied_directories() &&
                       !exclusion_overlaps(normal) && parent.parent == nullptr &&
                       owns_entry(directory, normal, cleanup_entry_metadata(target.metadata));
    // A folder the rule owns whole goes in one step when nothing in it
    // changed since the scan and no other file system is mounted inside;
    // otherwise entry by entry, so that exactly what changed, appeared or
    // lies on the other file system stays.
    CleanupTreeSurvey survey;
    if (whole) {
      survey = one_step_survey_at(parent, name, target.identity);
      refusal = refusal_of(survey);
    }
    if (whole && refusal) {
      log::info(kServiceLogTarget, "cleanup_complete_directory_fallback",
                {{"path", shared::paths::bounded_display_path(std::filesystem::path(directory))},
                 {"error", one_step_fallback_text(*refusal)}});
    }
    if (whole && !refusal) {
      report_removing(directory, survey);
      auto emptied = pd::permanently_delete_directory_contents(std::move(target), stop_predicate(), context.deleter);
      if (emptied) {
        counters.expected_bytes = saturating_add(counters.expected_bytes, emptied->removed_bytes);
        counters.released_bytes = saturating_add(counters.released_bytes, emptied->removed_bytes);
        counters.affected_items = saturating_add(counters.affected_items, emptied->removed_files);
        if (emptied->removed_bytes != 0 || emptied->removed_files != 0) report(directory);
        return !platform::host::status_at(parent.descriptor.get(), name.c_str()).has_value();
      }
      if (emptied.error().may_have_changed || emptied.error().partial || emptied.error().removed_files != 0 ||
          guard.should_stop()) {
        record_partial_remainder(directory, emptied.error());
        report(directory);
        return false;
      }
      log::info(kServiceLogTarget, "cleanup_complete_directory_fallback",
                {{"path", shared::paths::bounded_display_path(std::filesystem::path(directory))},
                 {"error", emptied.error().message}});
      auto reopened = open_walked_entry(parent, name, target.identity, context.deleter);
      if (!reopened) {
        record_failure(directory, ItemStage::prepare_delete, reopened.error().message);
        fail();
        return false;
      }
      target = std::move(*reopened);
    }
    target.handle.close();
    // Held open through the descent, one descriptor a level: it must be the
    // directory that was inspected.
    auto opened = platform::host::open_directory_at(parent.descriptor.get(), name.c_str());
    if (!opened) {
      record_failure(directory, ItemStage::read_directory, opened.error().message);
      if (opened.error().kind != platform::error::IoErrorKind::PermissionDenied) fail();
      return false;
    }
    auto own = platform::host::status_of(opened->get());
    if (!own || own->identity != target.identity) {
      record_failure(directory, ItemStage::revalidate_directory, "directory identity changed");
      fail();
      return false;
    }
    if (context.after_directory_opened) context.after_directory_opened(std::filesystem::path(directory));
    // The folder held open must still lie in the folder the walk came from:
    // moved elsewhere since it was opened, what it holds is no longer below
    // the rule root, and nothing in it is touched.
    if (auto above = platform::host::status_at(opened->get(), ".."); !above || above->identity != parent.identity) {
      record_failure(directory, ItemStage::revalidate_parent, "canonical parent changed");
      fail();
      return false;
    }
    const WalkDirectory current{directory,
                                normal,
                                target.identity,
                                std::move(*opened),
                                &parent,
                                name,
                                cleanup_entry_metadata(*own).last_change};
    const auto listing = list_open_cleanup_directory(current.descriptor.get());
    if (!still_same_directory(current)) {
      record_failure(directory, ItemStage::revalidate_directory, "directory identity changed");
      fail();
      return false;
    }
    bool all_removed = true;
    for (const auto& child : listing.names) {
      if (guard.should_stop()) {
        fail();
        return false;
      }
      if (!still_same_directory(current)) {
        fail();
        return false;
      }
      if (!delete_entry(child, current)) all_removed = false;
    }
    if (listing.failure) {
      record_failure(directory, ItemStage::read_entry, listing.failure->message);
      fail();
      all_removed = false;
    }
    const bool remove = listing.names.empty() ? (!listing.failure && owns_empty_directory(directory, current.identity))
                                              : all_removed && removes_emptied_directories();
    if (!remove) return false;
    auto removable = open_walked_entry(parent, name, current.identity, context.deleter);
    if (!removable || !still_same_directory(parent)) {
      fail();
      return false;
    }
    auto removed = pd::permanently_remove_empty_directory(std::move(*removable), context.deleter);
    if (!removed) {
      record_failure(directory, ItemStage::delete_empty_directory, removed.error().message);
      fail();
      return false;
    }
    counters.removed_empty_directories = saturating_add(counters.removed_empty_directories, 1);
    return true;
  }

  // The walk's texts are compared with the exclusions and the plan's task roots in their normal form.
  void prepare_texts() {
    excluded_roots.clear();
    for (const auto& root : context.exclusions.protected_roots) {
      excluded_roots.push_back(shared::paths::platform_normalize_path(root));
    }
    task_roots.clear();
    for (const auto& task : context.plan.task_roots) {
      task_roots.push_back(shared::paths::platform_normalize_path(std::filesystem::path(task.root_path)));
    }
  }

  void walk_root() {
    if (guard.should_stop()) {
      fail();
      return;
    }
    auto canonical = validate_cleanup_directory(configured_root, canonical_root);
    if (!canonical) {
      record_failure(configured_root.native(), ItemStage::validate_directory, canonical.error().diagnostic);
      fail();
      return;
    }
    auto status = platform::host::symlink_status(configured_root);
    if (!status) {
      record_failure(configured_root.native(), ItemStage::validate_directory, status.error().message);
      fail();
      return;
    }
    auto opened = platform::host::open_directory(configured_root, platform::host::FinalLink::refuse);
    if (!opened) {
      record_failure(configured_root.native(), ItemStage::read_directory, opened.error().message);
      fail();
      return;
    }
    prepare_texts();
    const WalkDirectory root{configured_root.native(),
                             shared::paths::platform_normalize_path(configured_root),
                             status->identity,
                             std::move(*opened),
                             nullptr,
                             {}};
    if (auto own = platform::host::status_of(root.descriptor.get()); !own || own->identity != root.identity) {
      record_failure(configured_root.native(), ItemStage::validate_directory, "directory identity changed");
      fail();
      return;
    }
    const auto listing = list_open_cleanup_directory(root.descriptor.get());
    for (const auto& name : listing.names) {
      if (guard.should_stop()) {
        fail();
        return;
      }
      if (!still_same_directory(root)) {
        fail();
        return;
      }
      (void)delete_entry(name, root);
    }
    if (listing.failure) {
      record_failure(configured_root.native(), ItemStage::read_entry, listing.failure->message);
      fail();
    }
  }
};

}  // namespace

CleanupActionResult execute_cleanup_rule(const rules::CompiledCleanupRule& rule, std::uint64_t rule_index,
                                         std::optional<std::uint64_t> expected_bytes,
                                         const RuleExecutionContext& context) {
  RuleProcessGuard guard(rule.id, rule.required_stopped_processes, rule.roots, context.home, context.snapshot,
                         context.cancellation, context.capture_processes, context.clock);
  CleanupActionResult result;
  result.rule_id = rule.id;
  result.action_kind = CleanupActionKind::delete_;
  const auto running = guard.running_processes();
  if (!running.empty()) {
    std::string joined;
    for (const auto& name : running) joined += (joined.empty() ? "" : ",") + name;
    log::warn(kServiceLogTarget, "cleanup_rule_blocked", {{"rule_id", rule.id}, {"running_processes", joined}});
    result.status = CleanupActionStatus::blocked;
    result.reason_code = CleanupReasonCode::runningProcesses;
    result.bytes_expected = expected_bytes.value_or(0);
    result.failed_item_count = 1;
    result.running_processes = running;
    return result;
  }
  if (context.dry_run) {
    result.status = CleanupActionStatus::previewed;
    result.bytes_expected = expected_bytes.value_or(0);
    return result;
  }
  RuleExecutionCounters counters;
  // A location planned afresh for the run that is now a link, a file or leads where the rule may
  // not clean is skipped, as the scan skips it, and named with its reason: the user confirmed it.
  std::uint64_t left_out = 0;
  const auto leave_out = [&](std::string path, rules::LeftOutRootReason reason) {
    left_out = saturating_add(left_out, 1);
    counters.failed_items = saturating_add(counters.failed_items, 1);
    if (result.left_out_roots.size() < kLeftOutRootsNamed) result.left_out_roots.push_back({std::move(path), reason});
  };
  for (const auto& left : rule.left_out_roots) leave_out(left.path, left.reason);
  for (const auto& root_text : rule.roots) {
    if (guard.should_stop()) {
      counters.failed_items = saturating_add(counters.failed_items, 1);
      break;
    }
    const std::filesystem::path root(root_text);
    auto followed = platform::host::status(root);
    if (!followed) continue;
    if (cleanup_exclusion_policy_contains(context.exclusions, root)) continue;
    std::expected<std::filesystem::path, CoreError> canonical;
    if (rule.category == CleanupCategory::custom && context.root_checker != nullptr) {
      auto checked = context.root_checker->validate_for_execution(root_text);
      canonical = checked ? std::expected<std::filesystem::path, CoreError>(std::filesystem::path(*checked))
                          : std::unexpected(std::move(checked.error()));
    } else {
      canonical = validate_catalog_cleanup_root(rule, root);
    }
    if (!canonical) {
      log::warn(kServiceLogTarget, "cleanup_root_validation_failed",
                {{"rule_id", rule.id},
                 {"path", shared::paths::bounded_display_path(root)},
                 {"error_detail", canonical.error().diagnostic}});
      const auto now = platform::host::symlink_status(root);
      leave_out(root_text, !now                   ? rules::LeftOutRootReason::leads_to_refused_place
                           : now->is_symlink()    ? rules::LeftOutRootReason::linked
                           : !now->is_directory() ? rules::LeftOutRootReason::not_a_folder
                                                  : rules::LeftOutRootReason::leads_to_refused_place);
      continue;
    }
    CleanupWalk walk{rule, rule_index, context, guard, counters, root, *canonical, false, followed->identity.device,
                     {},   {},         {},      {}};
    const bool owned_alone = rules::path_owned_by_rule_boundary(rules::PathDialect::host, context.plan.task_roots,
                                                                rule_index, root.native());
    walk.shared_root = cleanup_folder_is_shared(followed->mode);
    walk.complete_directory_permission = rule.matcher.kind == rules::CompiledMatcherKind::all &&
                                         context.selection == nullptr && owned_alone && !walk.shared_root;
    if (rule.execution == rules::ExecutionKind::delete_whole_root && !walk.shared_root &&
        !cleanup_exclusion_policy_overlaps(context.exclusions, root)) {
      if (context.selection != nullptr || !owned_alone) {
        log::info(
            kServiceLogTarget, "cleanup_whole_root_fallback",
            {{"rule_id", rule.id},
             {"reason", base::json::enum_name(context.selection != nullptr ? OneStepFallback::source_scope
                                                                            : OneStepFallback::nested_ownership)}});
      } else {
        auto target = pd::inspect_permanent_delete_target(root, context.deleter);
        if (!target) {
          if (auto refusal = CleanupWalk::refusal_of(walk.one_step_survey(root, followed->identity))) {
            // A mount inside: entry by entry, leaving exactly the mount.
            log::info(kServiceLogTarget, "cleanup_whole_root_fallback",
                      {{"rule_id", rule.id}, {"reason", base::json::enum_name(*refusal)}});
            walk.walk_root();
            continue;
          }
          log::warn(kServiceLogTarget, "cleanup_whole_root_prepare_failed",
                    {{"rule_id", rule.id}, {"error", target.error().message}});
          counters.failed_items = saturating_add(counters.failed_items, 1);
          continue;
        }
        if (!target->metadata.is_directory()) {
          counters.failed_items = saturating_add(counters.failed_items, 1);
          continue;
        }
        const auto survey = walk.one_step_survey(root, target->identity);
        if (auto refusal = CleanupWalk::refusal_of(survey)) {
          // Entry by entry instead: what changed or cannot go stays, the rest still goes.
          log::info(kServiceLogTarget, "cleanup_whole_root_fallback",
                    {{"rule_id", rule.id}, {"reason", base::json::enum_name(*refusal)}});
          target->handle.close();
          walk.walk_root();
          continue;
        }
        // Only the log line's elapsed time reads it: a missing clock is the guard's to refuse.
        const auto clock_now = [&context] {
          return context.clock ? context.clock() : platform::host::MonotonicTime{};
        };
        const auto started = clock_now();
        if (guard.should_stop()) {
          counters.failed_items = saturating_add(counters.failed_items, 1);
          continue;
        }
        walk.report_removing(root.native(), survey);
        auto deleted =
            pd::permanently_delete_directory_tree(std::move(*target), 0, 0, walk.stop_predicate(), context.deleter);
        if (deleted) {
          counters.expected_bytes = saturating_add(counters.expected_bytes, deleted->removed_bytes);
          counters.released_bytes = saturating_add(counters.released_bytes, deleted->removed_bytes);
          counters.affected_items = saturating_add(counters.affected_items, deleted->removed_files);
          walk.report(root.native());
          log::info(kServiceLogTarget, "cleanup_whole_root_completed",
                    {{"rule_id", rule.id},
                     {"affected_item_count", deleted->removed_files},
                     {"released_bytes", deleted->removed_bytes},
                     {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   clock_now() - started)
                                                                   .count())}});
        } else {
          walk.record_partial_remainder(root.native(), deleted.error());
          walk.report(root.native());
          log::warn(kServiceLogTarget, "cleanup_whole_root_delete_failed",
                    {{"rule_id", rule.id},
                     {"released_bytes", deleted.error().removed_bytes},
                     {"affected_item_count", deleted.error().removed_files},
                     {"error", deleted.error().message}});
        }
        continue;
      }
    }
    walk.walk_root();
  }
  if (context.exclusions.in_use) {
    for (auto& path : context.exclusions.in_use->left_out(rule_index)) {
      if (result.left_out_roots.size() >= kLeftOutRootsNamed) break;
      result.left_out_roots.push_back({std::move(path), rules::LeftOutRootReason::in_use});
    }
  }
  if (counters.removed_empty_directories > 0) {
    log::info(kServiceLogTarget, "cleanup_empty_directories_removed",
              {{"rule_id", rule.id}, {"directory_count", counters.removed_empty_directories}});
  }
  if (counters.failed_items > 0) {
    if (context.cancellation.stop_requested()) {
      result.reason_code = CleanupReasonCode::cancelled;
    } else if (guard.stopped() && !guard.failed()) {
      result.reason_code = CleanupReasonCode::runningProcesses;
    } else if (counters.mount_points == counters.failed_items) {
      result.reason_code = CleanupReasonCode::mountedFileSystem;
    } else {
      result.reason_code = CleanupReasonCode::itemsSkipped;
    }
  }
  result.status = counters.failed_items == 0 ? CleanupActionStatus::completed : CleanupActionStatus::partial;
  // Nothing of what was confirmed could be reached: the rule did not run, it failed.
  if (left_out > 0 && left_out == counters.failed_items && counters.affected_items == 0) {
    result.status = CleanupActionStatus::failed;
  }
  result.bytes_expected = expected_bytes.value_or(counters.expected_bytes);
  result.released_bytes = counters.released_bytes;
  result.affected_item_count = counters.affected_items;
  result.failed_item_count = counters.failed_items;
  if (guard.stopped() && !guard.failed()) result.running_processes = guard.running_processes();
  return result;
}

std::expected<CleanupMeasurement, CoreError> measure_cleanup_rule_for_execution(
    const rules::CleanupScanPlan& plan, std::uint64_t rule_index, const ValidatedSourceSelection* selection,
    const CleanupExclusionPolicy& exclusions) {
  const auto& rule = plan.rules[rule_index];
  CleanupMeasurement total;
  std::vector<std::string> seen;
  for (const auto& root_text : rule.roots) {
    const std::filesystem::path root(root_text);
    auto accept = [&](const std::filesystem::path& entry, const rules::EntryMetadata& metadata) {
      const auto* task = first_task_containing(plan, entry);
      if (task == nullptr) return false;
      auto owner = rules::find_scan_plan_entry_owner(plan, *task, entry.native(), metadata);
      if (!owner || owner->rule_index != rule_index) return false;
      auto source = configured_source_of(root.native(), entry.native());
      if (std::ranges::find(seen, source) == seen.end()) seen.push_back(source);
      return selection == nullptr || cleanup_source_selected(*selection, source);
    };
    auto skip = [&](const std::filesystem::path& entry) {
      return cleanup_exclusion_policy_contains(exclusions, entry);
    };
    total.add(measure_cleanup_directory_tree(root, accept, skip));
  }
  if (selection != nullptr) {
    if (auto available = ensure_selected_sources_available(*selection, seen); !available) {
      return std::unexpected(available.error());
    }
  }
  return total;
}

}  // namespace quillmere::core::cleanup
